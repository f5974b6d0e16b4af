#pragma once
// What tells one version of a file from another without reading it.

#include <compare>
#include <cstdint>
#include <filesystem>

namespace bc::fs {

struct FileIdentity {
    std::uint64_t size = 0;
    std::int64_t modificationNanoseconds = 0;  // since the epoch
    std::uint64_t inode = 0;
    std::uint64_t device = 0;

    auto operator<=>(const FileIdentity&) const = default;
};

// stat() of `path` (symlinks followed); throws SystemFailure.
FileIdentity fileIdentity(const std::filesystem::path& path);

}  // namespace bc::fs
