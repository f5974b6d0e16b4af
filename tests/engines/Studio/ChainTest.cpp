/*
 * Checks the studio chain from its filters up to whole rendered ranges. The filter test looks at
 * tap counts, gains and symmetry, on which the resampling steps rest. The chain tests replace the
 * enhancer and the band extender with small callbacks, which also check the ranges they are asked
 * for. With a silent extender the output must equal the upsampled enhanced signal; with a silent
 * enhancer only the extender's high band may be left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "engines/BandExtension/BandExtensionFailure.h"
#include "engines/Studio/StudioChain.h"

namespace bc {
namespace {

// The two components lie near 76 Hz and 5.3 kHz at 48 kHz, low enough to survive the step down to
// 24 kHz.
std::vector<float> tone(std::int64_t n, std::int64_t from = 0) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) x[std::size_t(i)] = 0.5f * std::sin(0.01f * float(i + from)) + 0.2f * std::sin(0.7f * float(i + from));
    return x;
}

TEST(StudioFilters, HaveTheirDesignedShapes) {
    // The sum of the taps is the gain at 0 Hz. Doubling the rate by putting a zero between samples
    // halves the level, which a sum of 2 makes up for. The last filter has a gain of 1 at 0 Hz, so
    // its own taps pass low frequencies.
    const struct {
        const FIRFilter& filter;
        std::size_t taps;
        double sum;
    } table[] = {
        {Resampling::decimationFilter(), 95, 1.0},
        {Resampling::upsample2Filter(), 383, 2.0},
        {Resampling::resample16Filter(), 543, 2.0},
        {Resampling::highBandFilter(), 2047, 1.0},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.filter.taps.size(), row.taps);
        EXPECT_NEAR(std::accumulate(row.filter.taps.begin(), row.filter.taps.end(), 0.0), row.sum, 1e-5) << row.taps;
        // Taps that read the same both ways delay all frequencies equally.
        EXPECT_TRUE(std::equal(row.filter.taps.begin(), row.filter.taps.end(), row.filter.taps.rbegin()));
    }
    // Tap 47 is the middle of 95. For an ideal low-pass it is twice the cutoff over the sample
    // rate: 2 * 10800 / 48000 = 0.45.
    EXPECT_FLOAT_EQ(Resampling::decimationFilter().taps[47], 0.449999988f);
    // The decimation filter is -6 dB at 10,800 Hz (48 kHz).
    double re = 0, im = 0;
    for (int m = 0; m < 95; ++m) {
        re += Resampling::decimationFilter().taps[std::size_t(m)] * std::cos(2 * M_PI * 10800.0 / 48000.0 * m);
        im += Resampling::decimationFilter().taps[std::size_t(m)] * std::sin(2 * M_PI * 10800.0 / 48000.0 * m);
    }
    // -6 dB is about half the amplitude.
    EXPECT_NEAR(20 * std::log10(std::hypot(re, im)), -6.0, 0.5);
    const auto& bank = Resampling::upsample3Bank();
    // The three phases have slightly different gains, so a constant input does not come back quite
    // constant.
    const double sums[3] = {1.00004, 1.00068, 1.00068};
    for (int p = 0; p < 3; ++p)
        EXPECT_NEAR(std::accumulate(bank[std::size_t(p)].begin(), bank[std::size_t(p)].end(), 0.0), sums[p], 1e-5);
    EXPECT_FLOAT_EQ(bank[0][7], 0.99f);
    // A constant at 16 kHz comes back with the period-3 level of the bank's sums.
    const std::vector<float> level(300, 0.5f);
    const std::vector<float> up = Resampling::upsampleBy3(300, 330, 300, level, 0);
    // The phase follows the absolute output index: sample 301 has phase 1, so 0.5 becomes 0.50034.
    for (int i = 0; i < 30; ++i) EXPECT_NEAR(up[std::size_t(i)], 0.5 * sums[(300 + i) % 3], 1e-5);
}

TEST(StudioChain, WithoutTheHighBandItIsTheInterpolatedEnhancedSignal) {
    // Twice 24001 is 48002, one sample more than the channel has.
    const std::int64_t n48 = 48001, n24 = 24001;  // odd channel: N24 rounds up
    const std::vector<float> x = tone(n48);
    // Fails the test if a sample outside the channel is requested, so clamping at the edges is
    // left to the caller.
    const SampleReader read = [&](std::int64_t a, std::int64_t b) {
        EXPECT_GE(a, 0);
        EXPECT_LE(b, n48);
        return std::vector<float>(x.begin() + a, x.begin() + b);
    };
    int enhanceCalls = 0;
    std::vector<float> enhanced24;
    // Stands in for the enhancer and returns the plainly decimated input, so the expected output
    // can be computed directly. It also counts its calls.
    const EnhanceCallback identity = [&](std::int64_t from, std::int64_t to) {
        ++enhanceCalls;
        EXPECT_GE(from, 0);
        EXPECT_LE(to, n24);
        return Resampling::decimate(from, to, n48, read);
    };
    const BandExtension zeros = [&](std::int64_t lo, std::int64_t hi, std::int64_t g48, const std::vector<float>& input,
                                    std::int64_t start) {
        // The chain hands over every sample the blocks touching [lo, hi) read.
        EXPECT_GE(lo, 0);
        EXPECT_LE(hi, g48);
        // The input must reach 148480 samples beyond the range on both sides, cut off at the ends
        // of the domain. This domain has just 48002 samples, so here both limits amount to the
        // whole domain.
        EXPECT_LE(start, std::max<std::int64_t>(0, lo - 148480));
        EXPECT_GE(start + std::int64_t(input.size()), std::min(g48, hi + 148480));
        return std::vector<float>(std::size_t(hi - lo), 0.0f);
    };
    const std::vector<float> y24 = Resampling::decimate(0, n24, n48, read);
    const std::vector<float> expected = Resampling::upsampleBy2(0, 2 * n24, n24, y24, 0);

    const std::vector<float> whole = renderStudioRange(zeros, 0, n48, 2 * n24, n24, identity);
    ASSERT_EQ(whole.size(), std::size_t(n48));
    for (std::int64_t i = 0; i < n48; ++i) ASSERT_NEAR(whole[std::size_t(i)], expected[std::size_t(i)], 1e-6) << i;
    // Adjacent ranges, an odd split included, give the whole.
    std::vector<float> joined;
    // 12345 is odd, so this split falls between the two output samples that belong to one sample
    // at 24 kHz.
    for (auto [a, b] : {std::pair<std::int64_t, std::int64_t>{0, 12345}, {12345, 30000}, {30000, n48}}) {
        const std::vector<float> part = renderStudioRange(zeros, a, b, 2 * n24, n24, identity);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    for (std::int64_t i = 0; i < n48; ++i) ASSERT_NEAR(joined[std::size_t(i)], whole[std::size_t(i)], 1e-6) << i;
    // One call for the whole and one for each of the three parts.
    EXPECT_EQ(enhanceCalls, 4);

    // An empty range returns at once, without calling the enhancer.
    EXPECT_TRUE(renderStudioRange(zeros, 5, 5, 2 * n24, n24, identity).empty());
    EXPECT_EQ(enhanceCalls, 4);
    // The end may reach 2 * n24, but not one sample past it.
    EXPECT_THROW(renderStudioRange(zeros, 0, 2 * n24 + 1, 2 * n24, n24, identity), BandExtensionFailure);
    // A silent enhanced signal gives silence.
    const EnhanceCallback silent = [](std::int64_t from, std::int64_t to) { return std::vector<float>(std::size_t(to - from), 0.0f); };
    for (float v : renderStudioRange(zeros, 100, 900, 2 * n24, n24, silent)) EXPECT_EQ(v, 0.0f);
}

TEST(StudioChain, KeepsOnlyTheHighBandOfTheExtender) {
    // An extender returning a low tone contributes (almost) nothing; one
    // returning a 20 kHz tone passes it.
    const std::int64_t n24 = 24000;
    // With the enhanced signal silent, all that is heard comes from the extender.
    const EnhanceCallback silent = [](std::int64_t from, std::int64_t to) { return std::vector<float>(std::size_t(to - from), 0.0f); };
    for (double hz : {1000.0, 20000.0}) {
        const BandExtension tone48 = [&](std::int64_t lo, std::int64_t hi, std::int64_t, const std::vector<float>&, std::int64_t) {
            std::vector<float> out(static_cast<std::size_t>(hi - lo));
            // Uses the absolute index, so the tone stays continuous however the chain splits its
            // requests.
            for (std::int64_t i = lo; i < hi; ++i) out[std::size_t(i - lo)] = float(std::sin(2 * M_PI * hz / 48000.0 * double(i)));
            return out;
        };
        // Far enough from both ends of the domain for the 2047-tap filter to see only the tone.
        const std::vector<float> y = renderStudioRange(tone48, 10000, 12000, 2 * n24, n24, silent);
        double energy = 0;
        for (float v : y) energy += v * v;
        // A full-scale sine has an RMS of 0.707, which the 20 kHz tone must keep; the 1 kHz tone
        // must fall below 0.001.
        const double rms = std::sqrt(energy / double(y.size()));
        if (hz < 12000) EXPECT_LT(rms, 1e-3) << hz;
        else EXPECT_NEAR(rms, std::sqrt(0.5), 0.01) << hz;
    }
}

}  // namespace
}  // namespace bc
