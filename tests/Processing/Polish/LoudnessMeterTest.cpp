// The loudness meter against EBU Tech 3341/3342 signals, libebur128 and
// closed-form results of its filters and FFT.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "PolishTestSupport.h"
#include "Processing/Loudness/Biquad.h"
#include "Processing/Loudness/KWeighting.h"
#include "Processing/Loudness/LoudnessAccumulator.h"
#include "Processing/Loudness/RealFFT.h"
#include "Processing/Loudness/TruePeak.h"

namespace bc {
namespace {

using test::append;
using test::ourMeasure;
using test::sine;
using test::stereo;

// Despite its name this turns decibels into a linear amplitude: -20 gives 0.1, -23 about 0.0708.
double dB(double value) { return std::pow(10.0, value / 20.0); }

// Chains 1 kHz tones end to end, one per {peak level in dBFS, seconds} pair, so a whole programme
// of level steps is written as one list.
std::vector<float> tones(std::initializer_list<std::pair<double, double>> levelsAndSeconds) {
    std::vector<float> out;
    for (auto [level, seconds] : levelsAndSeconds) append(out, sine(1000.0, dB(level), seconds));
    return out;
}

// The meaning of expected depends on the test: integrated loudness in LUFS for Tech 3341, loudness
// range in LU for Tech 3342.
struct ToneCase {
    const char* name;
    std::vector<float> signal;
    double expected;
};

// A stereo 1 kHz sine with its peak at -23 dBFS reads -23 LUFS, because the sine's mean square is
// 3 dB lower and the second channel adds 3 dB back. In case 3 the ungated mean would be about
// -24.2, outside the tolerance; the relative gate 10 LU below it, near -34.2, drops the -36 parts
// and leaves -23. Case 5 has no part to drop: its steps average to -23.
TEST(LoudnessMeter, Tech3341IntegratedLoudness) {
    const ToneCase cases[] = {
        {"1: -23 dBFS", tones({{-23, 20}}), -23.0},
        {"2: -33 dBFS", tones({{-33, 20}}), -33.0},
        {"3: relative gate", tones({{-36, 10}, {-23, 60}, {-36, 10}}), -23.0},
        {"4: absolute gate", tones({{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}), -23.0},
        {"5: level steps", tones({{-26, 20}, {-20, 20.1}, {-26, 20}}), -23.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(ourMeasure(stereo(c.signal), false).integrated, c.expected, 0.1);
    }
}

// The range is the distance between a low and a high percentile of the short-term loudness, so two
// long steps give their level difference. In case 4 the mean is near -26.7, which puts the
// relative gate of 20 LU at about -46.7: the -50 steps drop out and -35 to -20 leaves 15.
TEST(LoudnessMeter, Tech3342LoudnessRange) {
    const ToneCase cases[] = {
        {"1", tones({{-20, 20}, {-30, 20}}), 10.0},
        {"2", tones({{-20, 20}, {-15, 20}}), 5.0},
        {"3", tones({{-40, 20}, {-20, 20}}), 20.0},
        {"4", tones({{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}), 15.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(ourMeasure(stereo(c.signal), false).range, c.expected, 1.0);
    }
}

TEST(LoudnessMeter, Tech3341TruePeak) {
    struct Case {
        const char* name;
        double frequency;
        double amplitude;
        double phase;
        double expectedDB;
    };
    // Case 16 shows why interpolation is needed: at four samples per period and 45 degrees, each
    // sample lands at 0.707 of the amplitude, so the plain sample peak reads 3 dB too low. In case
    // 19 the samples even stay just under full scale while the true peak is +3 dB.
    const Case cases[] = {
        {"15: fs/4, 0 deg", 12000.0, 0.5, 0.0, -6.0},
        {"16: fs/4, 45 deg", 12000.0, 0.5, 45.0, -6.0},
        {"17: fs/6, 60 deg", 8000.0, 0.5, 60.0, -6.0},
        {"18: fs/8, 67.5 deg", 6000.0, 0.5, 67.5, -6.0},
        {"19: fs/4, 45 deg, +3 dBTP", 12000.0, 1.41, 45.0, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The documents' sines are cosine-phased: the phase is that of the first sample.
        const auto signal = sine(c.frequency, c.amplitude, 1.0, 90.0 + c.phase);
        LoudnessAccumulator meter(2, true);
        meter.feed(stereo(signal));
        // The abrupt start and end ring in any interpolator; judge the steady part.
        const auto& peaks = meter.segmentPeak();
        // The next line skips the first and the last segment, so at least three are needed for the
        // searched span to hold anything.
        ASSERT_GT(peaks.size(), 2u);
        const double measured = 20.0 * std::log10(*std::max_element(peaks.begin() + 1, peaks.end() - 1));
        // The margins are uneven, as in Tech 3341: a meter may read up to 0.2 dB high or 0.4 dB
        // low.
        EXPECT_LE(measured, c.expectedDB + 0.2);
        EXPECT_GE(measured, c.expectedDB - 0.4);
    }
}

std::vector<std::pair<const char*, PlanarAudio>> referenceSignals() {
    std::vector<std::pair<const char*, PlanarAudio>> signals;
    signals.emplace_back("speech, mono", PlanarAudio{test::speech(20.0)});
    signals.emplace_back("speech with noise and clicks, stereo", test::noisySpeech(20.0, 2, -24.0, 1.3));
    signals.emplace_back("100 Hz tone, stereo", stereo(sine(100.0, 0.3, 10.0)));
    signals.emplace_back("9 kHz tone, mono", PlanarAudio{sine(9000.0, 0.2, 10.0, 10.0)});
    // The channels differ in level and content, so a meter that read one channel twice would
    // disagree with the reference.
    PlanarAudio noise{test::noise(0.1, 12.0, 3), test::noise(0.05, 12.0, 4)};
    // Make the noise swell so the range is not zero.
    for (auto& channel : noise)
        for (std::size_t i = 0; i < channel.size(); ++i)
            channel[i] *= static_cast<float>(0.2 + 0.8 * std::fabs(std::sin(i / 48000.0)));
    signals.emplace_back("swelling noise, stereo", std::move(noise));
    return signals;
}

TEST(LoudnessMeter, AgreesWithLibebur128) {
    for (const auto& [name, audio] : referenceSignals()) {
        SCOPED_TRACE(name);
        const auto ours = ourMeasure(audio, true, 100'000);
        const auto reference = test::ebur128Measure(audio, true);
        // Integrated loudness is fully laid down by the standard, so two correct meters must
        // nearly coincide; the two checks below need more room.
        EXPECT_NEAR(ours.integrated, reference.integrated, 0.01);
        // libebur128 steps its short-term windows and takes its percentiles differently.
        EXPECT_NEAR(ours.range, reference.range, 0.3);
        // ... and interpolates its true peak with another kernel.
        EXPECT_NEAR(ours.truePeakDB, reference.truePeakDB, 0.05);
    }
}

TEST(LoudnessMeter, ShortAndSilentInput) {
    // Fewer than 4800 frames: no segment at all.
    LoudnessAccumulator shortMeter(2, true);
    shortMeter.feed(stereo(sine(1000.0, 0.5, 4799.0 / 48000.0)));
    EXPECT_TRUE(shortMeter.segmentEnergy().empty());
    // -200 stands for no measurable loudness, and a range of 0 for no window to compare.
    EXPECT_EQ(LoudnessAccumulator::integratedLoudness(shortMeter.segmentEnergy()), -200.0);
    EXPECT_EQ(LoudnessAccumulator::loudnessRange(shortMeter.segmentEnergy()), 0.0);

    const std::vector<double> silence3(3, 0.0);
    const std::vector<double> silence4(4, 0.0);
    // Three segments are too few for a 400 ms gating block, so their plain mean of zero energy
    // gives -200. Four make one block; it fails the absolute gate, and the result is that gate's
    // level, -70.
    EXPECT_EQ(LoudnessAccumulator::integratedLoudness(silence3), -200.0);
    EXPECT_EQ(LoudnessAccumulator::integratedLoudness(silence4), -70.0);

    // One to three segments: the plain mean, no gating.
    const std::vector<double> two{1e-9, 1e-3};
    // The mean of about 5e-4 gives -33.70. The first segment alone lies near -90.7, far below the
    // absolute gate; had gating dropped it, the result would be -30.69.
    EXPECT_DOUBLE_EQ(LoudnessAccumulator::integratedLoudness(two), -0.691 + 10.0 * std::log10((1e-9 + 1e-3) / 2.0));

    // Exactly 30 segments: one window, range 0.
    std::vector<double> thirty(30);
    // Thirty segments of 100 ms fill exactly one 3 s window, so even steadily rising energies have
    // nothing to be compared with.
    for (std::size_t i = 0; i < 30; ++i) thirty[i] = 1e-3 * (1.0 + i);
    EXPECT_EQ(LoudnessAccumulator::loudnessRange(thirty), 0.0);
    // The 31st segment makes a second window. The window means are then 0.0155 and 0.0488, about 5
    // dB apart.
    thirty.push_back(1.0);
    EXPECT_GT(LoudnessAccumulator::loudnessRange(thirty), 0.0);
}

// The rank is p * (n - 1) + 0.5 rounded down. For 0.95 of five values that is 3.8 + 0.5, so index
// 4 and the value 5. The list is passed in ascending order, and an empty one throws.
TEST(LoudnessMeter, PercentileIsNearestRankWithHalvesUp) {
    const std::vector<double> five{1, 2, 3, 4, 5};
    EXPECT_EQ(LoudnessAccumulator::percentile(five, 0.1), 1.0);  // 0.4 + 0.5 rounds down
    EXPECT_EQ(LoudnessAccumulator::percentile(five, 0.95), 5.0);
    EXPECT_EQ(LoudnessAccumulator::percentile(five, 0.5), 3.0);
    EXPECT_THROW(LoudnessAccumulator::percentile({}, 0.5), std::invalid_argument);
}

// Filter state, the open segment and the interpolator's neighbouring samples must carry over from
// one feed to the next. The comparisons are exact, so even a rounding difference caused by block
// borders fails.
TEST(LoudnessMeter, BlocksSplitAnywhereGiveTheSameSegments) {
    const PlanarAudio audio = test::noisySpeech(2.0, 2, -20.0, 0.37);
    LoudnessAccumulator whole(2, true);
    whole.feed(audio);
    // The cuts fall one frame before a segment border, right on it, very early in the first
    // segment, and inside the third (12345 = 2 * 4800 + 2745).
    for (std::size_t split : {std::size_t{4799}, std::size_t{4800}, std::size_t{17}, std::size_t{12345}}) {
        SCOPED_TRACE(split);
        LoudnessAccumulator pieces(2, true);
        PlanarAudio first, second;
        for (const auto& channel : audio) {
            first.emplace_back(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(split));
            second.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(split), channel.end());
        }
        pieces.feed(first);
        pieces.feed(second);
        EXPECT_EQ(pieces.segmentEnergy(), whole.segmentEnergy());
        EXPECT_EQ(pieces.segmentPeak(), whole.segmentPeak());
        EXPECT_EQ(pieces.peakInSegment(), whole.peakInSegment());
    }
    // A loud tone in a decoder's small blocks (and a few tinier ones): a
    // block's last samples interpolated against silence once rang up to
    // 0.7 dB over the real peak at every cut.
    const auto loud = sine(997.0, 0.9, 1.03);
    LoudnessAccumulator oneBlock(1, true), decoderBlocks(1, true);
    oneBlock.feed(PlanarAudio{loud});
    for (std::size_t at = 0, k = 0; at < loud.size(); ++k) {
        // Five samples are fewer than the interpolator reaches to either side (31 / 4, so nearly
        // 8), so the context of a sample can span more than one neighbouring block.
        const std::size_t size = std::min<std::size_t>(k % 7 == 3 ? 5 : 1024, loud.size() - at);
        decoderBlocks.feed(PlanarAudio{std::vector<float>(loud.begin() + static_cast<std::ptrdiff_t>(at),
                                                          loud.begin() + static_cast<std::ptrdiff_t>(at + size))});
        at += size;
        // What is reported at any moment is the peak of what was fed so far.
        if (k == 40) {
            // By now 35 blocks of 1024 and 6 of 5 are in, 35870 frames: seven whole segments and
            // 2270 frames of the eighth. So the peak of an unfinished segment is compared too.
            LoudnessAccumulator sofar(1, true);
            sofar.feed(PlanarAudio{std::vector<float>(loud.begin(), loud.begin() + static_cast<std::ptrdiff_t>(at))});
            EXPECT_EQ(decoderBlocks.segmentPeak(), sofar.segmentPeak());
            EXPECT_EQ(decoderBlocks.peakInSegment(), sofar.peakInSegment());
        }
    }
    EXPECT_EQ(decoderBlocks.segmentPeak(), oneBlock.segmentPeak());
    EXPECT_EQ(decoderBlocks.peakInSegment(), oneBlock.peakInSegment());
    // The first segment is left out because the tone's abrupt start rings. The factor 1.01 allows
    // less than 0.1 dB over the amplitude.
    EXPECT_LT(*std::max_element(decoderBlocks.segmentPeak().begin() + 1, decoderBlocks.segmentPeak().end()), 0.9f * 1.01f);
    // 4799 frames then 1: exactly one segment, equal to 4800 at once.
    LoudnessAccumulator a(1, false), b(1, false);
    // 0.1 s at 48 kHz is exactly the 4800 frames of one segment.
    const auto tone = sine(440.0, 0.5, 0.1);
    a.feed(PlanarAudio{tone});
    b.feed(PlanarAudio{std::vector<float>(tone.begin(), tone.begin() + 4799)});
    EXPECT_TRUE(b.segmentEnergy().empty());
    b.feed(PlanarAudio{std::vector<float>(tone.begin() + 4799, tone.end())});
    EXPECT_EQ(a.segmentEnergy(), b.segmentEnergy());
    ASSERT_EQ(b.segmentEnergy().size(), 1u);
}

TEST(LoudnessMeter, LongerChannelArraysDoNotLeakIntoPeaks) {
    // A channel array may be longer than the block's frame count (the first
    // array's length); the samples past it must be ignored, now and later.
    const auto quiet = sine(1000.0, 0.1, 0.2);
    std::vector<float> longer(quiet.begin(), quiet.begin() + 4800);
    // Full-scale samples against a tone of 0.1 make a leak unmistakable.
    longer.resize(9600, 1.0f);  // loud samples past frame n
    LoudnessAccumulator trimmed(2, true), oversized(2, true);
    const std::vector<float> firstHalf(quiet.begin(), quiet.begin() + 4800);
    const std::vector<float> secondHalf(quiet.begin() + 4800, quiet.end());
    trimmed.feed(PlanarAudio{firstHalf, firstHalf});
    oversized.feed(PlanarAudio{firstHalf, longer});
    trimmed.feed(PlanarAudio{secondHalf, secondHalf});
    // The second feed matters: excess samples kept as interpolation context would only show up in
    // the peaks of the next block.
    oversized.feed(PlanarAudio{secondHalf, secondHalf});
    EXPECT_EQ(oversized.segmentPeak(), trimmed.segmentPeak());
    EXPECT_EQ(oversized.segmentEnergy(), trimmed.segmentEnergy());
    EXPECT_LT(oversized.segmentPeak().back(), 0.11f);

    // The rule is one-sided: a later array may be longer than the first, but a shorter one, or a
    // missing channel, throws.
    LoudnessAccumulator meter(2, false);
    EXPECT_THROW(meter.feed(PlanarAudio{firstHalf}), std::invalid_argument);
    EXPECT_THROW(meter.feed(PlanarAudio{firstHalf, std::vector<float>(10)}), std::invalid_argument);
}

// Without the doubling, mono would read 3.01 LU below the same voice on two channels.
TEST(LoudnessMeter, MonoCountsAsBothChannelsOfAPair) {
    const auto voice = test::speech(6.0);
    const double mono = ourMeasure(PlanarAudio{voice}, false).integrated;
    const double pair = ourMeasure(stereo(voice), false).integrated;
    EXPECT_NEAR(mono, pair, 1e-9);
}

TEST(TruePeak, KernelAndShortLists) {
    const auto& kernel = truePeakKernel();
    // The kernel has 63 taps. With 1 at the centre and zeros at multiples of four taps from it,
    // the original samples pass unchanged and three new values arise between neighbours.
    EXPECT_EQ(kernel[31], 1.0f);
    for (int k = 0; k < 31; ++k) EXPECT_EQ(kernel[static_cast<std::size_t>(k)], kernel[static_cast<std::size_t>(62 - k)]);
    for (int k : {27, 35, 23}) EXPECT_NEAR(kernel[static_cast<std::size_t>(k)], 0.0f, 1e-7f);  // sinc zeros

    std::vector<float> sixteen(16, 0.0f);
    sixteen[8] = -1.0f;
    sixteen[9] = 1.0f;
    // Sixteen samples are still too short to interpolate and come back as plain absolute values;
    // the 17th, added below, switches interpolation on.
    const auto raw = truePeakSamples(sixteen, 0.0f);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(raw[i], std::fabs(sixteen[i]));
    sixteen.push_back(0.0f);
    const auto interpolated = truePeakSamples(sixteen, 0.0f);
    EXPECT_GT(*std::max_element(interpolated.begin(), interpolated.end()), 1.0f);  // the overshoot is found
    EXPECT_TRUE(truePeakSamples({}, 0.0f).empty());

    // A positive gate leaves quiet stretches alone and finds the same peaks near loud ones.
    const auto signal = sine(11000.0, 0.8, 0.01, 33.0);
    std::vector<float> gated(signal.size(), 0.0f);
    gated.insert(gated.end(), signal.begin(), signal.end());
    const auto all = truePeakSamples(gated, 0.0f);
    const auto some = truePeakSamples(gated, 0.5f);
    // The list is 480 zeros, then 480 loud samples. Below index 471 the gate must leave the raw
    // values; above 488 the result must equal the ungated one. The indices between are not
    // checked, since there the interpolator reaches across the onset.
    for (std::size_t i = 0; i < gated.size(); ++i) {
        if (i + 9 < signal.size()) {
            EXPECT_EQ(some[i], std::fabs(gated[i]));
        }
        if (i > signal.size() + 8) {
            EXPECT_EQ(some[i], all[i]);
        }
    }
}

TEST(Biquad, HighPassMatchesItsClosedFormResponse) {
    const double corner = 80.0;
    const double q = 0.7071;
    for (double f : {20.0, 80.0, 250.0, 4000.0}) {
        SCOPED_TRACE(f);
        Biquad filter = Biquad::highPass(corner, q, 48000.0);
        double peak = 0.0;
        const int n = 48000 * 2;
        for (int i = 0; i < n; ++i) {
            const double y = filter.step(std::sin(2.0 * std::numbers::pi * f * i / 48000.0));
            // Only the second of the two seconds is judged, after the filter's start-up transient
            // has died away.
            if (i > n / 2) peak = std::max(peak, std::fabs(y));
        }
        // The bilinear transform's prewarped frequency ratio.
        const double x = std::tan(std::numbers::pi * f / 48000.0) / std::tan(std::numbers::pi * corner / 48000.0);
        // At the corner itself x is 1, so the formula reduces to q, 0.7071. At 20 Hz x is about
        // 0.25 and the gain about 0.062.
        const double expected = x * x / std::sqrt((1 - x * x) * (1 - x * x) + x * x / (q * q));
        EXPECT_NEAR(peak, expected, 2e-3 * expected + 1e-4);
    }
    // The response check above tolerates 0.2 percent; these pinned coefficients catch smaller
    // changes in the design.
    const Biquad fixed = Biquad::highPass(75.0, 0.7071, 48000.0);
    EXPECT_NEAR(fixed.b0, 0.9930819695180432, 1e-15);
    EXPECT_NEAR(fixed.b1, -1.9861639390360863, 1e-15);
    EXPECT_NEAR(fixed.a1, -1.9861160802293198, 1e-15);
    EXPECT_NEAR(fixed.a2, 0.986211797842853, 1e-15);
}

TEST(RealFFT, PowerSpectrumClosedForms) {
    RealFFT fft(2048);
    const auto zeros = fft.powerSpectrum(std::vector<float>(2048, 0.0f));
    // A real frame of 2048 samples has 2048 / 2 + 1 distinct bins, from DC up to half the sample
    // rate.
    ASSERT_EQ(zeros.size(), 1025u);
    for (float v : zeros) EXPECT_EQ(v, 0.0f);
    const auto ones = fft.powerSpectrum(std::vector<float>(2048, 1.0f));
    // The spectrum is scaled by the window's sum, so a constant 1 has power 1 at DC. The Hann
    // window spreads half the amplitude to the next bin, power 0.25, and nothing further out.
    EXPECT_NEAR(ones[0], 1.0f, 1e-5f);
    EXPECT_NEAR(ones[1], 0.25f, 1e-5f);
    EXPECT_NEAR(ones[5], 0.0f, 1e-6f);
    // A sine on bin 100: the Hann window leaves half its amplitude there, a quarter beside.
    std::vector<float> tone(2048);
    for (int j = 0; j < 2048; ++j) tone[static_cast<std::size_t>(j)] = static_cast<float>(0.8 * std::cos(2.0 * std::numbers::pi * 100 * j / 2048.0));
    const auto p = fft.powerSpectrum(tone);
    // Half of 0.8 is 0.4, squared 0.16; a quarter is 0.2, squared 0.04.
    EXPECT_NEAR(p[100], 0.16f, 1e-5f);
    EXPECT_NEAR(p[99], 0.04f, 1e-5f);
    EXPECT_NEAR(p[300], 0.0f, 1e-8f);
    // A short frame is zero-padded; a long one and a bad size are refused.
    EXPECT_EQ(fft.powerSpectrum(std::vector<float>(100, 0.0f)).size(), 1025u);
    EXPECT_THROW(fft.powerSpectrum(std::vector<float>(2049, 0.0f)), std::invalid_argument);
    EXPECT_THROW(RealFFT(1000), std::invalid_argument);
}

}  // namespace
}  // namespace bc
