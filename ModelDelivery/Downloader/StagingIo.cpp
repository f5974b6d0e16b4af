/*
 * Carries out the staging folder's file operations as thin calls to POSIX, the standard filesystem
 * library and the fs helpers. A failed system call is thrown with its errno, while the removals
 * and the size query throw nothing. Reads and writes name their offset in each call, so they
 * neither use nor move the descriptor's own file position. The class holds no data, so one shared
 * instance can serve every caller.
 */
#include "ModelDelivery/Downloader/StagingIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/errors/Failure.h"

namespace bc {

fs::UniqueFd StagingIo::openPart(const std::filesystem::path& path) {
    // With O_NOFOLLOW a symbolic link under the part file's name fails to open and throws; only a
    // missing file gives an empty descriptor.
    fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd && errno != ENOENT) throwSystemFailure("open", path.string(), errno);
    return fd;
}

fs::UniqueFd StagingIo::createPart(const std::filesystem::path& path) {
    // O_EXCL makes the call fail with EEXIST when the name is already taken, so existing bytes are
    // never opened as a new part file.
    fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) throwSystemFailure("create", path.string(), errno);
    return fd;
}

void StagingIo::setLength(int fd, std::int64_t bytes) {
    // Sparse: a resumed run's free-space check then sees what is really used.
    if (::ftruncate(fd, bytes) != 0) throwSystemFailure("ftruncate", "", errno);
}

void StagingIo::writeAt(int fd, std::int64_t offset, std::string_view bytes) {
    // One pwrite may take fewer bytes than asked: if 60 of 100 bytes at offset 0 are written, the
    // next turn writes 40 at offset 60.
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwSystemFailure("pwrite", "", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
}

std::size_t StagingIo::readAt(int fd, std::int64_t offset, void* buffer, std::size_t size) {
    // Repeats only after an interrupting signal. A short count is handed back as it is, so a
    // caller that needs a full buffer must read again.
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, size, offset);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throwSystemFailure("pread", "", errno);
    }
}

void StagingIo::syncData(int fd) {
    if (::fdatasync(fd) != 0) throwSystemFailure("fdatasync", "", errno);
}

void StagingIo::writeRecord(const std::filesystem::path& path, std::string_view bytes) {
    fs::writeAtomically(path, bytes);
}

void StagingIo::moveVerified(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The folder is flushed after the move, because the new name is an entry of the folder and
    // could otherwise be lost in a power cut.
    fs::moveNoReplace(from, to);
    fs::syncDirectory(to.parent_path());
}

void StagingIo::createFolders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw SystemFailure("create " + folder.string() + ": " + error.message(), error.value());
}

void StagingIo::removeFile(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

void StagingIo::removeAll(const std::filesystem::path& folder) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::int64_t StagingIo::fileSize(const std::filesystem::path& path) noexcept {
    struct stat info;
    // lstat looks at the name itself, so a symbolic link gives -1 even when it points to a regular
    // file, as does a folder.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return info.st_size;
}

std::shared_ptr<StagingIo> StagingIo::posix() {
    static const auto shared = std::make_shared<StagingIo>();
    return shared;
}

}  // namespace bc
