/*
 * Wraps the kernel calls that swap two paths, give a file a second name and force a file to disk,
 * turning a failed call into a thrown failure that carries errno. Placing a file tries a hard link
 * first and copies bytes only for the errors that mean a link cannot be made; both routes fsync
 * the file before they return.
 */
#include "platform/fs/TreeOperations.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"

namespace bc::fs {

void exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        throwSystemFailure("exchange", a.string() + " and " + b.string(), errno);
}

namespace {

void copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) throwSystemFailure("open", from.string(), errno);
    UniqueFd target = createExclusive(to);
    // The target exists from here on, so a failure must pass through the handler that removes it.
    try {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                throwSystemFailure("read", from.string(), errno);
            }
            if (got == 0) break;
            writeAll(target.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)), to);
        }
        if (::fsync(target.get()) != 0) throwSystemFailure("fsync", to.string(), errno);
        // Linux has given up the descriptor even when close reports EINTR, and the data is already
        // fsynced, so EINTR is no failure.
        if (::close(target.release()) != 0 && errno != EINTR) throwSystemFailure("close", to.string(), errno);
    } catch (...) {
        target.reset();
        ::unlink(to.c_str());  // ours, made exclusively: never leave half a copy
        throw;
    }
}

}  // namespace

void linkOrCopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) {
        syncFile(to);
        return;
    }
    const int code = errno;
    // EEXIST is not in this list, so an occupied `to` is reported instead of being tried again as
    // a copy.
    if (code != EXDEV && code != EPERM && code != EMLINK && code != EOPNOTSUPP)
        throwSystemFailure("link", from.string() + " to " + to.string(), code);
    copyFile(from, to);
}

void syncFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throwSystemFailure("open", path.string(), errno);
    if (::fsync(fd.get()) != 0) throwSystemFailure("fsync", path.string(), errno);
}

}  // namespace bc::fs
