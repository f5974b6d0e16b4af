/*
 * Drives the playback driver through whole sessions and compares its output with values worked out
 * by hand. Sources are ramps whose sample value is the frame number, so each captured sample tells
 * which frame was played and at what gain. Most tests load recordings into a rig, set volumes,
 * start a run, pump the output by hand and then read captured samples, logged reads, position and
 * callback counts. Time moves only when frames are pumped, which lets the tests name exact output
 * frames. The last test gives this up and renders on a thread of its own.
 */
#include "BrindlecoveDirect/Playback/PlaybackFailure.h"
#include "PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bc::testing {
namespace {

using Fault = ScriptedSource::Fault;
using Code = playback::PreviewAudioFailure::Code;

constexpr int kStudio = 0;  // studio plain
constexpr int kFast = 4;  // fast plain

// Counts how often a run reports its end or its failure. The callbacks hold `this`, not a copy, so
// the counts land in the object the test reads. They are atomic because a callback may come from
// another thread, as in the test with a watcher thread.
struct Counters {
    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    std::function<void()> onCompleted() {
        return [this] { ++completed; };
    }
    std::function<void()> onFailed() {
        return [this] { ++failed; };
    }
};

// Catches only PreviewAudioFailure; any other exception leaves the helper and fails the test in
// GoogleTest. A missing failure is recorded without ending the test, so later steps still run.
void expectCode(const std::function<void()>& action, Code code) {
    try {
        action();
        ADD_FAILURE() << "no failure";
    } catch (const playback::PreviewAudioFailure& failure) {
        EXPECT_EQ(failure.code(), code);
    }
}

// Exact lock-step: the original x and a studio rendition -x cancel to 0 in
// every sample; switching to a fast rendition 2x at a pump boundary gives
// exactly x, then 2x; a seek fades in from its start frame.
TEST(PlaybackAudioDriver, RenditionsStayInLockStepAndSwitchExactlyAtCallBoundaries) {
    OfflineRig rig;
    const std::int64_t frames = 200'000;
    // Every frame number here is below 2^24, so floats hold x, -x and 2x without rounding and the
    // sums can be compared with ==.
    auto original = ramp(frames, 1.0f);
    runTask(rig.driver.load(original, {{kStudio, ramp(frames, -1.0f)}}, [] {}));
    runTask(rig.driver.add(kFast, ramp(frames, 2.0f)));
    rig.driver.setVolumes(1.0f, {{kStudio, 1.0f}});
    Counters counters;
    // 0.7 s at 48,000 frames a second is frame 33,600, the startFrame used below.
    const auto timing = runTask(rig.driver.play(0.7, counters.onCompleted(), counters.onFailed()));
    EXPECT_FALSE(timing.silent);
    rig.pump(441 * 300, 441);
    // Zeros could also come from an output that plays nothing. The ramp checked next, which goes
    // on from the same run, rules that out.
    for (float sample : rig.output->captured()) ASSERT_EQ(sample, 0.0f);

    // Original alone, then the fast rendition alone, switched between two calls.
    rig.driver.setVolumes(1.0f, {});
    rig.output->clearCaptured();
    // Taken right after clearing, so it is the output frame of left[0]. With 132,300 frames pumped
    // and a start at output frame 1,920, left[0] should be frame 33,600 + 132,300 - 1,920 =
    // 163,980.
    const std::int64_t firstOut = std::int64_t(rig.output->framesPumped());
    const std::int64_t startOut = rig.frameOf(timing.host);
    const std::int64_t startFrame = 33'600;
    rig.pump(4410, 441);
    // Nothing is pumped between the two halves except through these calls, so the new volumes must
    // apply from sample 4,410 on, with no ramp between the old and new gain.
    rig.driver.setVolumes(0.0f, {{kFast, 1.0f}});
    rig.pump(4410, 441);
    auto left = rig.left();
    for (std::size_t i = 0; i < left.size(); ++i) {
        const std::int64_t frame = startFrame + (firstOut + std::int64_t(i) - startOut);
        const float x = float(frame);
        // No fade factor is needed: the frames checked lie well past the fade-in and end near
        // 172,800, far from the fade-out at 200,000.
        ASSERT_EQ(left[i], i < 4410 ? x : 2.0f * x) << i;
    }

    // A seek is a new run: silence until its start, then a fade-in from frame 120,000.
    const auto seek = runTask(rig.driver.play(2.5, counters.onCompleted(), counters.onFailed()));
    rig.output->clearCaptured();
    const std::int64_t base = std::int64_t(rig.output->framesPumped());
    rig.pump(4800, 512);
    left = rig.left();
    // frameOf counts from the start of the stream, while the capture was just cleared, so base
    // turns the start into an index into left.
    const std::int64_t seekOut = rig.frameOf(seek.host) - base;
    EXPECT_EQ(seekOut, 1920);  // 40 ms after play computed it
    for (std::int64_t i = 0; i < std::int64_t(left.size()); ++i) {
        const std::int64_t frame = 120'000 + (i - seekOut);
        // The fast rendition is still the only one with volume, hence 2x. Frame 120,000 has gain 0
        // and frame 120,240 is the first at full gain. Scaling comes before the gain so that
        // rounding matches an exact comparison.
        const float expected = i < seekOut ? 0.0f : (2.0f * float(frame)) * fadeGain(frame, 120'000, frames);
        ASSERT_EQ(left[std::size_t(i)], expected) << i;
    }
    // Starting a new run over an old one must not count as the old one completing.
    EXPECT_EQ(counters.completed, 0);
    EXPECT_EQ(counters.failed, 0);
}

// One run and the reads it should cause. Blocks are half-open frame ranges, and the first block's
// start is also the frame at which the run begins.
struct BlockCase {
    const char* name;
    std::int64_t frames;
    double start;
    std::vector<std::pair<std::int64_t, std::int64_t>> blocks;
};

// The blocks read, their fades, and completion once the last frame has been
// heard through 0.1 s of output latency.
TEST(PlaybackAudioDriver, ReadsTheRecordingInSecondBlocksFadesItsEdgesAndCompletesWhenHeard) {
    // The cases cover a short last block, a last block that is exactly full and must not be
    // followed by an empty read, and a start past the end, which is pulled back to frame 129,999.
    // The 5 and 479 frame recordings are under 480 frames, so their fades shrink to half the
    // length: 2 and 239 frames.
    const std::vector<BlockCase> cases = {
        {"100,000 from 0", 100'000, 0.0, {{0, 48'000}, {48'000, 96'000}, {96'000, 100'000}}},
        {"130,000 from 120,000", 130'000, 2.5, {{120'000, 130'000}}},
        {"the last frame", 130'000, 99.0, {{129'999, 130'000}}},
        {"three whole seconds", 144'000, 0.0, {{0, 48'000}, {48'000, 96'000}, {96'000, 144'000}}},
        {"5 frames", 5, 0.0, {{0, 5}}},
        {"479 frames", 479, 0.0, {{0, 479}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineRig rig;
        // With two channels a sample is frame + channel, so swapped or doubled channels would show
        // as an error of 1.
        auto original = ramp(c.frames, 1.0f, 2);
        auto studio = ramp(c.frames, 0.5f, 2);
        runTask(rig.driver.load(original, {{kStudio, studio}}, [] {}));
        // 4,800 frames at 48,000 a second are the 0.1 s that play reports below. It is set before
        // play, which returns the latency with its timing.
        rig.output->setLatencyFrames(4800);
        rig.driver.setVolumes(1.0f, {{kStudio, 1.0f}});
        Counters counters;
        const auto timing = runTask(rig.driver.play(c.start, counters.onCompleted(), counters.onFailed()));
        EXPECT_DOUBLE_EQ(timing.latency, 0.1);
        const std::int64_t startOut = rig.frameOf(timing.host);
        const std::int64_t runStart = c.blocks.front().first;
        const std::int64_t lastOut = startOut + (c.frames - runStart) - 1;  // output frame of the last sample
        // Everything rendered, and heard but for the last frame's latency.
        rig.pump(std::size_t(lastOut + 1 + 4800 - 1), 480);
        EXPECT_EQ(counters.completed, 0);
        // The count must go from 0 to 1 on this single frame, which pins completion to the exact
        // frame at which the last sample is heard.
        rig.pump(1, 1);
        EXPECT_EQ(counters.completed, 1);
        // Another second of output shows that completion isn't reported again.
        rig.pump(48'000, 4000);
        EXPECT_EQ(counters.completed, 1);
        EXPECT_EQ(counters.failed, 0);
        // Comparing the whole log checks order and repeats too: each source is read once per
        // block, and both sources in the same blocks.
        EXPECT_EQ(original->reads(), c.blocks);
        EXPECT_EQ(studio->reads(), c.blocks);

        const auto& captured = rig.output->captured();
        // The capture is interleaved stereo, so output frame `out` sits at 2 * out and 2 * out +
        // 1. The loop runs past the end of the run as well, where silence is expected.
        for (std::int64_t out = 0; out < std::int64_t(captured.size() / 2); ++out) {
            for (int channel = 0; channel < 2; ++channel) {
                const std::int64_t frame = runStart + (out - startOut);
                float expected = 0.0f;
                if (out >= startOut && frame < c.frames) {
                    const float gain = fadeGain(frame, runStart, c.frames);
                    // Float addition depends on order, so this fades each source first and then
                    // adds them, original before studio. At frame 1,000, channel 1 and full gain,
                    // that is 1,001 + 500.5 = 1,501.5.
                    float acc = 0.0f;
                    acc += 1.0f * (float(frame + channel) * gain);
                    acc += 1.0f * ((0.5f * float(frame + channel)) * gain);
                    expected = acc;
                }
                ASSERT_EQ(captured[std::size_t(2 * out + channel)], expected) << out << " " << channel;
            }
        }
    }
}

// Checks the helper that the other tests take their expected gains from, without a driver. Five
// frames give n = 2, so the gains are 0, 0.5, 1, 0.5, 0. One frame gives n = 0 and so no fade,
// which is why a run of only the last frame is heard at full level.
TEST(PlaybackAudioDriver, FadesAreExactRampsOfJOverN) {
    EXPECT_EQ(fadeGain(0, 0, 5), 0.0f);
    EXPECT_EQ(fadeGain(1, 0, 5), 0.5f);
    EXPECT_EQ(fadeGain(2, 0, 5), 1.0f);
    EXPECT_EQ(fadeGain(4, 0, 5), 0.0f);
    EXPECT_EQ(fadeGain(0, 0, 1), 1.0f);
    EXPECT_EQ(fadeGain(239, 0, 48'000 * 2), 239.0f / 240.0f);
    EXPECT_EQ(fadeGain(240, 0, 48'000 * 2), 1.0f);
}

// Calls of 1, 441 and 48,001 frames render the same stream; a read that
// comes late past the lookahead plays silence and then resumes in place.
TEST(PlaybackAudioDriver, AnyCallSizeGivesTheSameStreamAndALateReadResumesInPlace) {
    std::vector<float> reference;
    // The largest call comes first and supplies the reference. At 48,001 frames it is longer than
    // a block, so a single call has to cross from one block into the next.
    for (std::uint32_t callback : {48'001u, 441u, 1u}) {
        SCOPED_TRACE(callback);
        OfflineRig rig;
        runTask(rig.driver.load(ramp(150'000), {}, [] {}));
        rig.driver.setVolumes(1.0f, {});
        Counters counters;
        runTask(rig.driver.play(0.0, counters.onCompleted(), counters.onFailed()));
        // Heard blocks are delivered every 4,410 frames, not after each call, so the pass with
        // one-frame calls syncs 37 times instead of 160,000.
        rig.pump(160'000, callback, 4410);
        if (reference.empty()) {
            reference = rig.left();
            EXPECT_EQ(rig.driver.mixer().underruns(), 0u);
        } else {
            EXPECT_EQ(rig.left(), reference);
        }
        EXPECT_EQ(counters.completed, 1);
    }

    OfflineRig rig;
    auto original = ramp(300'000);
    runTask(rig.driver.load(original, {}, [] {}));
    rig.driver.setVolumes(1.0f, {});
    original->closeGate(144'000);  // block 3, read once block 0 has been heard
    Counters counters;
    const auto timing = runTask(rig.driver.play(0.0, counters.onCompleted(), counters.onFailed()));
    const std::int64_t startOut = rig.frameOf(timing.host);
    // Pumps the output directly, because rig.pump would sync on this thread and hang at the closed
    // gate.
    rig.output->pump(std::uint32_t(startOut + 48'000));
    // The source logs a read before it waits, so a fourth entry in reads() shows that this thread
    // has reached the gate.
    std::thread stuck([&] { rig.driver.sync(); });  // the queue now waits in block 3's read
    while (original->reads().size() < 4) std::this_thread::yield();
    // Blocks 1 and 2 play out, then a second of nothing to play.
    rig.output->pumpInCalls(96'000 + 48'000, 512);
    // The gap spans more than ninety calls of 512 frames, yet counts as one underrun.
    EXPECT_EQ(rig.driver.mixer().underruns(), 1u);
    // 144,000 played frames are 3.0 s. The gate is still closed here, so position() must answer
    // without waiting for the stuck read.
    EXPECT_NEAR(rig.driver.position()->seconds, 3.0, 1e-9);  // the clock holds at the gap
    // Must come before the join, since the thread can't finish its sync while the gate is closed.
    original->openGate();
    stuck.join();
    rig.pump(96'000, 512);
    const auto left = rig.left();
    const std::int64_t gapStart = startOut + 144'000;
    // Starts 240 frames in to pass over the fade-in; from there each sample equals its frame
    // number.
    for (std::int64_t out = startOut + 240; out < gapStart; ++out) ASSERT_EQ(left[std::size_t(out)], float(out - startOut));
    // Silence until the late block came, then the recording goes on at frame 144,000.
    std::int64_t resumed = gapStart;
    while (resumed < std::int64_t(left.size()) && left[std::size_t(resumed)] == 0.0f) ++resumed;
    ASSERT_GE(resumed, gapStart + 48'000);
    for (std::int64_t i = 0; resumed + i < std::int64_t(left.size()); ++i) {
        // The recording goes on at the frame it stopped at, with nothing skipped to make up for
        // lost time and no new fade-in.
        ASSERT_EQ(left[std::size_t(resumed + i)], float(144'000 + i)) << i;
    }
    EXPECT_EQ(counters.failed, 0);
}

// Fault cases of the driver's operations, each on a fresh rig.
TEST(PlaybackAudioDriver, RefusesWhatItCannotPlayAndKeepsWhatItHas) {
    {
        SCOPED_TRACE("play before any load, and after a clearing stop");
        OfflineRig rig;
        Counters counters;
        // Refusing a play with nothing loaded has its own code, different from the one add gives
        // in the same state further down.
        expectCode([&] { runTask(rig.driver.play(0, counters.onCompleted(), counters.onFailed())); }, Code::fileReadUnknown);
        EXPECT_FALSE(rig.driver.position());
        runTask(rig.driver.load(ramp(1000), {}, [] {}));
        runTask(rig.driver.play(0, counters.onCompleted(), counters.onFailed()));
        // stop(false) ends the run but keeps the recording, so a position remains; stop(true)
        // drops it too, so the position becomes empty and play and add are refused.
        rig.driver.stop(false);
        rig.driver.sync();
        ASSERT_TRUE(rig.driver.position());
        EXPECT_FALSE(rig.driver.position()->isPlaying);
        rig.driver.stop(true);
        rig.driver.sync();
        EXPECT_FALSE(rig.driver.position());
        expectCode([&] { runTask(rig.driver.play(0, counters.onCompleted(), counters.onFailed())); }, Code::fileReadUnknown);
        expectCode([&] { runTask(rig.driver.add(kFast, ramp(1000))); }, Code::fileReadCorruptFile);
    }
    {
        SCOPED_TRACE("a rendition one frame short, at load and while playing");
        OfflineRig rig;
        runTask(rig.driver.load(ramp(100'000, 1.0f), {}, [] {}));
        expectCode([&] { runTask(rig.driver.load(ramp(90'000), {{kStudio, ramp(89'999)}}, [] {})); },
                   Code::fileReadCorruptFile);
        // The lengths agree here and only the channel counts differ, which is enough to refuse the
        // load.
        expectCode([&] { runTask(rig.driver.load(ramp(90'000, 1.0f, 1), {{kStudio, ramp(90'000, 1.0f, 2)}}, [] {})); },
                   Code::fileReadCorruptFile);
        // The earlier recording is still the one loaded: it plays, and a mismatched add leaves it playing.
        rig.driver.setVolumes(1.0f, {});
        Counters counters;
        runTask(rig.driver.play(1.0, counters.onCompleted(), counters.onFailed()));
        rig.pump(4800);
        expectCode([&] { runTask(rig.driver.add(kFast, ramp(99'999))); }, Code::fileReadCorruptFile);
        rig.pump(48'000);
        ASSERT_TRUE(rig.driver.position());
        EXPECT_TRUE(rig.driver.position()->isPlaying);
        // 52,800 frames were pumped and the first 1,920 came before the start, so 50,880 were
        // played: 1.0 + 1.06 = 2.06 s. That is frame 98,880, still short of the end at 100,000.
        EXPECT_NEAR(rig.driver.position()->seconds, 1.0 + (4800 + 48'000 - 1920) / 48000.0, 1e-9);
        // Adding a rendition that is loaded already replaces it and stops playback.
        auto replacement = ramp(100'000, 3.0f);
        runTask(rig.driver.add(kStudio, ramp(100'000, 2.0f)));
        runTask(rig.driver.add(kStudio, replacement));
        EXPECT_FALSE(rig.driver.position()->isPlaying);
        rig.driver.setVolumes(0.0f, {{kStudio, 1.0f}});
        runTask(rig.driver.play(1.0, counters.onCompleted(), counters.onFailed()));
        rig.output->clearCaptured();
        rig.pump(4800);
        // The last of 4,800 output frames is frame 48,000 + 2,879 = 50,879, tripled to 152,637.
        // The replaced rendition would have given 101,758.
        EXPECT_EQ(rig.left().back(), 3.0f * float(48'000 + 4800 - 1920 - 1));
        EXPECT_EQ(counters.failed, 0);
    }
    {
        SCOPED_TRACE("reads in the wrong shape");
        for (Fault fault : {Fault::wrongChannels, Fault::wrongLength, Fault::throws}) {
            OfflineRig rig;
            auto studio = ramp(200'000);
            studio->setFault(fault, 0);
            runTask(rig.driver.load(ramp(200'000), {{kStudio, studio}}, [] {}));
            Counters counters;
            // Only the fact that play throws is checked, not the type.
            EXPECT_ANY_THROW(runTask(rig.driver.play(0, counters.onCompleted(), counters.onFailed())));
            rig.pump(48'000);
            EXPECT_FALSE(rig.driver.position()->isPlaying);
            EXPECT_EQ(rig.driver.position()->seconds, 0.0);
            // A run that fails before it starts is reported by the exception alone; neither
            // callback may be called as well.
            EXPECT_EQ(counters.completed + counters.failed, 0);
            for (float sample : rig.output->captured()) ASSERT_EQ(sample, 0.0f);
        }
    }
}

// A rendition that fails at block 4: blocks 0 and 1 are heard, then every
// node stops (dropping 2 and 3) and `failed` is called once.
TEST(PlaybackAudioDriver, AReadFailingWhilePlayingStopsEverythingAndReportsOnce) {
    OfflineRig rig;
    auto studio = ramp(600'000, -1.0f);
    // Block 3 is read once block 0 has been heard, so block 4, from frame 192,000, is read once
    // block 1 has been.
    studio->setFault(Fault::throws, 4 * 48'000);
    runTask(rig.driver.load(ramp(600'000), {{kStudio, studio}}, [] {}));
    // The studio rendition is given no volume, yet its failed read still stops the whole run.
    rig.driver.setVolumes(1.0f, {});
    Counters counters;
    const auto timing = runTask(rig.driver.play(0, counters.onCompleted(), counters.onFailed()));
    rig.pump(6 * 48'000);
    EXPECT_EQ(counters.failed, 1);
    EXPECT_EQ(counters.completed, 0);
    const auto left = rig.left();
    const std::int64_t startOut = rig.frameOf(timing.host);
    // The last sample of block 1 is frame 95,999, so the failed read must not cut off what was
    // already playing.
    EXPECT_EQ(left[std::size_t(startOut + 2 * 48'000 - 1)], float(2 * 48'000 - 1));
    // The stop follows within the call that found block 1 heard.
    for (std::size_t out = std::size_t(startOut + 2 * 48'000 + 512); out < left.size(); ++out) ASSERT_EQ(left[out], 0.0f);
    EXPECT_FALSE(rig.driver.position()->isPlaying);
}

// A second play before the first run has drained: only the new run goes on,
// and nothing of the old one completes or fails.
TEST(PlaybackAudioDriver, AReplayBeforeTheEndLeavesNothingOfTheOldRun) {
    OfflineRig rig;
    runTask(rig.driver.load(ramp(60'000), {}, [] {}));
    rig.driver.setVolumes(1.0f, {});
    // Each run has its own counters, so a late callback from the first can't pass for one from the
    // second.
    Counters first, second;
    runTask(rig.driver.play(0, first.onCompleted(), first.onFailed()));
    rig.pump(50'000);
    runTask(rig.driver.play(0.5, second.onCompleted(), second.onFailed()));
    // The new run needs 36,000 frames plus its lead time. 60,000 also outlasts the 11,920 or so
    // the old run had left, so it would have shown up if it were still going.
    rig.pump(60'000);
    EXPECT_EQ(first.completed + first.failed, 0);
    EXPECT_EQ(second.completed, 1);
    EXPECT_EQ(second.failed, 0);
}

// Can be created like any output but throws from start, with the kind that decides what the driver
// does next: unavailable leads to the fallback, wontStart makes play fail.
class RefusingOutput final : public audio::OfflineOutput {
public:
    explicit RefusingOutput(audio::AudioOutputFailure::Kind kind) : kind_(kind) {}
    void start(audio::RenderTarget&) override { throw audio::AudioOutputFailure(kind_, "refused"); }

private:
    audio::AudioOutputFailure::Kind kind_;
};

TEST(PlaybackAudioDriver, WithoutADevicePlaysSilentlyAndADeviceThatWontStartFailsPlay) {
    using Kind = audio::AudioOutputFailure::Kind;
    {
        SCOPED_TRACE("no device: the silent fallback plays, on the same clock");
        audio::OfflineOutput* fallback = nullptr;
        OfflineRig rig([] { return std::make_unique<RefusingOutput>(Kind::unavailable); },
                       [&]() -> std::unique_ptr<audio::AudioOutput> {
                           auto made = std::make_unique<audio::OfflineOutput>();
                           fallback = made.get();
                           return made;
                       });
        runTask(rig.driver.load(ramp(10'000), {}, [] {}));
        Counters counters;
        const auto timing = runTask(rig.driver.play(0, counters.onCompleted(), counters.onFailed()));
        EXPECT_TRUE(timing.silent);
        ASSERT_NE(fallback, nullptr);
        // The rig sets its output pointer only in its default factories. With custom ones it stays
        // null, so it must be set before rig.pump.
        rig.output = fallback;
        rig.pump(20'000);
        EXPECT_EQ(counters.completed, 1);
    }
    {
        SCOPED_TRACE("a device that opens but won't start");
        OfflineRig rig([] { return std::make_unique<RefusingOutput>(Kind::wontStart); });
        runTask(rig.driver.load(ramp(10'000), {}, [] {}));  // a load stays possible
        Counters counters;
        // The output's own exception type reaches the caller, and no silent fallback takes over
        // for this kind.
        EXPECT_THROW(runTask(rig.driver.play(0, counters.onCompleted(), counters.onFailed())), audio::AudioOutputFailure);
        EXPECT_FALSE(rig.driver.position()->isPlaying);
    }
}

TEST(PlaybackAudioDriver, AnOutputThatStopsByItselfReportsTheInterruption) {
    OfflineRig rig;
    std::atomic<int> interruptions{0};
    // The interruption callback is handed over with load, apart from the completed and failed
    // callbacks that each play brings.
    runTask(rig.driver.load(ramp(200'000), {}, [&] { ++interruptions; }));
    Counters counters;
    runTask(rig.driver.play(0, counters.onCompleted(), counters.onFailed()));
    rig.pump(10'000);
    rig.output->simulateInterruption();
    rig.driver.sync();
    EXPECT_EQ(interruptions, 1);
    EXPECT_FALSE(rig.driver.position()->isPlaying);
    // The next play starts the output again.
    runTask(rig.driver.play(1.0, counters.onCompleted(), counters.onFailed()));
    EXPECT_TRUE(rig.output->isRunning());
    // Starting again must not repeat the earlier report.
    EXPECT_EQ(interruptions, 1);
}

// Stops, plays, volume changes and the position from other threads while the
// output renders on its own: no races (run under ThreadSanitizer too).
TEST(PlaybackAudioDriver, ClientCallsAndTheRenderThreadRunSideBySide) {
    bc::playback::PlaybackAudioDriver::Options options;  // the watcher thread delivers blocks
    audio::OfflineOutput* output = nullptr;
    options.device = [&]() -> std::unique_ptr<audio::AudioOutput> {
        auto made = std::make_unique<audio::OfflineOutput>();
        output = made.get();
        return made;
    };
    bc::playback::PlaybackAudioDriver threaded(std::move(options));
    runTask(threaded.load(ramp(400'000), {{kStudio, ramp(400'000)}, {kFast, ramp(400'000)}}, [] {}));
    // Done before the render thread starts, and after load, since the pointer is null until the
    // driver has called the factory.
    output->setCapturing(false);
    std::atomic<bool> done{false};
    std::thread render([&] {
        while (!done.load()) {
            // 256 frames are about 5.3 ms of sound for a pause of 0.2 ms, so rendering can run
            // well ahead of real time and put more pressure on block delivery.
            output->pump(256);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread switcher([&] {
        for (int i = 0; !done.load(); ++i) {
            // Swaps full volume between the original and the fast rendition. After the reloads
            // below only the studio rendition is present, so this also sets a volume for one that
            // isn't loaded.
            threaded.setVolumes(float(i % 2), {{kFast, float((i + 1) % 2)}});
            (void)threaded.position();
        }
    });
    Counters counters;
    for (int i = 0; i < 40; ++i) {
        // Starts run from 0 to 7 s, all inside the 8.33 s that 400,000 frames last.
        runTask(threaded.play(double(i % 8), counters.onCompleted(), counters.onFailed()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        threaded.stop(i % 10 == 9);
        // Every tenth stop clears the recording, so it must be loaded again or the next play would
        // be refused.
        if (i % 10 == 9) runTask(threaded.load(ramp(400'000), {{kStudio, ramp(400'000)}}, [] {}));
    }
    // Both threads loop until this is set, so it has to come before the joins.
    done = true;
    render.join();
    switcher.join();
    // Completions go unchecked, because whether a run reaches its end here depends on thread
    // timing.
    EXPECT_EQ(counters.failed, 0);
}

}  // namespace
}  // namespace bc::testing
