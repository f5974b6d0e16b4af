/*
 * Checks how the Opus codec's delay is measured: a known burst is compared with a shifted copy,
 * and the shift comes back as a lag in samples. The tests first pin down the burst itself, then
 * measure shifts in memory, then go through audio files and the real codec. Last comes the gate
 * that runs the self-test once and gives its result to each caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "OpusTestSupport.h"
#include "containers/OpusContainer/CodecTimingSelfTest.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {
namespace {

using test::failsWith;

// A positive shift delays the signal and a negative one advances it; the length stays and the
// vacated end is zero. With by = 2, out[2] is signal[0]. The index is signed because i - by falls
// below zero for the first samples.
std::vector<float> shifted(const std::vector<float>& signal, int by) {
    std::vector<float> out(signal.size(), 0.0f);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const auto from = static_cast<std::int64_t>(i) - by;
        if (from >= 0 && from < static_cast<std::int64_t>(signal.size())) out[i] = signal[from];
    }
    return out;
}

// Against the burst's closed form, evaluated in double: a Hann window of 480
// points over sin 2π(2,000 t + 300,000 t²), the phase integral of the
// frequency 2,000 + 600,000 t Hz. Single precision keeps each sample within
// about 1e-5 of it (the phase reaches about 314 rad).
TEST(CodecTiming, TestSignalIsTheWindowedChirp) {
    const auto signal = OpusFile::timingTestSignal();
    ASSERT_EQ(signal.size(), 96'000u);
    double worst = 0;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        double expected = 0;
        if (i >= 48'000 && i < 48'480) {
            const double n = static_cast<double>(i - 48'000), t = n / 48'000.0;
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 479.0);
            expected = 0.5 * window * std::sin(2 * std::numbers::pi * (2'000.0 * t + 300'000.0 * t * t));
        } else {
            ASSERT_EQ(signal[i], 0.0f) << i;
        }
        worst = std::max(worst, std::abs(signal[i] - expected));
    }
    EXPECT_LT(worst, 2e-5);
    // The window's middle reaches the stated peak amplitude.
    EXPECT_NEAR(*std::max_element(signal.begin(), signal.end()), 0.5f, 0.01f);
}

TEST(CodecTiming, MeasuresShiftsOfTheBurst) {
    const auto ref = OpusFile::timingTestSignal();
    struct Case {
        int shift;
        std::optional<int> lag;
    };
    // A positive lag means the second signal comes later. 399 lies just inside the search limit of
    // 400.
    for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{3, 3}, Case{-3, -3}, Case{-150, -150}, Case{399, 399}})
        EXPECT_EQ(OpusFile::measureAlignment(ref, shifted(ref, c.shift), 400, 0.000001), c.lag) << c.shift;

    // Silence has nothing to align, so the answer is no value, which a caller can tell from a lag
    // of 0.
    const std::vector<float> silence(96'000, 0.0f);
    EXPECT_EQ(OpusFile::measureAlignment(silence, ref, 400, 0.000001), std::nullopt);
    EXPECT_EQ(OpusFile::measureAlignment(ref, std::vector<float>(95'999, 0.1f), 400, 0.000001), std::nullopt);
    EXPECT_EQ(OpusFile::measureAlignment(std::vector<float>(ref.begin(), ref.begin() + 48'800), ref, 400, 0.0),
              std::nullopt);  // not more than 2 x 400 + 48,000 samples
    // Decoded audio that is only inverted never correlates positively.
    std::vector<float> inverted = ref;
    for (float& s : inverted) s = -s;
    // At lag 0 the sum of products is negative, but another lag may still match a little, so only
    // 0 is ruled out. An empty result passes too.
    EXPECT_NE(OpusFile::measureAlignment(ref, inverted, 400, 0.000001), 0);
}

TEST(CodecTiming, FilesAndTheRealCodecPass) {
    const auto folder = fs::TemporaryFolder::create("timing-test-");
    const auto ref = OpusFile::timingTestSignal();
    const auto write = [&](const char* name, const std::vector<float>& samples) {
        media::AudioFileWriter writer(folder.path() / name, media::AudioFileType::caf, 1, 48000.0);
        writer.write(std::vector<std::vector<float>>{samples});
        // Closed before the path is returned, so that the measurement reads a complete file.
        writer.close();
        return folder.path() / name;
    };
    const auto a = write("a.caf", ref);
    const auto b = write("b.caf", shifted(ref, 2));
    EXPECT_EQ(OpusFile::measureAlignment(a, b, 400, 0.000001), 2);
    EXPECT_EQ(OpusFile::readMonoSamples(a, 10).size(), 10u);

    EXPECT_TRUE(OpusFile::codecTimingSelfTest());
    EXPECT_NO_THROW(OpusFile::requireCodecTiming());
    EXPECT_NO_THROW(OpusFile::requireCodecTiming());
}

TEST(CodecTiming, GateRunsItsTestOnceAndKeepsAFailure) {
    std::atomic<int> runs{0};
    OpusFile::CodecTimingGate gate([&] {
        ++runs;
        // Keeps the first run going long enough for the other threads to arrive while it is
        // unfinished.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            try {
                gate.require();
            } catch (const OpusFileFailure& failure) {
                // Any other OpusFileFailure is swallowed here and shows up as a count below 4.
                if (failure == OpusFileFailure::damaged("this computer's Opus codec timing self-test failed")) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 4);
    EXPECT_TRUE(failsWith([&] { gate.require(); },
                          OpusFileFailure::damaged("this computer's Opus codec timing self-test failed")));
    // Four threads and the later call share one run; a failed result is kept, not tried again.
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace bc
