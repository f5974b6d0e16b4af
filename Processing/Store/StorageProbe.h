#pragma once
// What the enhanced cache asks of the machine: free space, allocated sizes and
// the time. Tests substitute their own answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace bc {

struct StorageProbe {
    // Free bytes for the user on the volume holding the path; none = unknown.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> availableBytes;
    // Bytes allocated on disk for a file or (recursively) a folder.
    std::function<std::uint64_t(const std::filesystem::path&)> allocatedBytes;
    std::function<std::chrono::system_clock::time_point()> now;

    // statvfs, st_blocks and the system clock.
    static StorageProbe system();
};

}  // namespace bc
