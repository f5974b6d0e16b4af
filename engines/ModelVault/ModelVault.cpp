/*
 * Turns a sealed pack on disk into plaintext bytes or named arrays, and plaintext into a sealed
 * pack. Opening runs in a fixed order: read the whole file, check length and magic, decrypt with
 * authentication, then compare the plaintext's digest. The first check that fails throws, so later
 * steps see data that passed the earlier ones. Loading arrays builds on opening and ends with an
 * evaluation under the MLX lock.
 */
#include "engines/ModelVault/ModelVault.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <mlx/transforms.h>

#include "VaultKeyShares.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Sha256.h"

namespace bc::ModelVault {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'B', 'C', 'V', '1'};
// 12 + 16 = 28 bytes; with the 4-byte magic, a pack of 32 bytes holds no ciphertext and is refused
// on opening.
constexpr std::size_t kSealOverhead = crypto::kAesGcmNonceBytes + crypto::kAesGcmTagBytes;

static_assert(sizeof(vault_shares::kShareA) == crypto::kAesGcmKeyBytes &&
                  sizeof(vault_shares::kShareB) == crypto::kAesGcmKeyBytes,
              "both vault key shares must be 32 bytes");

// The key exists only for the duration of one seal or open.
class VaultKey {
public:
    VaultKey() {
        for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = vault_shares::kShareA[i] ^ vault_shares::kShareB[i];
    }
    // A plain memset just before the storage dies may be optimised away; explicit_bzero is not.
    ~VaultKey() { ::explicit_bzero(bytes_.data(), bytes_.size()); }
    VaultKey(const VaultKey&) = delete;
    VaultKey& operator=(const VaultKey&) = delete;
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, crypto::kAesGcmKeyBytes> bytes_{};
};

std::string unreadable(int code) { return "unreadable (POSIX " + std::to_string(code) + ")"; }

class FileHandle {
public:
    // Takes ownership of the descriptor; a negative one from a failed open is accepted and not
    // closed.
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::vector<std::uint8_t> readWhole(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw ModelVaultFailure::missing();
        throw ModelVaultFailure::damaged(unreadable(errno));
    }
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        // The file can vanish between the stat and the open.
        if (errno == ENOENT) throw ModelVaultFailure::missing();
        throw ModelVaultFailure::damaged(unreadable(errno));
    }
    std::vector<std::uint8_t> bytes;
    // The size is just a reservation hint: the loop below reads until end of file, so the length
    // comes from the reads themselves.
    bytes.reserve(S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0);
    std::array<std::uint8_t, 1 << 16> buffer;
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the read before it delivered any bytes, so repeating it loses
            // nothing.
            if (errno == EINTR) continue;
            throw ModelVaultFailure::damaged(unreadable(errno));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
    }
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> open(const std::filesystem::path& file, std::string_view expectedDigest) {
    const std::filesystem::path path = file.is_absolute() ? file : std::filesystem::absolute(file);
    const std::vector<std::uint8_t> sealed = readWhole(path);
    if (sealed.size() <= kMagic.size() + kSealOverhead || !std::equal(kMagic.begin(), kMagic.end(), sealed.begin())) {
        throw ModelVaultFailure::damaged("not a sealed model");
    }
    // The inner scope wipes the key before the plaintext is examined.
    std::optional<std::vector<std::uint8_t>> plaintext;
    {
        const VaultKey key;
        plaintext = crypto::aesGcmOpen(key.bytes(), std::span(sealed).subspan(kMagic.size()));
    }
    if (!plaintext) throw ModelVaultFailure::damaged("authentication failed");
    // A pack of another model sealed under the same key passes authentication; the digest tells it
    // apart.
    if (crypto::sha256Hex(*plaintext) != expectedDigest) throw ModelVaultFailure::damaged("checksum mismatch");
    return std::move(*plaintext);
}

std::unordered_map<std::string, mlx::core::array> loadArrays(const std::filesystem::path& file,
                                                             std::string_view expectedDigest) {
    std::vector<std::uint8_t> plaintext = open(file, expectedDigest);
    mlxrt::SafetensorsContents contents = mlxrt::loadSafetensorsFromMemory(std::move(plaintext));
    mlxrt::withErrorScope("loadArrays", [&] {
        // Array copies are handles to the same data, so evaluating these also evaluates the ones
        // returned.
        std::vector<mlx::core::array> all;
        all.reserve(contents.arrays.size());
        for (auto& [name, array] : contents.arrays) all.push_back(array);
        std::lock_guard lock(mlxrt::mlxLock());
        mlx::core::eval(all);
    });
    return std::move(contents.arrays);
}

std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext) {
    std::vector<std::uint8_t> combined;
    {
        const VaultKey key;
        combined = crypto::aesGcmSeal(key.bytes(), plaintext);
    }
    // Nonce and tag are part of the result, so 100 bytes must become 128; any other length counts
    // as a failure.
    if (combined.size() != plaintext.size() + kSealOverhead) throw ModelVaultFailure::damaged("sealing failed");
    std::vector<std::uint8_t> sealed(kMagic.size() + combined.size());
    std::copy(kMagic.begin(), kMagic.end(), sealed.begin());
    std::copy(combined.begin(), combined.end(), sealed.begin() + kMagic.size());
    return sealed;
}

}  // namespace bc::ModelVault
