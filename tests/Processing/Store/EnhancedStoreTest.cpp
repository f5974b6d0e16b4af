// The store's file format, resumption rules, bounds, durability order and
// folder lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Store/EnhancedStore.h"
#include "Processing/Store/ProcessingProgress.h"
#include "Processing/Store/SampleFile.h"
#include "Processing/Store/StoreInUseFailure.h"
#include "StoreTestSupport.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

// Drives a real EnhancedStore in a temporary folder and checks what it leaves on disk, reading
// "state.json" and "enhanced.f32" directly as well as through the store. The usual path is to
// finish a store, let it close, change its files from outside, then open it again and see which
// chunks survive. A live store holds its folder's lock, so a test lets one instance go before
// opening the next, unless the lock is what it tests. The last tests need no store: they check
// sample writing, record decoding and stage names.
constexpr std::int64_t kFrames = 1000;
constexpr const char* kTag = "tag-a";

// A plan of three chunks over a short recording (only its figures matter here).
ChunkPlan threeChunks() {
    // Chunks cover frames 0 to 400, 400 to 800 and 800 to 1000, ends excluded. Window and stride
    // are equal, so chunks do not overlap and a frame number divided by 400 gives its chunk; the
    // damage tests place their changes by that rule.
    ChunkPlan plan;
    plan.frames = kFrames;
    plan.window = plan.stride = 400;
    plan.count = 3;
    return plan;
}

std::string readText(const std::filesystem::path& path) { return fs::readFile(path, 1 << 20); }

// Reads the floats straight from disk, past the store's own checks, so damaged samples can be seen
// too. They come in file order: channel 1 starts at index 1000. Dividing by 4 rounds down, so a
// file with a ragged end loses its partial last sample and the copy stays within bytes.
std::vector<float> fileSamples(const std::filesystem::path& folder) {
    const std::string bytes = readText(folder / "enhanced.f32");
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

class EnhancedStoreTest : public ::testing::Test {
public:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("store-test-");
    std::filesystem::path folder = scratch.path() / "key-dfn3";

    // The final true makes the store persistent, so closing it keeps the files. The lock goes with
    // the returned pointer: another open() while that store is alive and not closed throws
    // StoreInUseFailure.
    std::unique_ptr<EnhancedStore> open(int channels = 2, const char* tag = kTag) {
        return std::make_unique<EnhancedStore>(folder, kFrames, channels, threeChunks(), tag, true);
    }
    // A finished store whose every sample is 1.
    void makeFinished() {
        auto store = open();
        const std::vector<float> ones(kFrames, 1.0f);
        // Samples go in before a chunk is marked, because markDone records a digest of what the
        // chunk holds at that moment.
        store->write(0, 0, ones);
        store->write(1, 0, ones);
        for (int chunk = 0; chunk < 3; ++chunk) store->markDone(chunk);
    }
    // Decodes the record, lets change edit it and writes it back whole, so a test alters one field
    // and leaves the rest valid. A failed ASSERT_TRUE returns from this helper, not from the test
    // that called it.
    void rewriteState(const std::function<void(EnhancedStore::State&)>& change) {
        auto state = EnhancedStore::State::decode(readText(folder / "state.json"));
        ASSERT_TRUE(state);
        change(*state);
        fs::writeAtomically(folder / "state.json", state->encoded());
    }
};

// Comparing the record as text pins the key order and shows that no "digests" key is written while
// nothing is done. The sample file has its full length from the start: 1000 frames * 2 channels *
// 4 bytes = 8,000 bytes.
TEST_F(EnhancedStoreTest, FreshStoreIsLaidOutAndRecordedInFieldOrder) {
    auto store = open();
    EXPECT_EQ(std::filesystem::file_size(folder / "enhanced.f32"), kFrames * 2 * 4);
    EXPECT_EQ(readText(folder / "state.json"),
              R"({"version":1,"frames":1000,"channels":2,"chunks":3,"window":400,"stride":400,"model":"tag-a","done":[]})");
    EXPECT_TRUE(store->done().empty());
    for (const float value : fileSamples(folder)) ASSERT_EQ(value, 0.0f);
}

TEST_F(EnhancedStoreTest, WritesAreChannelPlanarAndRecordsSortedDone) {
    auto store = open();
    const std::vector<float> samples{1.5f, -2.0f, 3.25f};
    // Channel 1 starts at sample 1000, so frames 997 to 999 land on samples 1997 to 1999, the last
    // three of the file.
    store->write(1, 997, samples);
    store->write(0, 0, std::span<const float>());  // empty: nothing, anywhere
    store->write(1, kFrames, std::span<const float>());
    store->markDone(2);
    store->markDone(0);
    const auto onDisk = fileSamples(folder);
    EXPECT_EQ(onDisk[kFrames + 997], 1.5f);
    EXPECT_EQ(onDisk[kFrames + 999], 3.25f);
    EXPECT_EQ(store->read(1, 997, 3), samples);
    EXPECT_EQ(EnhancedStore::State::decode(readText(folder / "state.json"))->done, (std::vector<std::int64_t>{0, 2}));
}

TEST_F(EnhancedStoreTest, RefusesWritesAndReadsOutsideTheLayout) {
    auto store = open();
    const std::vector<float> two(2, 1.0f);
    const auto refused = [&](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const AudioFailure& failure) {
            EXPECT_EQ(failure.kind(), AudioFailure::Kind::invalidOutput);
        }
    };
    // Two samples from frame 999 would end at 1001. In the planar layout the second would fall on
    // frame 0 of channel 1, still inside the file, so the limit has to be the channel's length and
    // not the file's.
    refused([&] { store->write(0, kFrames - 1, two); });
    refused([&] { store->write(2, 0, two); });
    refused([&] { store->write(-1, 0, two); });
    refused([&] { store->write(0, -1, two); });
    refused([&] { store->read(0, kFrames - 1, 2); });
    refused([&] { store->markDone(3); });
    for (const float value : fileSamples(folder)) ASSERT_EQ(value, 0.0f);
}

// The resumption table: what a reopened store keeps.
TEST_F(EnhancedStoreTest, ResumesOnlyAnExactMatch) {
    struct Case {
        const char* name;
        std::function<void(EnhancedStoreTest&)> damage;
        std::optional<std::set<std::int64_t>> resumed;  // none: discarded and zeroed
    };
    // The last case shows that a matching record with odd done entries is repaired instead of
    // discarded: {2, 7, 0, 2, -1} loses 7 and -1, which lie outside 0 to 2, and the repeated 2,
    // leaving {0, 2}. The short sample file has 7,999 bytes instead of 8,000, and that one byte
    // costs the whole store.
    const std::vector<Case> cases{
        {"untouched complete store", [](EnhancedStoreTest&) {}, std::set<std::int64_t>{0, 1, 2}},
        {"other version", [](EnhancedStoreTest& t) { t.rewriteState([](auto& s) { s.version = 2; }); }, std::nullopt},
        {"other model tag", [](EnhancedStoreTest& t) { t.rewriteState([](auto& s) { s.model = "tag-b"; }); }, std::nullopt},
        {"other stride", [](EnhancedStoreTest& t) { t.rewriteState([](auto& s) { s.stride = 300; }); }, std::nullopt},
        {"sample file one byte short",
         [](EnhancedStoreTest& t) { std::filesystem::resize_file(t.folder / "enhanced.f32", kFrames * 2 * 4 - 1); },
         std::nullopt},
        {"unreadable record",
         [](EnhancedStoreTest& t) { fs::writeAtomically(t.folder / "state.json", "{\"version\":1,"); }, std::nullopt},
        {"no record", [](EnhancedStoreTest& t) { std::filesystem::remove(t.folder / "state.json"); }, std::nullopt},
        {"unordered done with an index past the plan",
         [](EnhancedStoreTest& t) { t.rewriteState([](auto& s) { s.done = {2, 7, 0, 2, -1}; }); },
         std::set<std::int64_t>{0, 2}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(folder);
        makeFinished();
        test.damage(*this);
        auto store = open();
        const auto samples = fileSamples(folder);
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(kFrames * 2));
        // Read while the store is open and before any markDone: opening by itself must have
        // brought the record on disk in line with done().
        const auto record = EnhancedStore::State::decode(readText(folder / "state.json"));
        ASSERT_TRUE(record);
        if (test.resumed) {
            EXPECT_EQ(store->done(), *test.resumed);
            EXPECT_EQ(record->done, std::vector<std::int64_t>(test.resumed->begin(), test.resumed->end()));
            EXPECT_EQ(samples.front(), 1.0f);
        } else {
            EXPECT_TRUE(store->done().empty());
            EXPECT_TRUE(record->done.empty());
            EXPECT_EQ(record->model, kTag);
            for (const float value : samples) ASSERT_EQ(value, 0.0f);
        }
    }
}

TEST_F(EnhancedStoreTest, DiscardingARecordRemovesTheVoicePolishCachesOfTheOldSamples) {
    makeFinished();
    for (const char* name : {"polish-analysis-v1.json", "polish-plan-v1-strong-broadcast.json"})
        fs::writeAtomically(folder / name, "{}");
    // A file the store has no claim on: discarding must pick out the old caches rather than empty
    // the folder. The braces around the two opens below close one store before the next asks for
    // the lock.
    fs::writeAtomically(folder / "notes.txt", "kept");
    { auto same = open(); }
    EXPECT_TRUE(std::filesystem::exists(folder / "polish-analysis-v1.json"));  // resumed: still valid
    { auto other = open(2, "tag-b"); }
    EXPECT_FALSE(std::filesystem::exists(folder / "polish-analysis-v1.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "polish-plan-v1-strong-broadcast.json"));
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

TEST_F(EnhancedStoreTest, ClosingKeepsAPersistentStoreAndRemovesATemporaryOne) {
    open()->close();
    EXPECT_TRUE(std::filesystem::exists(folder / "enhanced.f32"));
    EXPECT_TRUE(std::filesystem::exists(folder / "state.json"));
    const auto temporaryFolder = scratch.path() / "enhanced";
    {
        // The final false makes the store temporary: leaving the block removes the whole folder,
        // without a call to close().
        EnhancedStore temporary(temporaryFolder, kFrames, 1, threeChunks(), kTag, false);
        EXPECT_TRUE(std::filesystem::exists(temporaryFolder / "enhanced.f32"));
    }
    EXPECT_FALSE(std::filesystem::exists(temporaryFolder));
}

TEST_F(EnhancedStoreTest, AnOpenFolderIsLockedAgainstASecondOpener) {
    auto first = open();
    first->write(0, 0, std::vector<float>(4, 5.0f));
    first->markDone(1);
    EXPECT_THROW(open(), StoreInUseFailure);
    // The refused opener changed nothing.
    EXPECT_EQ(first->read(0, 0, 1).front(), 5.0f);
    EXPECT_EQ(EnhancedStore::State::decode(readText(folder / "state.json"))->done, std::vector<std::int64_t>{1});
    first->close();
    EXPECT_EQ(open()->done(), std::set<std::int64_t>{1});
}

// Each finished chunk's record carries the digest of its samples; samples
// changed behind the store's back (at the same size) or holding a NaN are not
// intact, reads of them fail, and dropDamaged makes exactly them pending.
TEST_F(EnhancedStoreTest, FinishedChunksKeepADigestAndDamageIsFoundWhenRead) {
    makeFinished();
    const auto state = EnhancedStore::State::decode(readText(folder / "state.json"));
    ASSERT_TRUE(state);
    ASSERT_EQ(state->digests.size(), 3u);
    EXPECT_NE(state->digests.at(0), state->digests.at(2));  // chunk 2 keeps 200 frames, the others 400
    EXPECT_EQ(state->digests.at(0), state->digests.at(1));  // the same samples
    {
        // Chunk 1 of channel 1 gets other samples; chunk 2 of channel 0 a NaN.
        fs::UniqueFd fd(::open((folder / "enhanced.f32").c_str(), O_WRONLY | O_CLOEXEC));
        const float other = 0.5f, nan = std::nanf("");
        // Sample 1450 is frame 450 of channel 1, in chunk 1; sample 900 is frame 900 of channel 0,
        // in chunk 2. Multiplying by 4 turns sample numbers into byte offsets. Overwriting in
        // place keeps the file size, so the store is still resumed when opened.
        ASSERT_EQ(::pwrite(fd.get(), &other, 4, (kFrames + 450) * 4), 4);
        ASSERT_EQ(::pwrite(fd.get(), &nan, 4, 900 * 4), 4);
    }
    auto store = open();
    EXPECT_EQ(store->done().size(), 3u);
    EXPECT_TRUE(store->intact(0));
    EXPECT_FALSE(store->intact(1));
    EXPECT_FALSE(store->intact(2));
    EXPECT_EQ(store->read(1, 0, 400), std::vector<float>(400, 1.0f));
    // Frames 399 and 400 of channel 0 still hold 1, but a chunk has one digest for both channels,
    // so the change in channel 1 makes this read fail too.
    EXPECT_THROW(store->read(0, 399, 2), AudioFailure);  // its range reaches chunk 1
    EXPECT_EQ(store->dropDamaged({0, 1, 2}), 2u);
    EXPECT_EQ(store->done(), (std::set<std::int64_t>{0}));
    const auto after = EnhancedStore::State::decode(readText(folder / "state.json"));
    EXPECT_EQ(after->done, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(after->digests.size(), 1u);
    // Cleaned again, the chunks are done and intact once more.
    const std::vector<float> ones(400, 1.0f);
    // One channel of each dropped chunk is written again; the other still holds its ones. The
    // bytes are then as they were at first, so the new digests equal the old ones.
    store->write(1, 400, ones);
    store->write(0, 800, std::span<const float>(ones).first(200));
    store->markDone(1);
    store->markDone(2);
    EXPECT_TRUE(store->intact(1) && store->intact(2));
    EXPECT_EQ(store->dropDamaged({0, 1, 2}), 0u);
    EXPECT_EQ(EnhancedStore::State::decode(readText(folder / "state.json"))->digests, state->digests);
}

// A record of an earlier version has no digests: its chunks still read as
// before (a NaN never), and every one of them is cleaned again once, then
// recorded with its digest.
TEST_F(EnhancedStoreTest, ARecordWithoutDigestsReadsAsBeforeAndGainsThemOnceCleanedAgain) {
    makeFinished();
    const auto state = EnhancedStore::State::decode(readText(folder / "state.json"));
    rewriteState([](EnhancedStore::State& state) { state.digests.clear(); });
    EXPECT_EQ(readText(folder / "state.json").find("digests"), std::string::npos);
    {
        fs::UniqueFd fd(::open((folder / "enhanced.f32").c_str(), O_WRONLY | O_CLOEXEC));
        const float nan = std::nanf("");
        ASSERT_EQ(::pwrite(fd.get(), &nan, 4, 900 * 4), 4);
    }
    auto store = open();
    EXPECT_TRUE(store->intact(1));
    EXPECT_FALSE(store->intact(2));
    EXPECT_EQ(store->read(1, 0, 400), std::vector<float>(400, 1.0f));
    // Stricter than intact: a chunk with no digest is dropped even if its samples are readable, so
    // the count is 3 although chunk 1 was intact just above.
    EXPECT_EQ(store->dropDamaged({0, 1, 2}), 3u);
    EXPECT_TRUE(store->done().empty());
    const std::vector<float> ones(400, 1.0f);
    for (int channel = 0; channel < 2; ++channel) {
        store->write(channel, 0, ones);
        store->write(channel, 400, ones);
        store->write(channel, 800, std::span<const float>(ones).first(200));
    }
    for (std::int64_t chunk = 0; chunk < 3; ++chunk) store->markDone(chunk);
    EXPECT_EQ(EnhancedStore::State::decode(readText(folder / "state.json"))->digests, state->digests);
    EXPECT_EQ(store->dropDamaged({0, 1, 2}), 0u);
}

// A writer killed between writing a record's copy and renaming it leaves the
// copy; the next opener (holding the folder) removes it. Voice-polish copies
// (written beside without the lock) go only once they are old.
TEST_F(EnhancedStoreTest, OpeningRemovesRecordCopiesAKilledWriterLeft) {
    makeFinished();
    const auto stateCopy = folder / (".state.json." + fs::uuidString() + ".tmp");
    const auto oldPolish = folder / (".polish-plan-v1-standard-podcast.json." + fs::uuidString() + ".tmp");
    const auto newPolish = folder / (".polish-analysis-v1.json." + fs::uuidString() + ".tmp");
    for (const auto& path : {stateCopy, oldPolish, newPolish}) fs::writeNewFile(path, "{");
    // Five minutes counts as old; a copy made just now does not. The fresh one has to stay because
    // its writer, working without the lock, could still be about to rename it.
    storetest::setModificationTime(oldPolish, std::chrono::system_clock::now() - std::chrono::minutes(5));
    auto store = open();
    EXPECT_EQ(store->done().size(), 3u);
    EXPECT_FALSE(fs::existsNoFollow(stateCopy));
    EXPECT_FALSE(fs::existsNoFollow(oldPolish));
    EXPECT_TRUE(fs::existsNoFollow(newPolish));
}

// The store and its readers open "state.json" and "enhanced.f32" by one rule:
// regular files, never through a link.
TEST_F(EnhancedStoreTest, LinkedFilesAreNeverFollowed) {
    makeFinished();
    const auto elsewhere = scratch.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::rename(folder / "state.json", elsewhere / "state.json");
    std::filesystem::create_symlink(elsewhere / "state.json", folder / "state.json");
    EXPECT_FALSE(EnhancedStore::readState(folder));
    std::filesystem::remove(folder / "state.json");
    std::filesystem::copy_file(elsewhere / "state.json", folder / "state.json");
    ASSERT_TRUE(EnhancedStore::readState(folder));
    std::filesystem::create_directory(folder / "pipe");
    EXPECT_THROW(fs::readRegularFile(folder / "pipe", 1 << 20), SystemFailure);
    // Opening a pipe for reading normally blocks until a writer appears, so a reader that did not
    // guard against it would hang here.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(fs::readRegularFile(folder / "fifo", 1 << 20), SystemFailure);  // refused, not waited on
    // A linked sample file is no resumable store: it is laid out afresh.
    std::filesystem::rename(folder / "enhanced.f32", elsewhere / "enhanced.f32");
    std::filesystem::create_symlink(elsewhere / "enhanced.f32", folder / "enhanced.f32");
    auto store = open();
    EXPECT_TRUE(store->done().empty());
    EXPECT_FALSE(std::filesystem::is_symlink(folder / "enhanced.f32"));
    // Laying out the new file replaced the link. Zeros written through it would have wiped the
    // 2,000 ones in the target.
    EXPECT_EQ(fileSamples(elsewhere), std::vector<float>(kFrames * 2, 1.0f));
}

TEST(SampleFileTest, AFullDiskIsReportedAsMissingSpaceOnThisComputer) {
    // /dev/full is a device that fails writes with ENOSPC, so the error path runs without filling
    // a disk. The test is skipped where it cannot be opened.
    fs::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!full) GTEST_SKIP() << "no /dev/full";
    const std::vector<float> samples(1024, 0.5f);
    try {
        samplefile::writeAt(full.get(), samples, 0, "/dev/full");
        FAIL() << "a full disk took the samples";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::diskSpace);
        EXPECT_EQ(failure.place(), MediaFailure::Place::computer);
    }
}

TEST(StoreStateTest, DecodesOnlyCompleteRecordsAndIgnoresOtherKeys) {
    const std::string good =
        R"({"extra":true,"done":[1,0],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":5,"version":1})";
    const auto state = EnhancedStore::State::decode(good);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->done, (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(state->frames, 5);
    // In turn: a missing version, a fractional one, a string in done, a number as model, frames of
    // 2^64 - 1, which does not fit a signed 64-bit integer, then texts that are no object. The
    // last four have malformed digests: an array, a key that is no number, a value that is too
    // short, and a negative key with a number as value. One bad field refuses the entire record.
    for (const char* bad : {
             R"({"done":[],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":5})",
             R"({"version":1.5,"done":[],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":5})",
             R"({"version":1,"done":["0"],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":5})",
             R"({"version":1,"done":[],"model":7,"stride":2,"window":3,"chunks":4,"channels":1,"frames":5})",
             R"({"version":1,"done":[],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":18446744073709551615})",
             R"([1,2])", "", "null",
             R"({"version":1,"done":[0],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":5,"digests":[]})",
             R"({"version":1,"done":[0],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":5,"digests":{"x":"00"}})",
             R"({"version":1,"done":[0],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":5,"digests":{"0":"00"}})",
             R"({"version":1,"done":[0],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":5,"digests":{"-1":7}})"})
        EXPECT_FALSE(EnhancedStore::State::decode(bad)) << bad;
    // Sixty-four hex digits are accepted where two were refused above. Key 3 is not in done, and
    // decoding lets that pass: it checks the form of the digests, not their match with done.
    const std::string hex(64, 'a');
    const auto withDigests = EnhancedStore::State::decode(
        R"({"version":1,"done":[0],"model":"m","stride":2,"window":3,"chunks":4,"channels":1,"frames":5,"digests":{"3":")" +
        hex + R"("}})");
    ASSERT_TRUE(withDigests);
    EXPECT_EQ(withDigests->digests, (std::map<std::int64_t, std::string>{{3, hex}}));
}

TEST(ProcessingProgressTest, StagesAreMadeFromTheirExactNamesOnly) {
    using Stage = ProcessingProgress::Stage;
    for (const Stage stage : {Stage::preparing, Stage::decoding, Stage::enhancing, Stage::polishing, Stage::writing})
        EXPECT_EQ(stageFromRawValue(rawValue(stage)), stage);
    // Compared with the literal name as well, because the round trip above would also pass if both
    // functions shared a wrong spelling.
    EXPECT_EQ(rawValue(Stage::polishing), "polishing");
    EXPECT_FALSE(stageFromRawValue("Polishing"));
    EXPECT_FALSE(stageFromRawValue(""));
}

}  // namespace
}  // namespace bc
