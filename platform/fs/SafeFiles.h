#pragma once
// File operations that never lose and never overwrite what is already there.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace bc::fs {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Moves `from` to `to` without ever replacing `to`: renameat2(RENAME_NOREPLACE),
// or link + unlink for files where the file system lacks it. Throws
// SystemFailure with EEXIST when `to` exists (a dangling symlink counts).
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

namespace detail {
// The fallback of moveNoReplace for file systems without RENAME_NOREPLACE
// (`reason` is the errno that renameat2 gave); separate so tests reach it.
void moveByLinking(const std::filesystem::path& from, const std::filesystem::path& to, int reason);
}  // namespace detail

// True when something (even a dangling symlink) is at `path`.
bool existsNoFollow(const std::filesystem::path& path);

// Creates a new file for writing (O_CREAT | O_EXCL); EEXIST when present.
UniqueFd createExclusive(const std::filesystem::path& path, mode_t mode = 0644);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& pathForErrors);

// Replaces `path` with `bytes` so readers see the old or the new content,
// never a mix: temp file in the same folder, fsync, rename, folder fsync.
// Replaces an existing file, so only for caches and state files.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` exclusively and writes `bytes` durably; never replaces.
void writeNewFile(const std::filesystem::path& path, std::string_view bytes);

// fsyncs a folder so entries created or renamed in it are durable.
void syncDirectory(const std::filesystem::path& folder);

// Reads a whole file; throws SystemFailure (EFBIG) when it exceeds maxBytes.
std::string readFile(const std::filesystem::path& path, std::size_t maxBytes);

// Opens `path` (open(2) `flags`, O_CREAT allowed) only when it is a regular
// file and not a link: the one rule of the caches' files, whoever opens
// them. A link is SystemFailure ELOOP, anything else that is no regular file
// (a folder, a pipe: never waited on) EINVAL.
UniqueFd openRegularFile(const std::filesystem::path& path, int flags, mode_t mode = 0644);
// readFile under the same rule.
std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace bc::fs
