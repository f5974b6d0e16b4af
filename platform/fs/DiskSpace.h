#pragma once
// Free and used space on disk.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace bc::fs {

// Bytes an unprivileged writer may still use on the file system holding
// `path`; nullopt when unknown (callers treat that as enough).
std::optional<std::uint64_t> availableBytes(const std::filesystem::path& path);

// Bytes allocated on disk for `path` (recursive for folders, symlinks not
// followed); 0 when it does not exist.
std::uint64_t allocatedBytes(const std::filesystem::path& path);
// The same for the regular files alone (hidden ones included); never throws.
std::uint64_t allocatedFileBytes(const std::filesystem::path& path) noexcept;

}  // namespace bc::fs
