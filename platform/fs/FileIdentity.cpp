/*
 * Fills the identity from a single stat call, so its fields describe the same moment.
 */
#include "platform/fs/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/errors/Failure.h"

namespace bc::fs {

FileIdentity fileIdentity(const std::filesystem::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) throwSystemFailure("stat", path.string(), errno);
    FileIdentity identity;
    identity.size = static_cast<std::uint64_t>(info.st_size);
    // Seconds are widened before multiplying: 2 s and 5 ns become 2000000005.
    identity.modificationNanoseconds =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    return identity;
}

}  // namespace bc::fs
