#pragma once
// Keeps the persistent enhanced stores within bounds: stores unused for 14
// days go, the least recently used go while the cache would pass 8 GiB or the
// disk would keep under 1 GiB free, and opening is refused when under 256 MiB
// would remain. Open stores (of this process, and folders another process has
// locked) are never touched. No state of its own: every pass reads the disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Processing/Store/StorageProbe.h"

namespace bc {

class EnhancedCache {
public:
    static constexpr std::chrono::seconds kAgeLimit{1'209'600};
    static constexpr std::uint64_t kSizeLimit = 8'589'934'592;  // 8 GiB
    static constexpr std::uint64_t kFreeKept = 1'073'741'824;  // 1 GiB
    static constexpr std::uint64_t kFreeRequired = 268'435'456;  // 256 MiB

    // Where the stores live and how the machine is asked about them.
    struct Location {
        std::filesystem::path root;  // the "EnhancedAudio" folder
        StorageProbe probe;

        // The user's caches and the real machine.
        static Location standard();
    };

    struct Entry {
        std::string key;  // folder name: cache key + model suffix
        std::filesystem::path url;
        std::uint64_t size = 0;
        // Modification time of its "state.json"; none = the distant past.
        std::optional<std::chrono::system_clock::time_point> used;
    };

    EnhancedCache() = delete;

    // One pass before the store `key` of `needed` bytes is opened.
    // SystemFailure when the root cannot be made; MediaFailure diskSpace on
    // this computer when even after evicting too little space would remain.
    static void prepare(const Location& location, std::uint64_t needed, const std::string& key,
                        const std::set<std::string>& openKeys);
    // Deletes every store not in `except`; never throws.
    static void removeAll(const Location& location, const std::set<std::string>& except) noexcept;

    // Direct children of the root, hidden items skipped, in listing order.
    static std::vector<Entry> entries(const Location& location);
    // Sum of the allocated sizes of the folder's direct children.
    static std::uint64_t folderSize(const Location& location, const std::filesystem::path& folder);
    // Free space; the largest value when unknown.
    static std::uint64_t availableCapacity(const Location& location);
};

}  // namespace bc
