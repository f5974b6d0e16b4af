// Reading a finished store back as audio.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "Processing/Store/EnhancedStore.h"
#include "StoreTestSupport.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

// Builds finished, partial and altered stores on disk and checks which of them can be opened and
// read back as audio. The fixture fills a store with samples computed from channel and frame, so a
// read can be compared without a reference file. Tests close the store before opening a source on
// the same folder, and several then edit its record or sample file in between. Refusals are told
// apart by kind: invalidOutput for the store's contents, invalidSettings for the range asked for.
constexpr std::int64_t kFrames = 4'320'001;  // three fast chunks
const std::string kKey = "recording";

class CleanedAudioSourceTest : public ::testing::Test {
protected:
    // Declaration order matters: root is built from scratch, and folder from root.
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("cleaned-test-");
    std::filesystem::path root = scratch.path() / "EnhancedAudio";
    std::filesystem::path folder = EnhancedStore::folder(kKey + "-dfn3", root);
    ChunkPlan plan{kFrames, SpeechModel::fast};

    // Channel c, frame f holds c * 10 + (f % 1000) / 8.
    static float value(int c, std::int64_t f) { return static_cast<float>(c * 10) + static_cast<float>(f % 1000) / 8.0f; }

    // Samples of every chunk are written whatever `done` holds, so a chunk left out is missing
    // only from the record. The store comes back still open, so a test can write or mark more
    // before it calls close().
    std::unique_ptr<EnhancedStore> makeStore(const std::vector<std::int64_t>& done, int channels = 2) {
        auto store = std::make_unique<EnhancedStore>(folder, kFrames, channels, plan,
                                                     SpeechModel(SpeechModel::fast).storeIdentity(), true);
        for (int c = 0; c < channels; ++c) {
            std::vector<float> samples(kFrames);
            for (std::int64_t f = 0; f < kFrames; ++f) samples[static_cast<std::size_t>(f)] = value(c, f);
            store->write(c, 0, samples);
        }
        for (const std::int64_t chunk : done) store->markDone(chunk);
        return store;
    }
    CleanedAudioSource source(int channels = 2, SpeechModel model = SpeechModel::fast) {
        return CleanedAudioSource(kKey, model, kFrames, channels, root);
    }
    // Only AudioFailure is caught; another exception type escapes and fails the test. ADD_FAILURE
    // does not return, so later refusals in the same test still run.
    void expectRefused(const std::function<void()>& open) {
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (const AudioFailure& failure) {
            EXPECT_EQ(failure.kind(), AudioFailure::Kind::invalidOutput);
        }
    }
};

TEST_F(CleanedAudioSourceTest, ReadsExactlyWhatWasStored) {
    makeStore({0, 1, 2})->close();
    auto cleaned = source();
    EXPECT_EQ(cleaned.frames(), kFrames);
    EXPECT_EQ(cleaned.channels(), 2);
    // Ranges are half-open: the first frame, 20 frames around 2,400,000 and the last five. Values
    // are eighths small enough for float to hold exactly, so equality is safe to demand; channel 1
    // at frame 2,400,009 gives 10 + 9/8 = 11.125.
    for (const auto& [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 1}, {2'399'990, 2'400'010}, {kFrames - 5, kFrames}}) {
        const PlanarAudio audio = cleaned.read(start, end);
        ASSERT_EQ(audio.size(), 2u);
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(audio[static_cast<std::size_t>(c)].size(), static_cast<std::size_t>(end - start));
            for (std::int64_t f = start; f < end; ++f)
                ASSERT_EQ(audio[static_cast<std::size_t>(c)][static_cast<std::size_t>(f - start)], value(c, f));
        }
    }
}

TEST_F(CleanedAudioSourceTest, RefusesBadRanges) {
    makeStore({0, 1, 2})->close();
    auto cleaned = source();
    // In order: a negative start, an empty range, an end one past the last frame, and a reversed
    // range.
    for (const auto& [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {-1, 5}, {10, 10}, {kFrames - 1, kFrames + 1}, {20, 10}}) {
        try {
            cleaned.read(start, end);
            ADD_FAILURE() << start << ".." << end;
        } catch (const AudioFailure& failure) {
            EXPECT_EQ(failure.kind(), AudioFailure::Kind::invalidSettings);
        }
    }
}

TEST_F(CleanedAudioSourceTest, RefusesUnfinishedStaleOrDamagedStores) {
    expectRefused([&] { source(); });  // no store at all
    makeStore({0, 2})->close();
    expectRefused([&] { source(); });  // a chunk missing
    auto store = makeStore({});
    store->markDone(0);
    store->markDone(1);
    store->markDone(2);
    store->close();
    // Repetitions in the record do not matter.
    auto state = *EnhancedStore::State::decode(fs::readFile(folder / "state.json", 1 << 20));
    // Four entries for three chunks, so a reader cannot simply compare the entry count with the
    // chunk count. This accepted record is the baseline for the refusals below.
    state.done = {0, 1, 1, 2};
    fs::writeAtomically(folder / "state.json", state.encoded());
    EXPECT_NO_THROW(source());
    expectRefused([&] { source(1); });                        // other layout
    expectRefused([&] { source(2, SpeechModel::studio); });  // other model's store name and plan
    state.model = "another release";
    fs::writeAtomically(folder / "state.json", state.encoded());
    expectRefused([&] { source(); });
    // The accepted identity goes back first, so that the file size is the only thing left to
    // refuse.
    state.model = SpeechModel(SpeechModel::fast).storeIdentity();
    fs::writeAtomically(folder / "state.json", state.encoded());
    // Two channels of 4-byte samples make 34,560,008 bytes; the file is left one byte short.
    std::filesystem::resize_file(folder / "enhanced.f32", kFrames * 2 * 4 - 1);
    expectRefused([&] { source(); });
}

// A record of the version before the digests: a NaN fails only the reads
// that cover it. With digests the whole chunk holding it is refused, as any
// change to a finished chunk is.
TEST_F(CleanedAudioSourceTest, ANonFiniteSampleFailsOnlyTheReadsThatCoverIt) {
    for (const bool digests : {false, true}) {
        SCOPED_TRACE(digests);
        auto store = makeStore({0, 1, 2});
        // Written after the chunks were marked done, so with digests the record still describes
        // the earlier samples. Only channel 1 at frame 1000 changes.
        store->write(1, 1000, std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
        store->close();
        if (!digests) {
            auto state = EnhancedStore::readState(folder);
            ASSERT_TRUE(state);
            state->digests.clear();
            fs::writeAtomically(folder / "state.json", state->encoded());
        }
        // Opening must succeed in both rounds; the damage shows only when a read reaches it.
        auto cleaned = source();
        if (digests) {
            // Frame 1000 lies outside this range, but its chunk no longer matches its digest. The
            // next chunk is untouched and still reads.
            EXPECT_THROW(cleaned.read(1001, 2000), AudioFailure);
            EXPECT_NO_THROW(cleaned.read(plan.keptRange(1).start, plan.keptRange(1).start + 10));
        } else {
            // The end is exclusive, so these two reads stop at frame 999 and resume at 1001,
            // passing on either side of the NaN.
            EXPECT_NO_THROW(cleaned.read(0, 1000));
            EXPECT_NO_THROW(cleaned.read(1001, 2000));
        }
        try {
            cleaned.read(990, 1010);
            ADD_FAILURE() << "NaN passed";
        } catch (const AudioFailure& failure) {
            EXPECT_EQ(failure.kind(), AudioFailure::Kind::invalidOutput);
        }
        EXPECT_NO_THROW(cleaned.read(kFrames - 10, kFrames));  // still usable
    }
}

}  // namespace
}  // namespace bc
