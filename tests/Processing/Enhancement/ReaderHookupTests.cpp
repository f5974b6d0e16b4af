// The studio and enhance hook-ups of the enhancement service over fake
// engines: identical channels cleaned once, the analyses of the last four
// recordings, engines dropped with their files, the reader's checks; and the
// enhance model end to end on an installed generated release.

#include <algorithm>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Enhancement/EnhanceHookup.h"
#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Enhancement/SourceIdentity.h"
#include "Processing/Enhancement/StudioHookup.h"
#include "Processing/Enhancement/StudioSource.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "Processing/Store/StoreTestSupport.h"
#include "engines/Enhance/EnhanceEngine.h"
#include "engines/Enhance/EnhanceFailure.h"
#include "engines/Enhance/EnhanceModel.h"
#include "engines/Studio/StudioFailure.h"
#include "engines/Studio/StudioFixture.h"
#include "tools/EnhanceModels/EnhanceModelGenerator.h"

namespace bc {
namespace {

namespace stdfs = std::filesystem;

// At 48 kHz a full chunk is 2,880,000 frames, which leaves 120,000 for the second. Tests that
// count engine calls rely on there being exactly two chunks per channel.
constexpr std::int64_t kTwoChunks = 3'000'000;  // 62.5 s: two 60 s chunks

// Ignores the channel on purpose: a stereo source written with this default has identical
// channels. Tests that need different channels pass their own function. Being a pure function of
// the frame, it also gives the expected values after cleaning.
float wave(int channel, std::int64_t frame) {
    (void)channel;
    return 0.25f * static_cast<float>(std::sin(0.001 * static_cast<double>(frame)));
}

// Lives outside the fake engines, which hold it by reference, so the counts carry on when an
// engine is dropped and another is built. It has to outlive them; assigning `{}` resets it in
// place and keeps their references valid.
struct EngineCounts {
    int built = 0;
    int analyses = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<std::string> keys;  // studio
    std::int64_t lengthChange = 0;  // added to every result's length
};

// Answers each range with its samples halved, read through the reader.
class FakeEnhance final : public EnhanceChannelEngine {
public:
    explicit FakeEnhance(EngineCounts& counts) : counts_(counts) {}
    EnhanceAnalysis analyze(std::int64_t frames, const SampleReader& read, const CancellationCheck&) override {
        ++counts_.analyses;
        EnhanceAnalysis analysis;
        analysis.frames48 = frames;
        // Takes the first sample, so an analysis really goes through the reader and needs at least
        // one frame. The fake's process() doesn't use the gain.
        analysis.gain = read(0, 1).front();
        return analysis;
    }
    std::vector<float> process(std::int64_t start, std::int64_t end, const EnhanceAnalysis&, const SampleReader& read,
                               const CancellationCheck&) override {
        // Noted before the read, so a call whose read throws is counted too.
        counts_.ranges.emplace_back(start, end);
        std::vector<float> out = read(start, end);
        for (float& value : out) value *= 0.5f;
        // The sum is done in signed numbers so that a negative change shortens the result: 50,000
        // samples with a change of -1 become 49,999.
        out.resize(static_cast<std::size_t>(static_cast<std::int64_t>(out.size()) + counts_.lengthChange));
        return out;
    }

private:
    EngineCounts& counts_;
};

// Returns the samples unchanged and notes the key of each call, so a test can tell studio output
// from the halved output of FakeEnhance and see which key each channel was given.
class FakeStudio final : public StudioChannelEngine {
public:
    explicit FakeStudio(EngineCounts& counts) : counts_(counts) {}
    std::vector<float> process(std::int64_t start, std::int64_t end, std::int64_t, const std::string& key,
                               const SampleReader& read, const CancellationCheck&) override {
        counts_.ranges.emplace_back(start, end);
        counts_.keys.push_back(key);
        return read(start, end);
    }

private:
    EngineCounts& counts_;
};

class ReaderHookups : public ::testing::Test {
protected:
    // Member order matters here: the folders below are built from this path, and `counts` is
    // declared before the hook-up and the service so that it is destroyed after the engines that
    // refer to it.
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("hookup-test-");
    stdfs::path root = scratch.path() / "EnhancedAudio";
    stdfs::path models = scratch.path() / "Enhance" / "v3";
    storetest::FakeDisk disk;
    EngineCounts counts;
    // The factory ignores both model paths, so the model folders only have to exist. Counting in
    // the factory shows when the hook-up builds an engine and when it reuses the one it has.
    std::shared_ptr<EnhanceHookup> enhance = std::make_shared<EnhanceHookup>(
        [this](const stdfs::path&, const stdfs::path&) -> std::unique_ptr<EnhanceChannelEngine> {
            ++counts.built;
            return std::make_unique<FakeEnhance>(counts);
        });
    std::unique_ptr<EnhancementService> service;
    int nextKey = 0;

    void SetUp() override {
        // Empty folders are enough to stand for the installed models, as the fake engine doesn't
        // open them.
        for (const char* model : {"encoder.mlmodelc", "decoder.mlmodelc"}) stdfs::create_directories(models / model);
        service = makeService(enhance, nullptr);
    }

    // Each service made here uses the same root and the fake disk's probe, so a test can swap the
    // service and still read its results with cleaned(). The hook-ups are shared pointers, which
    // lets the test go on asking them about loaded engines and kept analyses.
    std::unique_ptr<EnhancementService> makeService(std::shared_ptr<ReaderEngineHookup> enhanceHookup,
                                                    std::shared_ptr<ReaderEngineHookup> studioHookup) {
        EnhancementService::Configuration configuration;
        configuration.stores = EnhancedCache::Location{root, disk.probe()};
        configuration.enhance = std::move(enhanceHookup);
        configuration.studio = std::move(studioHookup);
        return std::make_unique<EnhancementService>(std::move(configuration));
    }

    stdfs::path source(const std::string& name, int channels, std::int64_t frames = kTwoChunks,
                       std::function<float(int, std::int64_t)> value = wave) {
        const stdfs::path path = scratch.path() / name;
        storetest::writeSource(path, frames, channels, value);
        return path;
    }

    // Cleans `file` into a new store; answers its key.
    std::string clean(const stdfs::path& file, SpeechModel model = SpeechModel::enhance) {
        // A fresh key for each call means a store without finished chunks, so cleaning the same
        // file again still reaches the hook-up. Without it the counts of engines and analyses
        // would say nothing about reuse.
        const std::string key = "REC" + std::to_string(nextKey++);
        service->prepareEnhanced(file, models, model, key, {});
        return key;
    }

    PlanarAudio cleaned(const std::string& key, std::int64_t frames, int channels,
                        SpeechModel model = SpeechModel::enhance) {
        // Reads through a new source opened on the root folder, not through the service, so the
        // tests check what was stored. Model, frames and channels are to be those the key was
        // cleaned with.
        CleanedAudioSource store(key, model, frames, channels, root);
        return store.read(0, frames);
    }
};

TEST_F(ReaderHookups, IdenticalChannelsAreAnalysedAndCleanedOnce) {
    const stdfs::path file = source("same.caf", 2);
    const std::string key = clean(file);
    EXPECT_EQ(counts.built, 1);
    EXPECT_EQ(counts.analyses, 1);
    // One pair of ranges, not two: the second channel is served from the result of the first. The
    // chunks meet at 2,880,000 without overlap.
    EXPECT_EQ(counts.ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2'880'000}, {2'880'000, kTwoChunks}}));
    const PlanarAudio audio = cleaned(key, kTwoChunks, 2);
    EXPECT_EQ(audio[1], audio[0]);
    EXPECT_EQ(audio[0][1000], 0.5f * wave(0, 1000));
}

TEST_F(ReaderHookups, ChannelsThatDifferInTheLastSampleAreCleanedApart) {
    // Only the very last frame of channel 1 differs, so a comparison that stops after the first
    // chunk, or one frame early, would wrongly treat the channels as identical.
    const stdfs::path file = source("differs.caf", 2, kTwoChunks, [](int channel, std::int64_t frame) {
        return channel == 1 && frame == kTwoChunks - 1 ? 0.75f : wave(channel, frame);
    });
    const std::string key = clean(file);
    EXPECT_EQ(counts.analyses, 2);
    // Two channels times two chunks.
    EXPECT_EQ(counts.ranges.size(), 4u);
    const PlanarAudio audio = cleaned(key, kTwoChunks, 2);
    // The odd sample 0.75 halved, which a float holds exactly; channel 0 keeps its own value at
    // the same frame.
    EXPECT_EQ(audio[1][kTwoChunks - 1], 0.375f);
    EXPECT_EQ(audio[0][kTwoChunks - 1], 0.5f * wave(0, kTwoChunks - 1));

    // Mono: one analysis, one call per chunk.
    counts = {};
    // 100,000 frames fit into one chunk, and a single channel has nothing to be compared with.
    clean(source("mono.caf", 1, 100'000));
    EXPECT_EQ(counts.analyses, 1);
    EXPECT_EQ(counts.ranges.size(), 1u);
}

TEST_F(ReaderHookups, AnalysesOfTheLastFourRecordingsAreKeptWithoutReorderingOnHits) {
    std::vector<stdfs::path> files;
    for (const char* name : {"a.caf", "b.caf", "c.caf", "d.caf", "e.caf"}) files.push_back(source(name, 1, 50'000));
    // Turns file numbers into the identity keys the hook-up files its analyses under. The keys are
    // worked out at the time of the call, from the files as they are then.
    const auto keysOf = [&](std::initializer_list<int> indices) {
        std::deque<std::string> keys;
        for (const int i : indices) keys.push_back(sourceIdentityKey(files[static_cast<std::size_t>(i)]));
        return keys;
    };
    for (int i = 0; i < 4; ++i) clean(files[static_cast<std::size_t>(i)]);
    EXPECT_EQ(counts.analyses, 4);
    clean(files[0]);  // a hit: no analysis, no reordering
    EXPECT_EQ(counts.analyses, 4);
    EXPECT_EQ(enhance->analysisOrder(), keysOf({0, 1, 2, 3}));
    clean(files[4]);
    // The fifth recording pushes out file 0, although that was the last one used: the oldest entry
    // goes, not the least recently used.
    EXPECT_EQ(enhance->analysisOrder(), keysOf({1, 2, 3, 4}));
    clean(files[0]);
    // Four first analyses, one for file 4, and one more for file 0, which had been pushed out.
    EXPECT_EQ(counts.analyses, 6);

    // A touched file is a new version: compared and analysed again.
    storetest::setModificationTime(files[1], std::chrono::system_clock::now() + std::chrono::seconds(7));
    clean(files[1]);
    EXPECT_EQ(counts.analyses, 7);
}

TEST_F(ReaderHookups, EnginesFollowTheirFoldersAndGoWithTheirFiles) {
    const stdfs::path file = source("a.caf", 1, 50'000);
    clean(file);
    // A new store but the same folder, so the loaded engine serves it.
    clean(file);
    EXPECT_EQ(counts.built, 1);

    // The same install named another way is the same folder.
    service->prepareEnhanced(file, models / ".." / "v3", SpeechModel::enhance, "REC-same", {});
    EXPECT_EQ(counts.built, 1);

    // Another install: a new engine, the analyses forgotten.
    const stdfs::path other = scratch.path() / "Other";
    for (const char* model : {"encoder.mlmodelc", "decoder.mlmodelc"}) stdfs::create_directories(other / model);
    service->prepareEnhanced(file, other, SpeechModel::enhance, "REC-other", {});
    EXPECT_EQ(counts.built, 2);
    // The recording is unchanged and its analysis was kept, yet it is analysed again: analyses
    // belong to the install that made them and are not carried over to another engine.
    EXPECT_EQ(counts.analyses, 2);

    // Its decoder gone: the engine is dropped and the model is unavailable.
    stdfs::remove_all(other / "decoder.mlmodelc");
    try {
        service->prepareEnhanced(file, other, SpeechModel::enhance, "REC-gone", {});
        // Reached only if nothing was thrown; any other kind of EnhanceFailure is caught below and
        // fails on its kind.
        ADD_FAILURE() << "cleaned without a decoder";
    } catch (const EnhanceFailure& failure) {
        EXPECT_EQ(failure.kind(), EnhanceFailure::Kind::modelUnavailable);
    }
    EXPECT_FALSE(enhance->isLoaded());

    // A failed load must not block the hook-up: the first install is still whole, so cleaning from
    // it loads an engine again.
    clean(file);
    EXPECT_TRUE(enhance->isLoaded());
    // Releasing drops the kept analyses together with the engine.
    service->releaseModels();
    EXPECT_FALSE(enhance->isLoaded());
    EXPECT_TRUE(enhance->analysisOrder().empty());
}

TEST_F(ReaderHookups, StudioCleansEachChannelUnderItsOwnKey) {
    EngineCounts studioCounts;
    // Read by the factory's first function, so changing it later makes the studio files seem to
    // vanish while the engine is loaded.
    bool present = true;
    auto studio = std::make_shared<StudioHookup>(StudioEngineFactory{
        [&](const stdfs::path&) { return present; },
        [&](const stdfs::path&) { return std::make_unique<FakeStudio>(studioCounts); },
        [] { throw AudioFailure(AudioFailure::Kind::missingModel); }});
    service = makeService(enhance, studio);
    // Channel 1 is channel 0 negated, so a swapped or copied channel shows up in the result.
    const stdfs::path file = source("differs.caf", 2, 100'000, [](int channel, std::int64_t frame) {
        return channel == 0 ? wave(0, frame) : -wave(1, frame);
    });
    const std::string key = clean(file, SpeechModel::studio);
    const std::string identity = sourceIdentityKey(file);
    // The source identity with the channel number added keeps the two channels apart for the
    // engine. One call each, in channel order, as the whole recording is cleaned in one piece.
    EXPECT_EQ(studioCounts.keys, (std::vector<std::string>{identity + "|ch0", identity + "|ch1"}));
    const PlanarAudio audio = cleaned(key, 100'000, 2, SpeechModel::studio);
    EXPECT_EQ(audio[1][777], -wave(1, 777));

    present = false;
    // The presence check runs again even though an engine is loaded. The factory's third function
    // then supplies the failure, and the engine is dropped instead of being used further.
    EXPECT_THROW(clean(file, SpeechModel::studio), AudioFailure);
    EXPECT_FALSE(studio->isLoaded());
}

TEST_F(ReaderHookups, BadSourcesAndResultsLeaveTheChunkPending) {
    const stdfs::path file = source("a.caf", 1, 50'000);
    // Runs only chunk 0 with a claimed frame count and channel count, and answers the kind of
    // AudioFailure that came out. It takes the single steps instead of prepareEnhanced() so that
    // the store can be inspected after the failure.
    const auto kindOf = [&](const stdfs::path& path, std::int64_t frames, int channels) {
        try {
            service->isolated(neverCancelled, [&](EnhancementService::Isolated& actor) {
                const ChunkPlan plan(frames, SpeechModel::enhance);
                auto store = actor.openStore("REC-bad", root / "REC-bad-enhance3", frames, channels, plan,
                                             SpeechModel::enhance);
                try {
                    actor.processChunk(0, plan, path, frames, channels, models, SpeechModel::enhance, *store,
                                       neverCancelled);
                } catch (...) {
                    // Has to be asked before the store is closed. A chunk marked done after a
                    // failure would be taken as cleaned and never repaired.
                    EXPECT_FALSE(store->isDone(0));
                    actor.closeStore(store, "REC-bad");
                    throw;
                }
                // The store is closed on this path as well as after a failure, because the next
                // call opens the same key and folder again.
                actor.closeStore(store, "REC-bad");
            });
        } catch (const AudioFailure& failure) {
            return failure.kind();
        }
        ADD_FAILURE() << "no failure";
        // Only there to give the lambda a value once the missing failure has been reported.
        return AudioFailure::Kind::empty;
    };
    // A source that changed since it was described.
    EXPECT_EQ(kindOf(file, 50'001, 1), AudioFailure::Kind::invalidOutput);
    // Here the frame count is right, but the file has one channel and two are claimed.
    EXPECT_EQ(kindOf(file, 50'000, 2), AudioFailure::Kind::invalidOutput);
    // A non-finite sample.
    const stdfs::path nan = source("nan.caf", 1, 50'000, [](int, std::int64_t frame) {
        // A single NaN in the middle of the chunk, with valid samples on both sides, so checking
        // only the ends would miss it.
        return frame == 30'000 ? std::nanf("") : 0.1f;
    });
    EXPECT_EQ(kindOf(nan, 50'000, 1), AudioFailure::Kind::nonfiniteInput);
    // An engine answering one sample short.
    counts.lengthChange = -1;
    // The engine now returns 49,999 samples for 50,000. The change stays set from here on, which
    // is why this case comes last.
    EXPECT_EQ(kindOf(file, 50'000, 1), AudioFailure::Kind::invalidOutput);
}

TEST_F(ReaderHookups, ACancelledChunkStaysPendingAndIsRedoneWhole) {
    const stdfs::path file = source("differs.caf", 2, kTwoChunks, [](int channel, std::int64_t frame) {
        return channel == 0 ? wave(0, frame) : 0.5f * wave(1, frame);
    });
    // Cancelled once channel 0 of chunk 0 is cleaned: at the check before channel 1.
    EXPECT_THROW(service->prepareEnhanced(file, models, SpeechModel::enhance, "REC-c", {},
                                          [&] {
                                              // Throws at the first check made after one engine
                                              // call has been noted. Testing for exactly 1 ties
                                              // the stop to the gap between the two channels of
                                              // chunk 0.
                                              if (counts.ranges.size() == 1) throw CancellationError();
                                          }),
                 CancellationError);
    EXPECT_EQ(counts.ranges.size(), 1u);
    service->prepareEnhanced(file, models, SpeechModel::enhance, "REC-c", {});
    // The one call before the cancellation, then four new ones: both channels of chunk 0 and both
    // of chunk 1. Three would mean that the half-finished chunk had kept its first channel.
    EXPECT_EQ(counts.ranges.size(), 1u + 4u);
    const PlanarAudio audio = cleaned("REC-c", kTwoChunks, 2);
    // The source halves channel 1 and the fake engine halves it again: 0.5 * 0.5 = 0.25.
    EXPECT_EQ(audio[1][5], 0.25f * wave(1, 5));
}

TEST(StudioSourceReads, WindowsServeEveryChannelAndRequestsStayInside) {
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("studio-source-test-");
    const stdfs::path file = scratch.path() / "s.caf";
    storetest::writeSource(file, 10'000, 2, [](int channel, std::int64_t frame) {
        // Each sample names its own place: channel 1, frame 100 is 100,100. The largest value,
        // 109,999, is far below 2^24, so floats hold them all exactly.
        return static_cast<float>(channel * 100'000 + frame);
    });
    StudioSource reader(file, 10'000, 2);
    EXPECT_EQ(reader.samples(1, 100, 103), (std::vector<float>{100'100, 100'101, 100'102}));
    EXPECT_EQ(reader.samples(0, 101, 102), (std::vector<float>{101}));
    // The second request was for the other channel and a later frame, yet needed no new read: the
    // window loaded for the first one holds both channels.
    EXPECT_EQ(reader.fileReads(), 1);
    EXPECT_EQ(reader.samples(0, 9'998, 10'000), (std::vector<float>{9'998, 9'999}));
    // The end of the file lies outside that window, so it has to be read anew.
    EXPECT_EQ(reader.fileReads(), 2);
    EXPECT_TRUE(reader.samples(0, 5, 5).empty());
    // A start below zero, an end one past the 10,000 frames, and channel 2 where only 0 and 1
    // exist.
    for (const auto& [channel, start, end] : {std::tuple<int, std::int64_t, std::int64_t>{0, -1, 5}, {0, 5, 10'001}, {2, 0, 1}})
        EXPECT_THROW(reader.samples(channel, start, end), AudioFailure);
    const stdfs::path slow = scratch.path() / "slow.caf";
    storetest::writeSource(slow, 100, 1, [](int, std::int64_t) { return 0.0f; }, 44'100.0);
    // The length and channel count are right, so it is the 44.1 kHz rate that the constructor
    // refuses.
    EXPECT_THROW(StudioSource(slow, 100, 1), AudioFailure);
}

// The real engine on an installed generated release, through the service.
TEST_F(ReaderHookups, EnhanceEndToEndEqualsTheBareEngine) {
    const stdfs::path installRoot = scratch.path() / "EnhanceRoot";
    const auto release = tools::writeEnhanceRelease(installRoot / "v3-download", tools::EnhanceModelSize::tiny);
    // Installing takes the generated release from the download folder into the root, where the
    // service is later pointed at its "v3" folder.
    EnhanceModel::install(release.release, installRoot / "v3-download", installRoot);
    const auto installed = EnhanceModel::installedModels(installRoot);
    ASSERT_TRUE(installed);

    EnhancementService::Configuration configuration = EnhancementService::standardConfiguration();
    // Only the stores are replaced, so results land in the scratch folder while the standard
    // hook-ups and their real engines stay in use.
    configuration.stores = EnhancedCache::Location{root, disk.probe()};
    service = std::make_unique<EnhancementService>(std::move(configuration));
    const std::int64_t frames = 2'900'000;  // two chunks, the second one short
    const stdfs::path file = source("stereo.caf", 2, frames, [](int channel, std::int64_t frame) {
        // The added pattern runs from -0.06 to 0.06 and is the same in both channels, while the
        // wave is halved in channel 1. So neither channel is a scaled copy of the other.
        return wave(0, frame) * (channel == 0 ? 1.0f : 0.5f) + 0.01f * static_cast<float>((frame * 7919) % 13 - 6);
    });
    service->prepareEnhanced(file, installRoot / "v3", SpeechModel::enhance, "REC-real", {});
    const PlanarAudio audio = cleaned("REC-real", frames, 2);

    EnhanceEngine bare(installed->encoder, installed->decoder);
    StudioSource reader(file, frames, 2);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const SampleReader read = [&](std::int64_t from, std::int64_t to) { return reader.samples(c, from, to); };
        const EnhanceAnalysis analysis = bare.analyze(frames, read, neverCancelled);
        // The bare engine cleans all 2,900,000 frames in one call, whereas the service works in
        // chunks of 2,880,000 and 20,000. Equal results therefore also show that the cut between
        // chunks leaves no trace.
        const std::vector<float> expected = bare.process(0, frames, analysis, read, neverCancelled);
        ASSERT_EQ(audio[static_cast<std::size_t>(c)].size(), expected.size());
        // Exact equality without a tolerance: the service may not change a single sample on the
        // way through the engine and the store.
        EXPECT_TRUE(audio[static_cast<std::size_t>(c)] == expected);
    }
    // Confirms that the two channels really gave different results, so the comparisons above could
    // tell them apart.
    EXPECT_NE(audio[0], audio[1]);
}

// The real studio engine on generated packs, through the service.
TEST_F(ReaderHookups, StudioEndToEndEqualsTheBareEngine) {
    const testing::StudioFolderFixture studioFolder({1, 2, 1.0f}, false);
    EnhancementService::Configuration configuration = EnhancementService::standardConfiguration();
    configuration.stores = EnhancedCache::Location{root, disk.probe()};
    // The standard studio hook-up is replaced by one with the fixture's options, the same options
    // the bare engine gets below.
    configuration.studio = std::make_shared<StudioHookup>(studioEngineFactory(studioFolder.options()));
    service = std::make_unique<EnhancementService>(std::move(configuration));
    const std::int64_t frames = 12'000;
    const stdfs::path file = source("studio.caf", 2, frames, [](int channel, std::int64_t frame) {
        return wave(0, frame) * (channel == 0 ? 1.0f : -0.5f) + 0.02f * static_cast<float>(std::sin(1.3 * frame));
    });
    service->prepareEnhanced(file, studioFolder.path(), SpeechModel::studio, "REC-studio", {});
    const PlanarAudio audio = cleaned("REC-studio", frames, 2, SpeechModel::studio);

    StudioEngine bare(studioFolder.path(), studioFolder.options());
    StudioSource reader(file, frames, 2);
    const std::string identity = sourceIdentityKey(file);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const SampleReader read = [&](std::int64_t from, std::int64_t to) { return reader.samples(c, from, to); };
        // The key has to be put together just as the service does it, the identity followed by
        // "|ch0" or "|ch1", so that both engines are called with the same input.
        const std::vector<float> expected =
            bare.process(0, frames, frames, identity + "|ch" + std::to_string(c), read, neverCancelled);
        EXPECT_TRUE(audio[static_cast<std::size_t>(c)] == expected);
    }

    // The shared service's studio needs the shipped files: elsewhere they are missing.
    EnhancementService::Configuration standard = EnhancementService::standardConfiguration();
    standard.stores = EnhancedCache::Location{root, disk.probe()};
    service = std::make_unique<EnhancementService>(std::move(standard));
    try {
        // This folder is never created, so the standard hook-up finds no studio files and fails
        // with StudioFailure, not with the AudioFailure thrown by the fake factory in the earlier
        // test.
        service->prepareEnhanced(file, scratch.path() / "NoStudio", SpeechModel::studio, "REC-none", {});
        ADD_FAILURE() << "cleaned without the studio files";
    } catch (const StudioFailure& failure) {
        EXPECT_EQ(failure.kind(), StudioFailure::Kind::modelUnavailable);
    }
}

}  // namespace
}  // namespace bc
