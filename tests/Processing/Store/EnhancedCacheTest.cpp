// Cache limits with a fake probe and clock: age boundary, size eviction,
// free-space thresholds, open and locked stores left alone.

#include <gtest/gtest.h>

#include <fstream>

#include "Processing/Media/MediaFailure.h"
#include "Processing/Store/EnhancedCache.h"
#include "platform/fs/FolderLock.h"
#include "StoreTestSupport.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

using namespace std::chrono_literals;
using storetest::FakeDisk;
constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kGiB = 1u << 30;

class EnhancedCacheTest : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("cache-test-");
    FakeDisk disk;
    EnhancedCache::Location location{scratch.path() / "EnhancedAudio", disk.probe()};

    // A store folder whose samples appear to take `size` bytes (sparse), last
    // used `age` before the fake now.
    void addStore(const std::string& key, std::uint64_t size, std::chrono::seconds age) {
        const auto folder = location.root / key;
        std::filesystem::create_directories(folder);
        fs::writeAtomically(folder / "state.json", "{}");
        { std::ofstream(folder / "enhanced.f32"); }
        std::filesystem::resize_file(folder / "enhanced.f32", size);
        storetest::setModificationTime(folder / "state.json", disk.now - age);
    }
    bool present(const std::string& key) const { return std::filesystem::exists(location.root / key); }
    void prepare(std::uint64_t needed, const std::string& key = "new", const std::set<std::string>& open = {}) {
        EnhancedCache::prepare(location, needed, key, open);
    }
};

TEST_F(EnhancedCacheTest, AgeLimitIsFourteenDaysToTheSecond) {
    addStore("exactly", kMiB, 1'209'600s);
    addStore("older", kMiB, 1'209'601s);
    std::filesystem::create_directories(location.root / "stray");  // no record: counts as ancient
    addStore("openOld", kMiB, 3'000'000s);
    prepare(kMiB, "new", {"openOld"});
    EXPECT_TRUE(present("exactly"));
    EXPECT_FALSE(present("older"));
    EXPECT_FALSE(present("stray"));
    EXPECT_TRUE(present("openOld"));
}

TEST_F(EnhancedCacheTest, EvictsLeastRecentlyUsedUntilTheNewStoreFitsEightGiB) {
    // 9 stores of 1 GiB, oldest "s0"; a new 100 MiB store must fit beside them.
    for (int i = 0; i < 9; ++i) addStore("s" + std::to_string(i), kGiB, std::chrono::seconds(1000 - i));
    addStore("open", 4 * kGiB, 5000s);  // open stores are neither counted nor evicted
    prepare(100 * kMiB, "new", {"open"});
    EXPECT_FALSE(present("s0"));
    EXPECT_FALSE(present("s1"));
    for (int i = 2; i < 9; ++i) EXPECT_TRUE(present("s" + std::to_string(i))) << i;
    EXPECT_TRUE(present("open"));
}

TEST_F(EnhancedCacheTest, TheStoreBeingOpenedCountsItsPresentSizeButNeedsNothingExtra) {
    for (int i = 0; i < 7; ++i) addStore("s" + std::to_string(i), kGiB, std::chrono::seconds(1000 - i));
    addStore("new", 2 * kGiB, 10s);  // already larger than needed: extra is 0
    prepare(kGiB, "new");
    EXPECT_FALSE(present("s0"));  // 7 + 2 GiB > 8 GiB: one must go
    EXPECT_TRUE(present("s1"));
    EXPECT_TRUE(present("new"));
}

TEST_F(EnhancedCacheTest, FreeSpaceThresholds) {
    addStore("a", 10 * kMiB, 100s);
    // Between extra + 256 MiB and extra + 1 GiB: evict, then go ahead.
    disk.available = 100 * kMiB + 512 * kMiB;
    prepare(100 * kMiB);
    EXPECT_FALSE(present("a"));
    // Nothing left to evict and under extra + 256 MiB: refused.
    disk.available = 100 * kMiB + 255 * kMiB;
    try {
        prepare(100 * kMiB);
        FAIL() << "not refused";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::diskSpace);
        EXPECT_EQ(failure.place(), MediaFailure::Place::computer);
    }
    // Unknown free space never evicts or refuses.
    addStore("b", 10 * kMiB, 100s);
    disk.available.reset();
    prepare(100 * kMiB);
    EXPECT_TRUE(present("b"));
}

TEST_F(EnhancedCacheTest, EqualDatesAreEvictedInListingOrder) {
    for (const char* key : {"p", "q", "r"}) addStore(key, 4 * kGiB, 50s);
    std::vector<std::string> listed;
    for (const auto& entry : EnhancedCache::entries(location)) listed.push_back(entry.key);
    ASSERT_EQ(listed.size(), 3u);
    prepare(kGiB);  // 12 + 1 GiB: two of three must go, in listing order
    EXPECT_FALSE(present(listed[0]));
    EXPECT_FALSE(present(listed[1]));
    EXPECT_TRUE(present(listed[2]));
}

TEST_F(EnhancedCacheTest, StoresLockedByAnotherOpenerAreNeverDeleted) {
    addStore("locked", kMiB, 3'000'000s);
    addStore("free", kMiB, 10s);
    FolderLock held;
    ASSERT_EQ(FolderLock::tryLock(location.root / "locked", held), FolderLock::Attempt::locked);
    prepare(kMiB);
    EXPECT_TRUE(present("locked"));
    EnhancedCache::removeAll(location, {});
    EXPECT_TRUE(present("locked"));
    EXPECT_FALSE(present("free"));
    held.release();
    EnhancedCache::removeAll(location, {});
    EXPECT_FALSE(present("locked"));
}

}  // namespace
}  // namespace bc
