/*
 * Drives a PreviewMixer through an OfflineOutput, so a test decides how many frames are rendered
 * and can compare the captured samples exactly. The usual path is to take a run number from
 * newRun(), start that run at a frame and a host time, push groups carrying its number, pump
 * frames, then look at the captured audio, heard() and what collect() hands back. Where samples
 * encode their frame number, a skipped or shifted frame shows up as a wrong value. The last test
 * renders from a thread of its own instead.
 */
#include "platform/audio/OfflineOutput.h"
#include "platform/audio/PreviewMixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace bc::audio {
namespace {

// A mono group whose slot s holds value(s, frame) for each frame of [start, start + frames).
template <class F>
std::unique_ptr<BlockGroup> group(std::uint64_t run, std::int64_t start, std::int64_t frames, std::uint32_t slots,
                                  F value, bool last = false) {
    auto made = std::make_unique<BlockGroup>();
    made->run = run;
    made->start = start;
    made->frames = frames;
    made->last = last;
    made->channels = 1;
    made->loaded = slots;
    for (int s = 0; s < kMixerSlots; ++s) {
        if (!made->has(s)) continue;
        auto& samples = made->samples[std::size_t(s)][0];
        for (std::int64_t i = 0; i < frames; ++i) samples.push_back(value(s, start + i));
    }
    return made;
}

// `output` is given the mixer at construction and pumped later, so it is declared second: it is
// then built after `mixer` and destroyed before it.
struct Rig {
    PreviewMixer mixer;
    OfflineOutput output;
    Rig() { output.start(mixer); }

    // Takes the output's present as the host time, so the next frame pumped is `startFrame`, with
    // no silence before it. Push a group before pumping, or the run has nothing to play.
    std::uint64_t startAtNextFrame(std::int64_t startFrame) {
        const std::uint64_t run = mixer.newRun();
        EXPECT_TRUE(mixer.startRun(run, startFrame, output.now()));
        return run;
    }
    void push(std::unique_ptr<BlockGroup> made) { EXPECT_TRUE(mixer.push(made)); }
    // Left channel of the captured stream.
    std::vector<float> left() const {
        std::vector<float> result;
        for (std::size_t i = 0; i < output.captured().size(); i += 2) result.push_back(output.captured()[i]);
        return result;
    }
    std::vector<ReturnedGroup> collect() {
        std::vector<ReturnedGroup> all;
        mixer.collect([&](ReturnedGroup&& item) { all.push_back(std::move(item)); });
        return all;
    }
};

TEST(PreviewMixer, OppositeSlotsCancelExactlyAndGainsSwitchAtCallBoundaries) {
    Rig rig;
    rig.mixer.setGain(0, 1.0f);
    rig.mixer.setGain(1, 1.0f);
    const auto run = rig.startAtNextFrame(1000);
    // Slot 1 is the negative of slot 0, so equal gains sum to exactly 0. Frame numbers this small
    // are exact in a float, so no tolerance is needed.
    rig.push(group(run, 1000, 4000, 0b011, [](int s, std::int64_t f) { return s == 0 ? float(f) : -float(f); }));
    rig.output.pumpInCalls(1000, 441);
    for (float sample : rig.output.captured()) ASSERT_EQ(sample, 0.0f);

    rig.output.clearCaptured();
    // Frames 1000 to 1999 have been played, so the next is 2000. With slot 1 muted, slot 0 is
    // heard alone, and its new gain applies from index 500: 2499 is followed by 2 * 2500 = 5000.
    rig.mixer.setGain(1, 0.0f);
    rig.output.pump(500);
    rig.mixer.setGain(0, 2.0f);
    rig.output.pump(500);
    const auto left = rig.left();
    for (int i = 0; i < 500; ++i) ASSERT_EQ(left[std::size_t(i)], float(2000 + i)) << i;
    for (int i = 500; i < 1000; ++i) ASSERT_EQ(left[std::size_t(i)], 2.0f * float(2000 + i)) << i;
    // Mono feeds both channels.
    EXPECT_EQ(rig.output.captured()[1], rig.output.captured()[0]);
}

TEST(PreviewMixer, StartsAtItsHostTimeAndAnUnderrunHoldsTheClock) {
    Rig rig;
    rig.mixer.setGain(0, 1.0f);
    const std::uint64_t run = rig.mixer.newRun();
    // 40 ms after the clock's present: 1,920 frames of silence first.
    const std::uint64_t startHost = rig.output.now() + 40'000'000;
    ASSERT_TRUE(rig.mixer.startRun(run, 0, startHost));
    rig.push(group(run, 0, 3000, 0b1, [](int, std::int64_t f) { return float(f + 1); }));
    // Of these 6,000 frames, 1,920 are silence before the start and 3,000 come from the group. The
    // other 1,080 are silence because the group was not marked last; that gap spans several calls
    // but counts as one underrun.
    rig.output.pumpInCalls(6000, 512);
    auto left = rig.left();
    for (int i = 0; i < 1920; ++i) ASSERT_EQ(left[std::size_t(i)], 0.0f) << i;
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(left[std::size_t(1920 + i)], float(i + 1)) << i;
    for (std::size_t i = 4920; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << i;
    EXPECT_EQ(rig.mixer.underruns(), 1u);
    // Held at the first frame not yet played.
    EXPECT_EQ(rig.mixer.heard(rig.output.now())->frame, 3000);

    // The late group resumes the recording where it stopped.
    rig.push(group(run, 3000, 100, 0b1, [](int, std::int64_t f) { return float(f + 1); }, true));
    rig.output.clearCaptured();
    rig.output.pump(200);
    left = rig.left();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(left[std::size_t(i)], float(3001 + i)) << i;
    EXPECT_EQ(rig.mixer.heard(rig.output.now())->frame, 3100);
}

TEST(PreviewMixer, HeardPositionTrailsByTheLatencyAndGroupsComeBackOnce) {
    Rig rig;
    rig.output.setLatencyFrames(4800);
    const auto run = rig.startAtNextFrame(48000);
    rig.push(group(run, 48000, 1000, 0b1, [](int, std::int64_t) { return 0.5f; }));
    rig.push(group(run, 49000, 1000, 0b1, [](int, std::int64_t) { return 0.5f; }, true));
    rig.output.pump(1500);
    // Rendered 1,500 frames, none heard yet: still at the start, never before it.
    EXPECT_EQ(rig.mixer.heard(rig.output.now())->frame, 48000);
    // The first group is fully rendered and comes back; the second is half played and stays.
    // `heardBy` adds the latency to the group's end, as its last frame is not heard until then.
    auto back = rig.collect();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].played);
    EXPECT_EQ(back[0].heardBy, 1000u + 4800u);
    rig.output.pump(5000);
    EXPECT_EQ(rig.mixer.heard(rig.output.now())->frame, 48000 + 6500 - 4800);
    back = rig.collect();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].group->last);
    // 11,500 frames rendered less 4,800 of latency would be 6,700, but the run has only 2,000, so
    // the position stops at its end.
    rig.output.pump(5000);
    EXPECT_EQ(rig.mixer.heard(rig.output.now())->frame, 50000);
}

TEST(PreviewMixer, HaltAndNewerRunsDropQueuedGroupsAndNonFiniteGainsPlayAsZero) {
    Rig rig;
    rig.mixer.setGain(0, std::numeric_limits<float>::quiet_NaN());
    rig.mixer.setGain(1, 1.0f);
    const auto first = rig.startAtNextFrame(0);
    for (int k = 0; k < 3; ++k) {
        rig.push(group(first, k * 100, 100, 0b11, [](int s, std::int64_t) { return s == 0 ? 1.0f : 0.25f; }));
    }
    rig.output.pump(50);
    // A NaN gain that reached the sum would make the sample NaN; 0.25 means slot 1 alone is heard.
    EXPECT_EQ(rig.left()[10], 0.25f);
    rig.mixer.halt();
    rig.output.pump(50);
    EXPECT_EQ(rig.left()[60], 0.0f);
    auto back = rig.collect();
    ASSERT_EQ(back.size(), 3u);
    // Even the first group, half rendered before the halt, counts as not played.
    for (const auto& item : back) EXPECT_FALSE(item.played);

    // A group of an older run pushed after a newer run started is dropped too.
    const auto second = rig.startAtNextFrame(0);
    rig.push(group(first, 300, 100, 0b1, [](int, std::int64_t) { return 1.0f; }));
    rig.push(group(second, 0, 100, 0b10, [](int, std::int64_t) { return 0.5f; }));
    rig.output.clearCaptured();
    rig.output.pump(10);
    // The stale group was pushed first, yet the new run sounds from its first frame, so dropping
    // takes up no output time.
    EXPECT_EQ(rig.left()[0], 0.5f);
    EXPECT_EQ(rig.left()[9], 0.5f);
    back = rig.collect();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].group->run, first);
}

// The producer, a gain switcher and the render thread at once: every group
// comes back exactly once and nothing races (run under ThreadSanitizer too).
TEST(PreviewMixer, ProducerSwitcherAndRenderThreadRunSideBySide) {
    PreviewMixer mixer;
    std::atomic<bool> done{false};
    std::thread render([&] {
        std::vector<float> out(2 * 256);
        std::uint64_t host = OfflineOutput::kClockOrigin;
        while (!done.load()) {
            mixer.render(out.data(), 256, RenderTime{host, 128});
            host += 256u * 1'000'000'000u / 48000u;
            (void)mixer.heard(host);
        }
    });
    std::thread switcher([&] {
        for (int i = 0; !done.load(); ++i) mixer.setGain(i % kMixerSlots, float(i % 3) * 0.5f);
    });
    int pushed = 0, returned = 0;
    for (int runIndex = 0; runIndex < 200; ++runIndex) {
        const auto run = mixer.newRun();
        while (!mixer.startRun(run, 0, 0)) std::this_thread::yield();
        for (int k = 0; k < 3; ++k) {
            auto made = group(run, k * 64, 64, 0b1111111, [](int, std::int64_t) { return 0.1f; }, k == 2);
            // The retry passes the same pointer, so a refused push has to leave the group in
            // `made`.
            while (!mixer.push(made)) {
                mixer.collect([&](ReturnedGroup&&) { ++returned; });
                std::this_thread::yield();
            }
            ++pushed;
        }
        if (runIndex % 3 == 0) mixer.halt();
        mixer.collect([&](ReturnedGroup&&) { ++returned; });
    }
    // Halting brings back groups that are still queued, so the count can reach `pushed`; a lost
    // group would keep this loop going. `done` is set only afterwards, which keeps the render
    // thread running through the drain.
    while (returned < pushed) {
        mixer.halt();
        mixer.collect([&](ReturnedGroup&&) { ++returned; });
        std::this_thread::yield();
    }
    done = true;
    render.join();
    switcher.join();
    EXPECT_EQ(returned, pushed);
}

}  // namespace
}  // namespace bc::audio
