#pragma once
// What the destination's file system can store, asked before any work so
// that a name it refuses fails at once with a sentence, not after an hour of
// cleaning at the final move.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace bc {

struct DestinationLimits {
    // Longest name in bytes (NAME_MAX of the folder's file system).
    std::int64_t nameBytes = 255;
    // Longest path in bytes, terminator included (PATH_MAX).
    std::int64_t pathBytes = 4096;
    // FAT and exFAT: names of at most 255 UTF-16 units without " * : < > ? \ |
    // or control characters.
    bool windowsNames = false;
    // Largest file (FAT: 4 GiB − 1 bytes); none when the file system sets no
    // limit an export can reach.
    std::optional<std::uint64_t> largestFile;

    // The limits of the file system holding `folder` (pathconf, statfs);
    // what cannot be asked keeps the value above.
    static DestinationLimits of(const std::filesystem::path& folder);
};

// Refuses a destination whose name or path `limits` cannot store, or whose
// finished file (about `expectedBytes`) would be too large for it, with
// MediaFailure::name and a sentence naming the limit.
void checkDestination(const std::filesystem::path& destination, const DestinationLimits& limits,
                      std::uint64_t expectedBytes);

}  // namespace bc
