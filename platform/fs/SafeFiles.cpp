/*
 * Moves, creates, writes and reads files through Linux system calls, passing the errno of a failed
 * step to throwSystemFailure. The two whole-file writers share one sequence: exclusive creation, a
 * full write, fsync, a checked close, then fsync of the folder; if a step between creation and the
 * folder's fsync fails, the new file is removed. The whole-file readers hand an open descriptor to
 * one size-limited loop. UniqueFd owns the descriptors on the way, so an exception still closes
 * them.
 */
#include "platform/fs/SafeFiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::fs {

namespace {

// A bare name such as "state" has an empty parent, which open() would refuse; "." stands for the
// current folder.
std::filesystem::path folderOf(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

void fsyncOrThrow(int fd, const std::filesystem::path& path) {
    if (::fsync(fd) != 0) throwSystemFailure("fsync", path.string(), errno);
}

// The descriptor is released before close(), so a failure here cannot lead to a second close of a
// number that may be reused by then. Linux frees the descriptor even on EINTR.
void closeOrThrow(UniqueFd& fd, const std::filesystem::path& path) {
    // close() can report a deferred write error (NFS, quotas).
    if (::close(fd.release()) != 0 && errno != EINTR) throwSystemFailure("close", path.string(), errno);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Ignores close errors, which is why the writers use closeOrThrow on their success path. Passing
// the descriptor already held keeps it open.
void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

// Any lstat failure counts as absent, an unsearchable parent folder included.
bool existsNoFollow(const std::filesystem::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int code = errno;
    // These codes mean the kernel or file system lacks the flag; others, such as EEXIST or EXDEV,
    // are final.
    if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP)
        throwSystemFailure("move", from.string() + " to " + to.string(), code);
    detail::moveByLinking(from, to, code);
}

namespace detail {

void moveByLinking(const std::filesystem::path& from, const std::filesystem::path& to, int reason) {
    // link() refuses an existing destination (a dangling symlink included)
    // atomically, so whatever appears there meanwhile is left untouched.
    struct stat info;
    // lstat, so a symlink is judged as itself and not by its target.
    if (::lstat(from.c_str(), &info) != 0) throwSystemFailure("move", from.string(), errno);
    if (S_ISDIR(info.st_mode)) {
        // Folders cannot be hard-linked, and a plain rename could replace an empty folder.
        throwSystemFailure("move folder without replacing (unsupported by this file system)",
                           from.string() + " to " + to.string(), reason);
    }
    if (::link(from.c_str(), to.c_str()) != 0)
        throwSystemFailure("move", from.string() + " to " + to.string(), errno);
    // Until this succeeds the file has both names, so an interruption leaves a duplicate and never
    // a loss.
    if (::unlink(from.c_str()) != 0) {
        int unlinkCode = errno;
        ::unlink(to.c_str());  // the name we just made; the source stays complete
        throwSystemFailure("move", from.string(), unlinkCode);
    }
}

}  // namespace detail

// The umask still reduces `mode`.
UniqueFd createExclusive(const std::filesystem::path& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) throwSystemFailure("create", path.string(), errno);
    return UniqueFd(fd);
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& pathForErrors) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwSystemFailure("write", pathForErrors.string(), errno);
        }
        // After a short write of 4 out of 10 bytes, the next round starts at byte 4 with 6 left.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

void syncDirectory(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throwSystemFailure("open folder", folder.string(), errno);
    fsyncOrThrow(fd.get(), folder);
}

void writeAtomically(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path folder = folderOf(path);
    // In the same folder because rename() cannot cross file systems.
    const std::filesystem::path temporary = folder / ("." + path.filename().string() + "." + uuidString() + ".tmp");
    UniqueFd fd = createExclusive(temporary);
    try {
        writeAll(fd.get(), bytes, temporary);
        // Data must reach the disk before the rename, or a crash could leave the final name on
        // incomplete content.
        fsyncOrThrow(fd.get(), temporary);
        closeOrThrow(fd, temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwSystemFailure("rename", path.string(), errno);
    } catch (...) {
        fd.reset();
        ::unlink(temporary.c_str());
        throw;
    }
    // Outside the try: if this throws, the new content is already in place under `path`.
    syncDirectory(folder);
}

void writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
    // Must stay outside the try: on EEXIST the handler would otherwise delete a file that was
    // there before.
    UniqueFd fd = createExclusive(path);
    try {
        writeAll(fd.get(), bytes, path);
        fsyncOrThrow(fd.get(), path);
        closeOrThrow(fd, path);
    } catch (...) {
        // The file is ours (created exclusively); never leave a partial one.
        fd.reset();
        ::unlink(path.c_str());
        throw;
    }
    syncDirectory(folderOf(path));
}

namespace {

// Takes over the descriptor and closes it on return or throw. The size check up front spares
// reading an oversized regular file; pipes and the like are caught by the loop.
std::string readWhole(UniqueFd fd, const std::filesystem::path& path, std::size_t maxBytes) {
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) throwSystemFailure("stat", path.string(), errno);
    if (S_ISDIR(info.st_mode)) throwSystemFailure("read", path.string(), EISDIR);
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > maxBytes)
        throwSystemFailure("read", path.string(), EFBIG);

    std::string content;
    std::size_t chunk = 64 * 1024;
    for (;;) {
        // Read one byte past the limit to notice files that grew meanwhile.
        std::size_t left = maxBytes - content.size();
        // With maxBytes 10, the first read asks for 11 bytes: getting 11 is EFBIG, while getting
        // 10 leads to a one-byte read that must find the end. `left` cannot wrap, as a content
        // above the limit has already thrown.
        std::size_t room = left >= chunk ? chunk : left + 1;
        std::size_t offset = content.size();
        content.resize(offset + room);
        ssize_t got = ::read(fd.get(), content.data() + offset, room);
        if (got < 0) {
            content.resize(offset);
            if (errno == EINTR) continue;
            throwSystemFailure("read", path.string(), errno);
        }
        content.resize(offset + static_cast<std::size_t>(got));
        if (got == 0) break;
        if (content.size() > maxBytes) throwSystemFailure("read", path.string(), EFBIG);
    }
    return content;
}

}  // namespace

std::string readFile(const std::filesystem::path& path, std::size_t maxBytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throwSystemFailure("open", path.string(), errno);
    return readWhole(std::move(fd), path, maxBytes);
}

UniqueFd openRegularFile(const std::filesystem::path& path, int flags, mode_t mode) {
    // O_NONBLOCK: a pipe planted under the name must not hold the open.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) throwSystemFailure("open", path.string(), errno);
    struct stat info;
    // Checks the opened descriptor rather than the path, so swapping the name afterwards changes
    // nothing.
    if (::fstat(fd.get(), &info) != 0) throwSystemFailure("stat", path.string(), errno);
    if (!S_ISREG(info.st_mode)) throwSystemFailure("open", path.string(), EINVAL);
    // O_NONBLOCK was only for the open; it is cleared again unless the caller asked for it.
    if ((flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
            throwSystemFailure("open", path.string(), errno);
    }
    return fd;
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    return readWhole(openRegularFile(path, O_RDONLY), path, maxBytes);
}

}  // namespace bc::fs
