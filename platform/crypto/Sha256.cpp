/*
 * Computes SHA-256 digests with one OpenSSL context per Sha256 object. The constructor readies the
 * context, update feeds it, and finish takes the digest and readies the context again. The
 * one-shot functions and sha256FileHex run that same sequence on a local object, and the hex forms
 * pass the result through toHex.
 */
#include "platform/crypto/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors/Failure.h"

namespace bc::crypto {

struct Sha256::Context {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
};

namespace {

void start(EVP_MD_CTX* context) {
    // The null test catches a failed EVP_MD_CTX_new. When this throws from the constructor,
    // context_ is already built, so the context is still freed.
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        throw Failure("The SHA-256 digest could not be started.");
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) { start(context_->context); }
Sha256::~Sha256() = default;
// A moved-from object has lost its context: assign to it or destroy it, but don't call update or
// finish on it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    // An empty span may carry a null pointer; returning here keeps it from OpenSSL.
    if (size == 0) return;
    if (EVP_DigestUpdate(context_->context, data, size) != 1) throw Failure("The SHA-256 digest failed.");
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->context, digest.data(), &length) != 1 || length != digest.size())
        throw Failure("The SHA-256 digest failed.");
    start(context_->context);
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finish();
}

Sha256Digest sha256(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finish();
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High four bits first: 0xAB gives indexes 10 and 11, so "ab".
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return toHex(sha256(bytes)); }
std::string sha256Hex(std::string_view bytes) { return toHex(sha256(bytes)); }

std::string sha256FileHex(const std::filesystem::path& path, const CancellationCheck& cancelled) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwSystemFailure("open", path.string(), errno);
    // Closes the descriptor on every way out, also when cancelled, the read or the digest throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    Sha256 digest;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        if (cancelled) cancelled();
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the read before it delivered data; trying again passes the
            // cancellation check first.
            if (errno == EINTR) continue;
            throwSystemFailure("read", path.string(), errno);
        }
        if (got == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(got));
    }
    return toHex(digest.finish());
}

}  // namespace bc::crypto
