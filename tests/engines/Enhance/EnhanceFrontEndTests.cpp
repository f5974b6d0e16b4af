// The front end against scipy and kaldi-native-fbank, its geometry, and the
// per-channel analysis.

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "OracleSupport.h"
#include "engines/Enhance/EnhanceFailure.h"
#include "engines/Enhance/EnhanceFrontEnd.h"

namespace bc {
namespace {

// A fixed seed gives the same samples on every run, so a failure can be repeated and the oracle
// sees exactly what the code under test sees.
std::vector<float> noise(std::size_t count, unsigned seed, float scale = 0.3f) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> values(count);
    for (float& value : values) value = normal(random);
    return values;
}

// A chirp over the band with noise beneath it, so that every band stays well
// above the float transform's rounding floor (which differs between any two
// transforms).
std::vector<float> chirpWithNoise(std::size_t count, double rate, unsigned seed) {
    std::vector<float> values = noise(count, seed, 0.05f);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double seconds = static_cast<double>(count) / rate;
        // The phase is the integral of a frequency that rises linearly, hence the 2 in the
        // divisor. Its slope is 100 Hz at t = 0 and 100 + 6900 = 7000 Hz at t = seconds.
        const double phase = 2.0 * std::numbers::pi * (100.0 * t + (7000.0 - 100.0) * t * t / (2.0 * seconds));
        values[i] += static_cast<float>(0.5 * std::sin(phase));
    }
    return values;
}

// The reader keeps a reference to the samples, so the vector must outlive it. Ranges are half open
// and unchecked: callers must stay within 0 <= from <= to <= size. A counter, when given, goes up
// by one per call.
SampleReader readerOf(const std::vector<float>& samples, int* reads = nullptr) {
    return [&samples, reads](std::int64_t from, std::int64_t to) {
        if (reads) ++*reads;
        return std::vector<float>(samples.begin() + from, samples.begin() + to);
    };
}

// Sums the taps against one complex exponential at a 48 kHz sample rate, which gives the filter's
// gain at that single frequency. A gain of 1 is 0 dB and a gain of 0.5 is -6.02 dB.
double responseDB(const std::vector<float>& taps, double hertz) {
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < taps.size(); ++n)
        sum += static_cast<double>(taps[n]) * std::polar(1.0, -2.0 * std::numbers::pi * hertz / 48000.0 * n);
    return 20.0 * std::log10(std::abs(sum));
}

TEST(EnhanceFrontEnd, TapsMatchScipysKaiserDesignAndMeetTheResponse) {
    const std::vector<double> reference = testing::frontEndOracle("taps");
    const std::vector<double> taps = enhanceDecimationTaps();
    ASSERT_EQ(taps.size(), reference.size());
    for (std::size_t n = 0; n < taps.size(); ++n) EXPECT_NEAR(taps[n], reference[n], 1e-9) << n;

    EnhanceFrontEnd frontEnd;
    const std::vector<float>& floats = frontEnd.taps();
    // The taps mirror around index 192, which gives the filter linear phase. The halves must agree
    // to the last bit, hence EXPECT_EQ on floats.
    ASSERT_EQ(floats.size(), 385u);
    for (std::size_t n = 0; n < 385; ++n) EXPECT_EQ(floats[n], floats[384 - n]);
    // 7600 Hz is midway between the end of the pass band at 7200 and the start of the stop band at
    // 8000, where half the amplitude remains. 8000 Hz is the highest frequency a 16 kHz signal can
    // carry, and anything left above it would fold back into the band.
    EXPECT_NEAR(responseDB(floats, 7600), -6.02, 0.05);
    for (double f = 0; f <= 7200; f += 50) EXPECT_LT(std::fabs(responseDB(floats, f)), 0.001) << f;
    for (double f = 8000; f <= 24000; f += 25) EXPECT_LE(responseDB(floats, f), -98.0) << f;
}

TEST(EnhanceFrontEnd, DecimationAndHighPassMatchScipy) {
    const std::vector<float> x = noise(30'001, 1);
    const std::vector<double> decimated = testing::frontEndOracle("decimate", x);
    EnhanceFrontEnd frontEnd;
    // Rounds up, because outputs sit on inputs 0, 3, 6 and so on: 30,001 samples end with an
    // output on input 30,000, which makes 10,001.
    const std::int64_t len16 = (30'001 + 2) / 3;
    int reads = 0;
    const std::vector<float> full = decimate16k(0, len16, 30'001, readerOf(x, &reads), frontEnd.taps());
    ASSERT_EQ(full.size(), decimated.size());
    EXPECT_EQ(reads, 1);
    for (std::size_t i = 0; i < full.size(); ++i) ASSERT_NEAR(full[i], decimated[i], 1e-6) << i;
    // A range in the middle reads only what its taps reach.
    const std::vector<float> part = decimate16k(3000, 3100, 30'001, readerOf(x), frontEnd.taps());
    for (std::size_t i = 0; i < part.size(); ++i) EXPECT_NEAR(part[i], decimated[3000 + i], 1e-6);
    // Beyond the channel's end the taps see zeros.
    const std::vector<float> tail = decimate16k(len16 - 5, len16 + 70, 30'001, readerOf(x), frontEnd.taps());
    EXPECT_NEAR(tail[0], decimated[len16 - 5], 1e-6);
    EXPECT_EQ(tail.back(), 0.0f);

    const std::vector<double> highPassed = testing::frontEndOracle("highpass", x);
    const std::vector<float> ours = enhanceHighPass(x);
    for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], highPassed[i], 1e-6) << i;
}

TEST(EnhanceFrontEnd, ShortReadsAreInvalidInput) {
    EnhanceFrontEnd frontEnd;
    const std::vector<float> x = noise(1000, 2);
    // Returns one sample fewer than asked for, which must count as a failed read and not be
    // padded. The range has to hold at least one sample, since the end is moved back by one.
    const SampleReader shortReader = [&](std::int64_t from, std::int64_t to) {
        return std::vector<float>(x.begin() + from, x.begin() + to - 1);
    };
    EXPECT_THROW(decimate16k(0, 100, 1000, shortReader, frontEnd.taps()), EnhanceFailure);
    EXPECT_THROW(enhanceAnalysis(1000, shortReader, neverCancelled, frontEnd), EnhanceFailure);
    std::vector<float> withNaN = x;
    // Comparisons with NaN are false, so a peak search built on them can pass over this sample.
    // The analysis has to refuse it explicitly.
    withNaN[500] = std::nanf("");
    try {
        enhanceAnalysis(1000, readerOf(withNaN), neverCancelled, frontEnd);
        ADD_FAILURE() << "a NaN sample was accepted";
    } catch (const EnhanceFailure& failure) {
        EXPECT_EQ(failure.kind(), EnhanceFailure::Kind::invalidInput);
    }
    EXPECT_THROW(enhanceAnalysis(0, readerOf(x), neverCancelled, frontEnd), EnhanceFailure);
}

TEST(EnhanceFrontEnd, LogMelFramesMatchKaldiNativeFbankOnAChirp) {
    const std::vector<float> samples = chirpWithNoise(16'000, 16000.0, 3);
    const std::vector<double> reference = testing::frontEndOracle("fbank", samples);
    EnhanceFrontEnd frontEnd;
    const std::vector<float> ours = frontEnd.logMelFrames(samples);
    ASSERT_EQ(ours.size(), reference.size());
    // A frame is 400 samples and the next starts 160 later, with no padding here: 15,600 / 160
    // rounds down to 97, plus one makes 98 frames of 80 bands.
    EXPECT_EQ(ours.size(), static_cast<std::size_t>((16'000 - 400) / 160 + 1) * 80);
    for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], reference[i], 1e-3) << i;

    // One sample short of a frame yields no frame at all. With 400 zeros there is one frame
    // without energy, and the floor of 2^-23 under the logarithm turns what would be minus
    // infinity into about -15.94.
    EXPECT_TRUE(frontEnd.logMelFrames(std::vector<float>(399, 0.1f)).empty());
    const std::vector<float> silent = frontEnd.logMelFrames(std::vector<float>(400, 0.0f));
    for (const float value : silent) EXPECT_FLOAT_EQ(value, std::log(1.1920929e-07f));
}

TEST(EnhanceFrontEnd, AnalysisMatchesTheReferencePipeline) {
    // Two peak blocks of 1,440,000 samples, two statistic blocks of 3,000 frames.
    const std::vector<float> x = chirpWithNoise(1'500'000, 48000.0, 4);
    const std::vector<double> reference = testing::frontEndOracle("analysis", x);
    EnhanceFrontEnd frontEnd;
    // Counts the calls of the cancellation check, which comes once per block in both passes.
    int checks = 0;
    const EnhanceAnalysis analysis =
        enhanceAnalysis(static_cast<std::int64_t>(x.size()), readerOf(x), [&] { ++checks; }, frontEnd);
    // The reference is one flat list: the gain, the frame count, 80 means from index 2 and 80
    // inverse deviations from index 82. Gain and inverse deviations are compared relative to their
    // own size.
    EXPECT_NEAR(analysis.gain, reference[0], 1e-6 * reference[0]);
    EXPECT_EQ(analysis.fbankFrames, static_cast<std::int64_t>(reference[1]));
    EXPECT_EQ(checks, 2 + 2);  // 3,225 frames
    for (int j = 0; j < 80; ++j) {
        EXPECT_NEAR(analysis.mean[j], reference[2 + j], 2e-3) << j;
        EXPECT_NEAR(analysis.invStd[j], reference[82 + j], 1e-3 * reference[82 + j]) << j;
    }
}

TEST(EnhanceFrontEnd, GeometryOfFramesAndTokens) {
    const struct {
        std::int64_t frames48, fbankFrames, tokens;
    } cases[] = {{48'000, 200, 100}, {16'557, 134, 67}, {16'558, 135, 68}, {1, 100, 50}, {3, 100, 50}};
    // The second and third cases straddle a frame boundary: 16,557 samples make 5,519 at 16 kHz
    // and 16,558 make 5,520, which completes one more frame. One and three samples both make a
    // single 16 kHz sample, so they agree.
    for (const auto& c : cases) {
        EXPECT_EQ(enhanceFbankFrames(c.frames48), c.fbankFrames) << c.frames48;
        EXPECT_EQ((enhanceFbankFrames(c.frames48) + 1) / 2, c.tokens) << c.frames48;
    }
    // An odd frame count leaves the last token's second frame empty.
    const std::vector<float> x = noise(16'558, 5);
    EnhanceFrontEnd frontEnd;
    const EnhanceAnalysis analysis = enhanceAnalysis(16'558, readerOf(x), neverCancelled, frontEnd);
    // Token 67 covers frames 134 and 135, but the 135 frames end at number 134. Only its first 80
    // values carry data.
    const std::vector<float> last = enhanceFeatures(67, 68, analysis, readerOf(x), frontEnd);
    ASSERT_EQ(last.size(), 160u);
    for (int j = 80; j < 160; ++j) EXPECT_EQ(last[j], 0.0f);
    bool any = false;
    for (int j = 0; j < 80; ++j) any = any || last[j] != 0.0f;
    EXPECT_TRUE(any);
    // Tokens wholly past the frames are zeros; a one-sample channel works.
    const std::vector<float> past = enhanceFeatures(68, 70, analysis, readerOf(x), frontEnd);
    for (const float value : past) EXPECT_EQ(value, 0.0f);
    const std::vector<float> one{0.25f};
    const EnhanceAnalysis tiny = enhanceAnalysis(1, readerOf(one), neverCancelled, frontEnd);
    // The gain brings the peak to 0.9: 0.25 * 3.6.
    EXPECT_FLOAT_EQ(tiny.gain, 3.6f);
    EXPECT_EQ(enhanceFeatures(0, tiny.tokens(), tiny, readerOf(one), frontEnd).size(), 50u * 160u);
}

TEST(EnhanceFrontEnd, FeaturesOfRangesEqualTheFullPass) {
    const std::vector<float> x = chirpWithNoise(400'000, 48000.0, 6);
    EnhanceFrontEnd frontEnd;
    const EnhanceAnalysis analysis = enhanceAnalysis(400'000, readerOf(x), neverCancelled, frontEnd);
    const std::int64_t tokens = analysis.tokens();
    const std::vector<float> full = enhanceFeatures(0, tokens, analysis, readerOf(x), frontEnd);
    // All ranges share one analysis, so a difference can only come from how a range gathers the
    // samples around its edges. The last range runs two tokens past the end.
    for (const auto& [first, last] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {1, 2}, {37, 300}, {150, 450},
                                     {tokens - 3, tokens}, {tokens - 1, tokens + 2}}) {
        const std::vector<float> part = enhanceFeatures(first, last, analysis, readerOf(x), frontEnd);
        ASSERT_EQ(part.size(), static_cast<std::size_t>(last - first) * 160);
        // The full pass has no rows past the last token, so the comparison stops there although
        // the part is longer.
        for (std::int64_t t = first; t < std::min(last, tokens); ++t)
            for (int j = 0; j < 160; ++j)
                ASSERT_NEAR(part[(t - first) * 160 + j], full[t * 160 + j], 1e-5) << t << " " << j;
    }
}

TEST(EnhanceFrontEnd, SilentAndSubnormalChannelsHaveNoGain) {
    EnhanceFrontEnd frontEnd;
    // Both nonzero levels lie below the smallest normal float, about 1.2e-38. Scaling 1e-40 up to
    // 0.9 would need a gain of 9e39, which overflows a float to infinity.
    for (const float level : {0.0f, 1e-40f, -1e-42f}) {
        std::vector<float> x(20'000, 0.0f);
        x[777] = level;
        const EnhanceAnalysis analysis = enhanceAnalysis(20'000, readerOf(x), neverCancelled, frontEnd);
        EXPECT_EQ(analysis.gain, 0.0f) << level;
        for (int j = 0; j < 80; ++j) {
            EXPECT_FLOAT_EQ(analysis.mean[j], std::log(1.1920929e-07f));
            // All frames are alike, so their deviation is zero and a plain reciprocal would be
            // infinite. Multiplied by the zero distance from the mean, that would turn the
            // features into NaN.
            EXPECT_TRUE(std::isfinite(analysis.invStd[j]));
        }
        for (const float value : enhanceFeatures(0, 5, analysis, readerOf(x), frontEnd)) EXPECT_EQ(value, 0.0f);
    }
}

}  // namespace
}  // namespace bc
