/*
 * Makes room on disk before a store is opened, judging each store folder by its size and the date
 * of its record. One pass sets aside the store about to open and the open ones, deletes what is
 * too old or has no date, then deletes the least recently used until both bounds hold, and refuses
 * only if the disk is still too full. Sizes and free space come from the location's probe.
 */
#include "Processing/Store/EnhancedCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "Processing/Store/EnhancedStore.h"
#include "platform/fs/FolderLock.h"
#include "Processing/Store/StoreDiskSpace.h"
#include "platform/errors/Failure.h"

namespace bc {
namespace {

// Stops at the largest value instead of wrapping, since a wrapped sum would look small and slip
// under the limits.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::chrono::system_clock::time_point> modificationTime(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const auto since = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

EnhancedCache::Location EnhancedCache::Location::standard() {
    return Location{EnhancedStore::standardRoot(), StorageProbe::system()};
}

std::vector<EnhancedCache::Entry> EnhancedCache::entries(const Location& location) {
    std::vector<Entry> list;
    std::error_code error;
    for (std::filesystem::directory_iterator it(location.root, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path url = it->path();
        const std::string key = url.filename().string();
        if (key.empty() || key.front() == '.') continue;
        list.push_back(Entry{key, url, folderSize(location, url),
                             modificationTime(url / EnhancedStore::kStateFile)});
    }
    return list;
}

std::uint64_t EnhancedCache::folderSize(const Location& location, const std::filesystem::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        try {
            total = plus(total, location.probe.allocatedBytes(it->path()));
        } catch (...) {
            // An unreadable child adds nothing.
        }
    }
    return total;
}

// A failed or empty answer counts as unlimited space, so a disk that cannot be measured causes
// neither eviction nor refusal.
std::uint64_t EnhancedCache::availableCapacity(const Location& location) {
    try {
        if (const auto bytes = location.probe.availableBytes(location.root)) return *bytes;
    } catch (...) {
    }
    return std::numeric_limits<std::uint64_t>::max();
}

void EnhancedCache::prepare(const Location& location, std::uint64_t needed, const std::string& key,
                            const std::set<std::string>& openKeys) {
    std::error_code error;
    std::filesystem::create_directories(location.root, error);
    if (error) throwSystemFailure("create folder", location.root.string(), error.value());

    // What this store already occupies is not needed again: with 300 MiB there and 500 MiB needed,
    // `extra` below is 200 MiB.
    const std::uint64_t existing = folderSize(location, EnhancedStore::folder(key, location.root));
    std::vector<Entry> candidates;
    for (Entry& entry : entries(location))
        if (entry.key != key && openKeys.count(entry.key) == 0) candidates.push_back(std::move(entry));

    const auto now = location.probe.now();
    std::erase_if(candidates, [&](const Entry& entry) {
        // An entry exactly at the limit stays; one without a date fails this test and goes at
        // once.
        if (entry.used && now - *entry.used <= kAgeLimit) return false;
        removeUnlockedFolder(entry.url);
        return true;
    });
    // Oldest first; never-used (unreadable) entries before everything else.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Entry& a, const Entry& b) {
        if (!a.used || !b.used) return !a.used && b.used;
        return *a.used < *b.used;
    });

    std::uint64_t total = existing;
    for (const Entry& entry : candidates) total = plus(total, entry.size);
    const std::uint64_t extra = needed > existing ? needed - existing : 0;
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        // Capacity is asked again each round because only the disk knows what a deletion freed.
        // With a total of 7 GiB and 2 GiB extra the sum is 9 GiB, so the oldest goes; if it held
        // 1.5 GiB, the next sum is 7.5 GiB and the size bound holds.
        if (plus(total, extra) <= kSizeLimit && availableCapacity(location) >= plus(extra, kFreeKept)) break;
        removeUnlockedFolder(it->url);
        total -= std::min(total, it->size);
    }
    // Only the lower bound refuses: 100 MiB extra needs 356 MiB free, even if the loop ran out of
    // candidates before reaching its own bounds.
    if (availableCapacity(location) < plus(extra, kFreeRequired)) throwStoreDiskSpace();
}

void EnhancedCache::removeAll(const Location& location, const std::set<std::string>& except) noexcept {
    try {
        for (const Entry& entry : entries(location))
            if (except.count(entry.key) == 0) removeUnlockedFolder(entry.url);
    } catch (...) {
    }
}

}  // namespace bc
