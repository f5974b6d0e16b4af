// Preview cleaning through the service with fake engines: resumption,
// cancellation, shared stores, engine release between chunks, chunk tiling,
// engine output checks and identical-channel detection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include <atomic>
#include <limits>
#include <thread>

#include "Processing/Audio/ArrayAudioSource.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "Processing/Store/StoreInUseFailure.h"
#include "StoreTestSupport.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

using storetest::EngineLog;
using Stage = ProcessingProgress::Stage;

// Runs preview cleaning end to end, for the larger part with an engine that doubles its input,
// over a source whose samples are their own frame numbers, so cleaned frame f reads 2 * f.
// prepareEnhanced opens the store, cleans the pending chunks and closes it; the tests then read
// the record and samples back and count engine calls in a log shared by a test's services. The
// two-thread tests hold the first chunk until the other caller is queued for the service's lock.
// Some tests call the steps singly inside isolated, where an opened store must be closed by hand.
constexpr std::int64_t kFiveChunks = 8'160'001;  // fast plan: 5 chunks
const std::string kKey = "REC";

// Collects progress reports in order of arrival. The callback holds a pointer to the recorder, so
// the recorder must outlive the preparation it is passed to.
struct Recorder {
    std::mutex lock;
    std::vector<ProcessingProgress> reports;
    ProcessingProgressCallback callback() {
        return [this](const ProcessingProgress& report) {
            std::lock_guard guard(lock);
            reports.push_back(report);
        };
    }
};

// A check that counts its calls: a caller polling it has queued for the lock.
struct CountingCheck {
    std::atomic<int> calls{0};
    CancellationCheck check() {
        return [this] { ++calls; };
    }
    // Waits until the check has been polled three times, with no time limit: if the other caller
    // gave up early or polled less often, the test would hang instead of failing.
    void waitUntilQueued() const {
        while (calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

class EnhancementServiceTest : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("service-test-");
    std::filesystem::path root = scratch.path() / "EnhancedAudio";
    std::filesystem::path source = scratch.path() / "original.caf";
    std::filesystem::path pack = scratch.path() / "fast.pack";
    std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
    storetest::FakeDisk disk;

    // Windows start every 1,920,000 frames, so the fifth starts at 7,680,000, has 480,001 frames
    // and keeps one of them. The largest doubled value is 16,320,000, below 2^24, so a float holds
    // each of these whole numbers exactly and the tests may compare for equality.
    void SetUp() override { storetest::writeSource(source, kFiveChunks, 1, storetest::framePosition); }

    std::unique_ptr<EnhancementService> service(ChannelEngineLoader loader) {
        EnhancementService::Configuration configuration;
        configuration.stores = EnhancedCache::Location{root, disk.probe()};
        configuration.loadFastEngine = std::move(loader);
        return std::make_unique<EnhancementService>(std::move(configuration));
    }
    // Which overload a lambda picks depends on its parameters: one taking a path and a check is a
    // loader, one taking a span of samples is a behaviour. The same log goes into each fake
    // loader, so counts add up over several services in one test.
    std::unique_ptr<EnhancementService> service(storetest::EngineBehaviour behaviour = storetest::doubled,
                                                std::function<void()> during = {}) {
        return service(storetest::fakeLoader(log, std::move(behaviour), std::move(during)));
    }
    std::vector<std::int64_t> recordedDone() {
        return EnhancedStore::State::decode(fs::readFile(root / (kKey + "-dfn3") / "state.json", 1 << 20))->done;
    }
    // Every chunk was cleaned exactly once, and the store reads as 2 × frame.
    void expectCleanedOnce(std::int64_t frames = kFiveChunks) {
        // The log maps a window's first frame to the number of times it was cleaned. Comparing its
        // size with the plan catches a missing window, the counts catch a repeated one, and the
        // read that follows catches samples stored in the wrong place.
        const ChunkPlan plan(frames, SpeechModel::fast);
        ASSERT_EQ(static_cast<std::int64_t>(log->windows.size()), plan.count);
        for (const auto& [first, times] : log->windows) EXPECT_EQ(times, 1) << "window at " << first;
        CleanedAudioSource cleaned(kKey, SpeechModel::fast, frames, 1, root);
        const auto audio = cleaned.read(0, frames)[0];
        for (std::int64_t f = 0; f < frames; ++f)
            ASSERT_EQ(audio[static_cast<std::size_t>(f)], 2.0f * static_cast<float>(f)) << f;
    }
    // The store's folder is no longer held by anyone.
    void expectClosed() { EXPECT_NO_THROW(EnhancedStore(root / (kKey + "-dfn3"), kFiveChunks, 1,
                                                        ChunkPlan(kFiveChunks, SpeechModel::fast),
                                                        SpeechModel(SpeechModel::fast).storeIdentity(), true)); }
};

TEST_F(EnhancementServiceTest, CancelAfterTwoChunksThenResumeTheOtherThree) {
    auto cleaner = service();
    Recorder first;
    int enhanced = 0;
    const auto progress = [&](const ProcessingProgress& report) {
        first.callback()(report);
        if (report.stage == Stage::enhancing) ++enhanced;
    };
    // Stops the run by throwing once two enhancing reports have arrived. The chunks recorded by
    // then stay done and the folder is released, so the next call can pick up from there.
    const CancellationCheck cancelAfterTwo = [&] {
        if (enhanced >= 2) throw CancellationError();
    };
    EXPECT_THROW(cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, progress, cancelAfterTwo),
                 CancellationError);
    EXPECT_EQ(recordedDone(), (std::vector<std::int64_t>{0, 1}));
    expectClosed();

    Recorder second;
    cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, second.callback());
    // The share of the recording cleaned, from the two chunks kept, each
    // report saying where this run began.
    const auto resumed = [](double fraction) {
        ProcessingProgress report{Stage::enhancing, fraction};
        report.resumedFrom = 2.0 / 5;
        return report;
    };
    // Two of five chunks are kept, so the run starts at 0.4 and adds a fifth per chunk. The value
    // 1 is expected twice, and a change in the number of reports fails here too.
    EXPECT_EQ(second.reports, (std::vector<ProcessingProgress>{{Stage::preparing, 0}, resumed(2.0 / 5),
                                                                resumed(3.0 / 5), resumed(4.0 / 5), resumed(1),
                                                                resumed(1)}));
    EXPECT_EQ(log->loads, 1);  // the engine stayed loaded across calls
    expectCleanedOnce();
    expectClosed();
}

// A finished store damaged at its exact size (noise over a third of chunk 1)
// and a NaN in chunk 3: a reader refuses those chunks, and the next
// preparation cleans exactly them again, once, so the store reads as before.
TEST_F(EnhancementServiceTest, DamagedChunksAreCleanedAgainOnceBeforeAnyReaderFails) {
    auto cleaner = service();
    cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
    const ChunkPlan plan(kFiveChunks, SpeechModel::fast);
    const auto samples = root / (kKey + "-dfn3") / "enhanced.f32";
    const auto size = std::filesystem::file_size(samples);
    {
        fs::UniqueFd fd(::open(samples.c_str(), O_WRONLY | O_CLOEXEC));
        const FrameRange one = plan.keptRange(1);
        // Chunk 1 keeps frames 2,400,000 to 4,320,000, so a third is 640,000 samples. The noise
        // stays below 1, while the right values start at 4,800,000. The source is mono, so a frame
        // number times 4 is the byte offset.
        std::vector<float> noise(static_cast<std::size_t>((one.end - one.start) / 3));
        for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
        ASSERT_EQ(::pwrite(fd.get(), noise.data(), noise.size() * 4, one.start * 4),
                  static_cast<ssize_t>(noise.size() * 4));
        const float nan = std::nanf("");
        ASSERT_EQ(::pwrite(fd.get(), &nan, 4, (plan.keptRange(3).end - 1) * 4), 4);
    }
    ASSERT_EQ(std::filesystem::file_size(samples), size);
    {
        CleanedAudioSource cleaned(kKey, SpeechModel::fast, kFiveChunks, 1, root);
        EXPECT_NO_THROW(cleaned.read(0, 1000));
        const FrameRange one = plan.keptRange(1), three = plan.keptRange(3);
        // Far from the changed samples, but in their chunks: checked whole.
        EXPECT_THROW(cleaned.read(one.end - 10, one.end), AudioFailure);
        EXPECT_THROW(cleaned.read(three.start, three.start + 10), AudioFailure);
    }
    cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
    // The || binds before ?:, so this reads as (chunk 1 or chunk 3) ? 2 : 1. Windows are logged by
    // first frame: 1,920,000 belongs to chunk 1 and 5,760,000 to chunk 3.
    for (const auto& [first, times] : log->windows)
        EXPECT_EQ(times, first == plan.stride || first == 3 * plan.stride ? 2 : 1) << "window at " << first;
    CleanedAudioSource cleaned(kKey, SpeechModel::fast, kFiveChunks, 1, root);
    const auto audio = cleaned.read(0, kFiveChunks)[0];
    for (std::int64_t f = 0; f < kFiveChunks; ++f)
        ASSERT_EQ(audio[static_cast<std::size_t>(f)], 2.0f * static_cast<float>(f)) << f;
    // Intact now: a third preparation cleans nothing.
    const int calls = log->calls;
    cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
    EXPECT_EQ(log->calls, calls);
}

// A finished store of an earlier version (its record has no digests) with
// zeros written over chunk 2: the zeros read as silence until the next
// preparation, which cleans every chunk of it again once and records the
// digests; after that nothing is cleaned again.
TEST_F(EnhancementServiceTest, AStoreWithoutDigestsIsCleanedAgainOnceAndThenVerified) {
    auto cleaner = service();
    cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
    const ChunkPlan plan(kFiveChunks, SpeechModel::fast);
    const auto folder = root / (kKey + "-dfn3");
    auto state = EnhancedStore::State::decode(fs::readFile(folder / "state.json", 1 << 20));
    ASSERT_TRUE(state);
    // Copied before the record's own map is cleared. The doubling engine gives the same output for
    // the same input, so cleaning again must reproduce these digests.
    const auto digests = state->digests;
    state->digests.clear();
    fs::writeAtomically(folder / "state.json", state->encoded());
    {
        fs::UniqueFd fd(::open((folder / "enhanced.f32").c_str(), O_WRONLY | O_CLOEXEC));
        const FrameRange two = plan.keptRange(2);
        const std::vector<float> zeros(static_cast<std::size_t>(two.end - two.start), 0.0f);
        ASSERT_EQ(::pwrite(fd.get(), zeros.data(), zeros.size() * 4, two.start * 4),
                  static_cast<ssize_t>(zeros.size() * 4));
    }
    // Zeros are finite and there is no digest to compare them with, so the reader returns them.
    // The right value at this frame, 4,320,000, would be 8,640,000.
    EXPECT_EQ(CleanedAudioSource(kKey, SpeechModel::fast, kFiveChunks, 1, root).read(plan.keptRange(2).start,
                                                                                     plan.keptRange(2).start + 1)[0][0],
              0.0f);

    cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
    // Once by the first preparation and once now, for chunk 2 and the untouched chunks alike,
    // since a missing digest is enough to have a chunk cleaned again.
    for (const auto& [first, times] : log->windows) EXPECT_EQ(times, 2) << "window at " << first;
    EXPECT_EQ(EnhancedStore::State::decode(fs::readFile(folder / "state.json", 1 << 20))->digests, digests);
    const auto audio = CleanedAudioSource(kKey, SpeechModel::fast, kFiveChunks, 1, root).read(0, kFiveChunks)[0];
    for (std::int64_t f = 0; f < kFiveChunks; ++f)
        ASSERT_EQ(audio[static_cast<std::size_t>(f)], 2.0f * static_cast<float>(f)) << f;
    const int calls = log->calls;
    cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
    EXPECT_EQ(log->calls, calls);
}

TEST_F(EnhancementServiceTest, ACompleteStoreNeedsNoEngine) {
    service()->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
    // With a loader that throws, any attempt to load would fail the preparation. The first service
    // was a temporary and is gone by now, so its store is closed and this one must find the
    // finished record on disk.
    const auto noEngine = service([](const std::filesystem::path&, const CancellationCheck&)
                                      -> std::unique_ptr<ChannelEngine> {
        throw AudioFailure(AudioFailure::Kind::missingModel);
    });
    Recorder again;
    noEngine->prepareEnhanced(source, pack, SpeechModel::fast, kKey, again.callback());
    EXPECT_EQ(again.reports, (std::vector<ProcessingProgress>{{Stage::preparing, 0}, {Stage::enhancing, 1}}));
}

TEST_F(EnhancementServiceTest, RefusesASourceNotAt48kHzBeforeAnyFolderExists) {
    const auto other = scratch.path() / "cd.caf";
    storetest::writeSource(other, 44'100, 2, storetest::framePosition, 44'100.0);
    try {
        service()->prepareEnhanced(other, pack, SpeechModel::fast, kKey, {});
        FAIL() << "accepted 44.1 kHz";
    } catch (const AudioFailure& failure) {
        EXPECT_EQ(failure.kind(), AudioFailure::Kind::invalidSettings);
    }
    // Checks the order of the steps: the sample rate is refused before the cache folder is made or
    // an engine loaded, so an unsuitable source leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(log->loads, 0);
}

TEST_F(EnhancementServiceTest, TwoCallersOnOneStoreCleanEachChunkOnce) {
    CountingCheck second;
    std::atomic<bool> started{false};
    std::unique_ptr<EnhancementService> cleaner;
    // The hook runs within the first caller's first chunk, while that caller holds the service. It
    // sets started, which lets the second thread begin, then waits until that thread is queued, so
    // the two calls are sure to overlap. exchange makes just the first engine call wait.
    cleaner = service(storetest::doubled, [&] {
        if (!started.exchange(true)) second.waitUntilQueued();
    });
    Recorder a, b;
    std::thread first([&] { cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, a.callback()); });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread other([&] {
        cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, b.callback(), second.check());
    });
    first.join();
    other.join();
    expectCleanedOnce();
    EXPECT_EQ(a.reports.back(), (ProcessingProgress{Stage::enhancing, 1}));
    // The second caller began where the first had got to.
    EXPECT_EQ(b.reports.back().stage, Stage::enhancing);
    // Compared field by field, because resumedFrom depends on how many chunks were done when the
    // second caller got its turn.
    EXPECT_EQ(b.reports.back().fraction, 1);
    expectClosed();
}

TEST_F(EnhancementServiceTest, ReleasingModelsBetweenChunksReloadsTheEngine) {
    CountingCheck releaser;
    std::atomic<bool> started{false};
    auto cleaner = service(storetest::doubled, [&] {
        if (!started.exchange(true)) releaser.waitUntilQueued();
    });
    std::thread release;
    std::thread run([&] { cleaner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {}); });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Queued while the first chunk is running, releaseModels gets the service before the run is
    // over and drops the engine. A later chunk loads it again, hence two loads; the chunks already
    // written are unaffected.
    release = std::thread([&] { cleaner->releaseModels(releaser.check()); });
    run.join();
    release.join();
    EXPECT_EQ(log->loads, 2);
    expectCleanedOnce();
}

TEST_F(EnhancementServiceTest, KeptRangesTileTheRecordingAtTheSeams) {
    // The engine answers each window with window-relative positions.
    service([](std::span<const float> in) {
        std::vector<float> out(in.size());
        for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<float>(j);
        return out;
    })->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
    const ChunkPlan plan(kFiveChunks, SpeechModel::fast);
    CleanedAudioSource cleaned(kKey, SpeechModel::fast, kFiveChunks, 1, root);
    const auto audio = cleaned.read(0, kFiveChunks)[0];
    EXPECT_EQ(audio[2'399'999], 2'399'999.0f);      // chunk 0 keeps its head and 40 s more
    EXPECT_EQ(audio[2'400'000], 480'000.0f);        // chunk 1 from 10 s into its window
    EXPECT_EQ(audio[kFiveChunks - 1], 480'000.0f);  // the last window is 480,001 frames long
    // Subtracting the window's start gives the position within it: chunk 2 keeps frames from
    // 4,320,000 and its window starts at 3,840,000, so its first kept value is 480,000. A frame
    // taken from a neighbouring window would be off by 1,920,000.
    for (std::int64_t i = 0; i < plan.count; ++i) {
        const FrameRange kept = plan.keptRange(i);
        for (std::int64_t f = kept.start; f < kept.end; ++f)
            ASSERT_EQ(audio[static_cast<std::size_t>(f)], static_cast<float>(f - i * plan.stride)) << f;
    }
}

TEST_F(EnhancementServiceTest, ShortOrNonFiniteEngineOutputLeavesTheChunkPending) {
    const std::vector<std::pair<const char*, storetest::EngineBehaviour>> faults{
        {"one sample short",
         [](std::span<const float> in) { return std::vector<float>(in.begin(), in.end() - 1); }},
        {"infinity", [](std::span<const float> in) {
             std::vector<float> out(in.begin(), in.end());
             out[out.size() / 2] = std::numeric_limits<float>::infinity();
             return out;
         }},
    };
    for (const auto& [name, behaviour] : faults) {
        SCOPED_TRACE(name);
        try {
            service(behaviour)->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
            ADD_FAILURE() << "accepted";
        } catch (const AudioFailure& failure) {
            EXPECT_EQ(failure.kind(), AudioFailure::Kind::invalidOutput);
        }
        // The output is checked before the chunk is marked, so the record stays empty and a later
        // run would clean the chunk again. The folder must be free as well, since the next fault
        // opens the same one.
        EXPECT_TRUE(recordedDone().empty());
        expectClosed();
    }
}

TEST_F(EnhancementServiceTest, NonFiniteInputIsRefused) {
    const auto bad = scratch.path() / "bad.caf";
    storetest::writeSource(bad, 48'000, 1, [](int, std::int64_t f) {
        return f == 4'000 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
    });
    try {
        service()->prepareEnhanced(bad, pack, SpeechModel::fast, "BAD", {});
        FAIL() << "accepted";
    } catch (const AudioFailure& failure) {
        // Doubling a NaN gives a NaN, so a check of the output alone would report invalidOutput.
        // This kind shows that the input is checked first.
        EXPECT_EQ(failure.kind(), AudioFailure::Kind::nonfiniteInput);
    }
}

TEST_F(EnhancementServiceTest, WithoutItsPackTheFastModelIsMissing) {
    // loadFastEngine is left unset, so the service's own loading runs and has to report the absent
    // pack. The closing check shows that this failure does not leave the store's folder locked.
    EnhancementService::Configuration configuration;
    configuration.stores = EnhancedCache::Location{root, disk.probe()};
    EnhancementService real(std::move(configuration));
    try {
        real.prepareEnhanced(source, scratch.path() / "absent.pack", SpeechModel::fast, kKey, {});
        FAIL() << "cleaned without a pack";
    } catch (const AudioFailure& failure) {
        EXPECT_EQ(failure.kind(), AudioFailure::Kind::missingModel);
    }
    expectClosed();
}

TEST_F(EnhancementServiceTest, AStoreHeldByAnotherOpenerIsRefusedAndLeftIntact) {
    auto owner = service();
    owner->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
    const ChunkPlan plan(kFiveChunks, SpeechModel::fast);
    owner->isolated(neverCancelled, [&](EnhancementService::Isolated& actor) {
        // Keeps the folder locked while a second service tries to prepare the same key. That
        // service is a separate instance, so it is not held up by the owner's isolated call and
        // runs into the folder lock instead.
        const auto held = actor.openStore(kKey + "-dfn3", {}, kFiveChunks, 1, plan, SpeechModel::fast);
        // A second instance (as another process would) must neither write nor wipe it.
        EXPECT_THROW(service()->prepareEnhanced(source, pack, SpeechModel::fast, kKey, {}), StoreInUseFailure);
        actor.closeStore(held, kKey + "-dfn3");
    });
    EXPECT_EQ(recordedDone(), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    expectCleanedOnce();
}

TEST_F(EnhancementServiceTest, OpenStoresAreSharedAndClosedByTheirLastUser) {
    auto cleaner = service();
    const ChunkPlan plan(kFiveChunks, SpeechModel::fast);
    const std::string key = kKey + "-dfn3";
    cleaner->isolated(neverCancelled, [&](EnhancementService::Isolated& actor) {
        const auto first = actor.openStore(key, {}, kFiveChunks, 1, plan, SpeechModel::fast);
        const auto second = actor.openStore(key, {}, kFiveChunks, 1, plan, SpeechModel::fast);
        // The same key gives the same open store, so both users work on one lock and one record.
        // The first close below ends one use; the chunk processed after it needs the store still
        // open.
        EXPECT_EQ(first, second);
        actor.closeStore(first, key);
        actor.processChunk(0, plan, source, kFiveChunks, 1, pack, SpeechModel::fast, *second, neverCancelled);
        actor.closeStore(second, key);
    });
    // The cache spares open stores, so the removal of the folder shows that the second close
    // really let go of it.
    cleaner->clearCache();
    EXPECT_FALSE(std::filesystem::exists(root / key));
}

TEST_F(EnhancementServiceTest, TemporaryStoresAndTheSpaceChecksBeforeOpening) {
    auto cleaner = service();
    const ChunkPlan plan(kFiveChunks, SpeechModel::fast);
    const auto scratchStore = scratch.path() / "export" / "enhanced";
    const auto expectDiskSpace = [](const std::function<void()>& open) {
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (const MediaFailure& failure) {
            EXPECT_EQ(failure.kind(), MediaFailure::Kind::diskSpace);
            EXPECT_EQ(failure.place(), MediaFailure::Place::computer);
        }
    };
    cleaner->isolated(neverCancelled, [&](EnhancementService::Isolated& actor) {
        // Too little room: neither a temporary nor a persistent store is made.
        disk.available = kFiveChunks * 4;
        // The free space equals the file size, 8,160,001 * 4 = 32,640,004 bytes, and that is
        // refused: the checks want a reserve on top. Passing no key makes the store temporary and
        // puts it at the given path.
        expectDiskSpace([&] { actor.openStore(std::nullopt, scratchStore, kFiveChunks, 1, plan, SpeechModel::fast); });
        expectDiskSpace([&] { actor.openStore(kKey + "-dfn3", {}, kFiveChunks, 1, plan, SpeechModel::fast); });
        EXPECT_FALSE(std::filesystem::exists(scratchStore));
        EXPECT_FALSE(std::filesystem::exists(root / (kKey + "-dfn3")));

        disk.available.reset();
        const auto temporary = actor.openStore(std::nullopt, scratchStore, kFiveChunks, 1, plan, SpeechModel::fast);
        EXPECT_FALSE(temporary->persistent());
        actor.processChunk(4, plan, source, kFiveChunks, 1, pack, SpeechModel::fast, *temporary, neverCancelled);
        // Chunk 4 keeps just frame 8,160,000, so this one sample shows that it was written at its
        // place in the recording.
        EXPECT_EQ(temporary->read(0, kFiveChunks - 1, 1).front(), 2.0f * static_cast<float>(kFiveChunks - 1));
        actor.closeStore(temporary, std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(scratchStore));
    });
}

// Stands in for the studio engine's hook-up: writes 0.5 over the kept range.
class FakeReaderHookup : public ReaderEngineHookup {
public:
    int loads = 0, chunks = 0, releases = 0;
    bool identical = false;
    void loadEngine(const std::filesystem::path&, const CancellationCheck&) override { ++loads; }
    void processChunk(const ChunkJob& job) override {
        loadEngine(job.modelFolder, job.cancelled);
        ArrayAudioSource reader(PlanarAudio(2, std::vector<float>(16, 1.0f)));
        // The reader has two equal channels, so the job's comparison must answer true. identical
        // keeps the answer of the last job.
        identical = job.identicalChannels(reader);
        const FrameRange kept = job.plan->keptRange(job.index);
        // Writes channel 0 alone, as the source is mono, and marks the chunk afterwards: a digest
        // taken before the write would not match the samples.
        job.store->write(0, kept.start, std::vector<float>(static_cast<std::size_t>(kept.end - kept.start), 0.5f));
        job.store->markDone(job.index);
        ++chunks;
    }
    void release() noexcept override { ++releases; }
};

TEST_F(EnhancementServiceTest, ReaderModelsRunThroughTheirHookup) {
    auto studio = std::make_shared<FakeReaderHookup>();
    EnhancementService::Configuration configuration;
    configuration.stores = EnhancedCache::Location{root, disk.probe()};
    configuration.studio = studio;
    EnhancementService cleaner(std::move(configuration));
    cleaner.prepareEnhanced(source, scratch.path() / "Studio", SpeechModel::studio, kKey, {});
    EXPECT_EQ(studio->chunks, ChunkPlan(kFiveChunks, SpeechModel::studio).count);
    EXPECT_TRUE(studio->identical);
    CleanedAudioSource cleaned(kKey, SpeechModel::studio, kFiveChunks, 1, root);
    EXPECT_EQ(cleaned.read(kFiveChunks - 1, kFiveChunks)[0][0], 0.5f);
    cleaner.releaseModels();
    EXPECT_EQ(studio->releases, 1);
    // A model without a hook-up is missing.
    try {
        cleaner.prepareEnhanced(source, scratch.path() / "Enhance", SpeechModel::enhance, kKey, {});
        FAIL() << "cleaned without an engine";
    } catch (const AudioFailure& failure) {
        EXPECT_EQ(failure.kind(), AudioFailure::Kind::missingModel);
    }
}

TEST_F(EnhancementServiceTest, IdenticalChannelsAreDetectedAndRememberedPerFileVersion) {
    auto cleaner = service();
    const auto fileA = scratch.path() / "a.caf";
    const auto fileB = scratch.path() / "b.caf";
    // The files supply a path and a modification date; the samples compared come from the readers
    // built below.
    for (const auto& file : {fileA, fileB}) fs::writeAtomically(file, "x");
    const std::int64_t frames = 3'000'000;  // three comparison blocks
    PlanarAudio same(2, std::vector<float>(frames, 0.25f));
    PlanarAudio differs = same;
    differs[1][frames - 1] = 0.5f;  // one sample in the last block
    ArrayAudioSource mono(PlanarAudio{same[0]});
    ArrayAudioSource sameSource(same), differsSource(differs);
    cleaner->isolated(neverCancelled, [&](EnhancementService::Isolated& actor) {
        // A single channel has nothing to differ from, and the missing file does not matter.
        EXPECT_TRUE(actor.hasIdenticalChannels(scratch.path() / "absent.caf", mono, neverCancelled));
        EXPECT_TRUE(actor.hasIdenticalChannels(fileA, sameSource, neverCancelled));
        EXPECT_FALSE(actor.hasIdenticalChannels(fileB, differsSource, neverCancelled));
        // Remembered for the same file version, whatever reader comes along.
        EXPECT_TRUE(actor.hasIdenticalChannels(fileA, differsSource, neverCancelled));
        // The new date makes this another version of the file, so the remembered answer no longer
        // applies and the channels are compared again, down to the last of 3,000,000 frames.
        storetest::setModificationTime(fileA, std::chrono::system_clock::now() + std::chrono::seconds(5));
        EXPECT_FALSE(actor.hasIdenticalChannels(fileA, differsSource, neverCancelled));
    });
}

}  // namespace
}  // namespace bc
