/*
 * Checks the forward and inverse spectrum transforms by running real MLX arrays through them and
 * comparing samples. The tests turn a synthetic signal into magnitude and phase, sometimes edit
 * single frames or bins on the host, and invert the result. The edits rely on the row-major layout
 * {1, 481, frames}, where bin k of frame f sits at k * frames + f. A smaller test feeds the
 * overlap-add step frames of ones, so the sums can be counted by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <mlx/ops.h>

#include "engines/StudioNetwork/ReuseFailure.h"
#include "engines/StudioNetwork/ReuseSpectrum.h"
#include "engines/HostRuntime/ArrayTesting.h"

namespace bc::reuse {
namespace {

namespace mx = mlx::core;

std::vector<float> speechLike(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.4f * std::sin(0.013f * float(i)) * std::sin(0.0007f * float(i)) + 0.1f * std::sin(0.9f * float(i));
    return x;
}

TEST(ReuseSpectrum, RoundTripsWholePieces) {
    for (std::size_t n : {std::size_t(120000), std::size_t(481), std::size_t(1000)}) {
        const std::vector<float> x = speechLike(n);
        const auto [magnitude, phase] = reuseSpectrum(x);
        // The hop is 120 samples: 481 samples give 5 frames, 1000 give 9.
        EXPECT_EQ(magnitude.shape(), (mx::Shape{1, 481, int(n / 120 + 1)}));
        const std::vector<float> y = reuseInverse(magnitude, phase, std::int64_t(n));
        ASSERT_EQ(y.size(), n);
        // 481 keeps 480 samples and 1 filler, 1000 keeps 960 and 40, and 120000 has no filler.
        const std::size_t kept = (n / 120) * 120;  // the inverse's own length; the rest is filler
        double error = 0, energy = 0;
        for (std::size_t i = 0; i < kept; ++i) {
            error += (y[i] - x[i]) * (y[i] - x[i]);
            energy += x[i] * x[i];
        }
        EXPECT_LT(error / energy, 1e-9) << n;
        for (std::size_t i = kept; i < n; ++i) EXPECT_EQ(y[i], 1e-8f) << n;
    }
    // One sample fewer than the 481 accepted above must be refused.
    EXPECT_THROW(reuseSpectrum(std::vector<float>(480, 0.1f)), ReuseFailure);
}

TEST(ReuseSpectrum, GatesMostlySilentFramesAndPoisonsOnNaN) {
    const std::vector<float> x = speechLike(4800);
    auto [magnitude, phase] = reuseSpectrum(x);
    const int frames = magnitude.shape(2);
    // Frame 20: 241 of 481 bins at 0 (more than half): the whole frame is
    // silenced. Frame 30: 240 bins at or below 0: kept as it is.
    std::vector<float> m = testing::readBack(magnitude);
    // Both copies are taken before m is edited, so they differ from it only where set below.
    std::vector<float> silenced = m, partly = m;
    for (int k = 0; k < 481; ++k) silenced[std::size_t(k * frames + 20)] = 0.0f;
    // Bins 241 to 480 keep their magnitudes here, so matching the all-zero frame proves that the
    // inverse drops them.
    for (int k = 0; k < 241; ++k) m[std::size_t(k * frames + 20)] = 0.0f;
    // Negative magnitudes must act as zeros, while the other 241 bins still sound.
    for (int k = 0; k < 240; ++k) m[std::size_t(k * frames + 30)] = -0.5f;
    for (int k = 0; k < 240; ++k) partly[std::size_t(k * frames + 30)] = 0.0f;
    for (int k = 0; k < 481; ++k) silenced[std::size_t(k * frames + 30)] = partly[std::size_t(k * frames + 30)];
    const std::vector<float> y = reuseInverse(testing::toArray(m, {1, 481, frames}), phase, 4800);
    EXPECT_EQ(y, reuseInverse(testing::toArray(silenced, {1, 481, frames}), phase, 4800));
    const std::vector<float> plain = reuseInverse(magnitude, phase, 4800);
    // With a hop of 120, frame 20 is centred on sample 20 * 120 = 2400.
    EXPECT_GT(std::fabs(y[2400] - plain[2400]), 1e-4);  // frame 20's centre

    for (bool inPhase : {false, true}) {
        std::vector<float> values = testing::readBack(inPhase ? phase : magnitude);
        // With 41 frames, index 1234 is bin 30 of frame 4, yet this one value must turn the whole
        // output to NaN.
        values[1234] = NAN;
        const mx::array poisoned = testing::toArray(values, {1, 481, frames});
        const std::vector<float> out = inPhase ? reuseInverse(magnitude, poisoned, 4800) : reuseInverse(poisoned, phase, 4800);
        ASSERT_EQ(out.size(), 4800u);
        for (float v : out) ASSERT_TRUE(std::isnan(v));
    }
}

TEST(ReuseSpectrum, OverlapAddGathersTheCoveringFrames) {
    // Frames of ones, width 8, hop 3, 4 frames: each output counts its frames.
    const mx::array frames = mx::ones({1, 4, 8});
    // The length is 3 hops of 3 plus a width of 8, so 17. Output 6 lies in frames 0, 1 and 2 and
    // counts 3; output 8 has left frame 0 and not reached frame 3, so it counts 2.
    const std::vector<float> out = testing::readBack(overlapAdd(frames, 17, 3));
    const std::vector<float> counts = {1, 1, 1, 2, 2, 2, 3, 3, 2, 3, 3, 2, 2, 2, 1, 1, 1};
    EXPECT_EQ(out, counts);
}

}  // namespace
}  // namespace bc::reuse
