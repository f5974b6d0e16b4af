#include "platform/fs/TemporaryFolder.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "platform/errors/Failure.h"

namespace bc::fs {

std::filesystem::path temporaryRoot() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') return tmpdir;
    return "/var/tmp";
}

std::string uuidString() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwSystemFailure("getrandom", "", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

TemporaryFolder TemporaryFolder::create(std::string_view prefix) { return createIn(temporaryRoot(), prefix); }

TemporaryFolder TemporaryFolder::createIn(const std::filesystem::path& parent, std::string_view prefix) {
    return make(parent, prefix, true);
}

TemporaryFolder TemporaryFolder::createBeside(const std::filesystem::path& parent, std::string_view prefix) {
    return make(parent, prefix, false);
}

TemporaryFolder TemporaryFolder::make(const std::filesystem::path& parent, std::string_view prefix, bool insistOnMode) {
    // A collision of random UUIDs is practically impossible; a few attempts
    // still keep a stale folder of the same name from being reused. Between
    // mkdir and the lock another process's sweep may take the new, empty
    // folder for a stale one and remove it: that costs nothing but a new name.
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path path = parent / (std::string(prefix) + uuidString());
        if (::mkdir(path.c_str(), 0700) == 0) {
            // mkdir honours the umask, so the mode is set explicitly.
            if (insistOnMode && ::chmod(path.c_str(), 0700) != 0) {
                int code = errno;
                ::rmdir(path.c_str());
                throwSystemFailure("chmod", path.string(), code);
            }
            FolderLock lock;
            if (FolderLock::tryLock(path, lock) == FolderLock::Attempt::locked)
                return TemporaryFolder(std::move(path), std::move(lock));
            ::rmdir(path.c_str());  // only if still empty: never someone else's content
            if (attempt >= 8) throwSystemFailure("lock", path.string(), EAGAIN);
            continue;
        }
        if (errno != EEXIST || attempt >= 8) throwSystemFailure("mkdir", path.string(), errno);
    }
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.clear();
}

TemporaryFolder& TemporaryFolder::operator=(TemporaryFolder&& other) noexcept {
    if (this != &other) {
        removeNow();
        path_ = std::move(other.path_);
        lock_ = std::move(other.lock_);
        other.path_.clear();
    }
    return *this;
}

TemporaryFolder::~TemporaryFolder() { removeNow(); }

std::filesystem::path TemporaryFolder::release() {
    std::filesystem::path kept = std::move(path_);
    path_.clear();
    lock_.release();
    return kept;
}

void TemporaryFolder::removeNow() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);  // still locked meanwhile
    path_.clear();
    lock_.release();
}

std::size_t removeStaleTemporaryFolders(const std::filesystem::path& root, std::span<const std::string_view> prefixes) {
    std::size_t removed = 0;
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return 0;
    const uid_t me = ::getuid();
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        bool matches = false;
        for (const auto prefix : prefixes) matches = matches || name.rfind(prefix, 0) == 0;
        if (!matches) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != me) continue;
        if (removeUnlockedFolder(entry.path())) ++removed;
    }
    return removed;
}

std::size_t removeStaleTemporaryFolders(const std::filesystem::path& root,
                                        std::initializer_list<std::string_view> prefixes) {
    return removeStaleTemporaryFolders(root, std::span<const std::string_view>(prefixes.begin(), prefixes.size()));
}

std::size_t removeStaleProgramFolders(const std::filesystem::path& root) {
    return removeStaleTemporaryFolders(root, kProgramFolderPrefixes);
}

}  // namespace bc::fs
