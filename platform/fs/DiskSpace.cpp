/*
 * Measures disk space in allocated blocks rather than file lengths. Both used-space functions
 * share one walk, which differs only in whether entries other than regular files count.
 */
#include "platform/fs/DiskSpace.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <set>
#include <system_error>
#include <utility>

namespace bc::fs {

std::optional<std::uint64_t> availableBytes(const std::filesystem::path& path) {
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it is counted in.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

namespace {

using InodeSet = std::set<std::pair<dev_t, ino_t>>;

std::uint64_t allocatedOnce(const struct stat& info, InodeSet& seen) {
    // A file with several hard links occupies its blocks once.
    if (!S_ISDIR(info.st_mode) && info.st_nlink > 1 && !seen.emplace(info.st_dev, info.st_ino).second) return 0;
    // st_blocks is in units of 512 bytes whatever the file system's block size, so a sparse file
    // counts less than its length.
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

}  // namespace

namespace {

std::uint64_t allocatedBelow(const std::filesystem::path& path, bool regularFilesOnly) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return 0;
    InodeSet seen;
    const auto counted = [&](const struct stat& entry) {
        return regularFilesOnly && !S_ISREG(entry.st_mode) ? 0 : allocatedOnce(entry, seen);
    };
    // The iterator below does not yield the starting folder, so it is counted here.
    std::uint64_t total = counted(info);
    if (!S_ISDIR(info.st_mode)) return total;

    std::error_code error;
    // The iterator does not follow symlinked folders by default.
    std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::skip_permission_denied,
                                                     error);
    // An error ends the walk and the total so far is returned.
    for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        struct stat entry;
        // An entry deleted since it was listed is skipped.
        if (::lstat(it->path().c_str(), &entry) == 0) total += counted(entry);
    }
    return total;
}

}  // namespace

std::uint64_t allocatedBytes(const std::filesystem::path& path) { return allocatedBelow(path, false); }

std::uint64_t allocatedFileBytes(const std::filesystem::path& path) noexcept {
    // Building paths and growing the inode set can throw, which would end the process in a
    // noexcept function.
    try {
        return allocatedBelow(path, true);
    } catch (...) {
        return 0;
    }
}

}  // namespace bc::fs
