#include "platform/fs/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/errors/Failure.h"

namespace bc {

FolderLock::Attempt FolderLock::tryLock(const std::filesystem::path& folder, FolderLock& into) {
    fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Attempt::vanished;
        throwSystemFailure("open", folder.string(), errno);
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return Attempt::busy;
        throwSystemFailure("lock", folder.string(), errno);
    }
    // The holder before us may have deleted the folder and a newcomer made a
    // new one under the same name: the lock counts only for what is there now.
    struct stat held {}, current {};
    if (::fstat(fd.get(), &held) != 0) throwSystemFailure("stat", folder.string(), errno);
    if (::stat(folder.c_str(), &current) != 0 || held.st_ino != current.st_ino || held.st_dev != current.st_dev)
        return Attempt::vanished;
    into.fd_ = std::move(fd);
    return Attempt::locked;
}

FolderLock FolderLock::acquire(const std::filesystem::path& folder) {
    constexpr int kAttempts = 40;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) throwSystemFailure("create folder", folder.string(), error.value());
        FolderLock lock;
        switch (tryLock(folder, lock)) {
        case Attempt::locked:
            return lock;
        case Attempt::vanished:
            continue;
        case Attempt::busy:
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            continue;
        }
    }
    throw FolderBusy();
}

bool removeUnlockedFolder(const std::filesystem::path& folder) noexcept {
    try {
        std::error_code error;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, error))) {
            // A stray file or link: nothing can hold it as a store.
            std::filesystem::remove_all(folder, error);
            return !error;
        }
        FolderLock lock;
        switch (FolderLock::tryLock(folder, lock)) {
        case FolderLock::Attempt::busy:
            return false;
        case FolderLock::Attempt::vanished:
            // Gone, or replaced by a store someone has just begun: leave that.
            return !fs::existsNoFollow(folder);
        case FolderLock::Attempt::locked:
            break;
        }
        std::filesystem::remove_all(folder, error);
        return !error;
    } catch (...) {
        return false;
    }
}

}  // namespace bc
