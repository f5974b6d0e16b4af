// The polish kernels, the FFT equaliser, the plan design and the analysis
// helpers against closed-form results and identity cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "PolishTestSupport.h"
#include "Processing/Loudness/Biquad.h"
#include "Processing/Loudness/TruePeak.h"
#include "Processing/Polish/FirCorrelator.h"
#include "Processing/Polish/PolishAnalysis.h"
#include "Processing/Polish/PolishDSP.h"
#include "Processing/Polish/PolishDesign.h"

namespace bc {
namespace {

PlanarAudio constant(float value, std::size_t n, int channels = 2) {
    return PlanarAudio(static_cast<std::size_t>(channels), std::vector<float>(n, value));
}

TEST(PolishDSP, GainCurveInterpolatesBetweenFrameCentres) {
    const std::vector<float> gains{0.0f, -6.0f};
    const auto g = PolishDSP::applyGainCurve(gains, 480, 0, 960);
    ASSERT_EQ(g.size(), 960u);
    for (std::size_t i = 0; i <= 240; ++i) EXPECT_EQ(g[i], 1.0f) << i;
    EXPECT_NEAR(g[480], std::pow(10.0f, -3.0f / 20.0f), 1e-6f);
    for (std::size_t i = 720; i < 960; ++i) EXPECT_NEAR(g[i], std::pow(10.0f, -6.0f / 20.0f), 1e-6f) << i;
    // The block position shifts the curve; no gains means unity.
    const auto shifted = PolishDSP::applyGainCurve(gains, 480, 480, 10);
    EXPECT_NEAR(shifted[0], g[480], 1e-7f);
    const auto flat = PolishDSP::applyGainCurve({}, 480, 1000, 5);
    EXPECT_EQ(flat, std::vector<float>(5, 1.0f));
}

TEST(PolishDSP, CompressorIdentityCases) {
    const PlanarAudio input{test::noise(0.3, 0.5, 1), test::noise(0.2, 0.5, 2)};
    EXPECT_EQ(PolishDSP::compress(input, -40.0, 1.0, 8.0, 1.0), input);
    EXPECT_EQ(PolishDSP::compress(input, -40.0, 4.0, 8.0, 0.0), input);
    EXPECT_TRUE(PolishDSP::compress({}, -40.0, 4.0, 8.0, 1.0).empty());
}

TEST(PolishDSP, CompressorSettlesOnItsStaticCurve) {
    const double threshold = -30.0;
    const double ratio = 3.0;
    const double knee = 8.0;
    const double mix = 0.8;
    for (double overDB : {-10.0, -2.0, 0.0, 3.0, 12.0}) {
        SCOPED_TRACE(overDB);
        // A constant level: the mean-square detector reads it exactly.
        const auto level = static_cast<float>(std::pow(10.0, (threshold + overDB) / 20.0));
        const auto out = PolishDSP::compress(constant(level, 48000 * 4), threshold, ratio, knee, mix);
        double reduction = 0.0;
        if (2 * overDB > knee) reduction = (1 - 1 / ratio) * overDB;
        else if (2 * overDB > -knee) reduction = (overDB + knee / 2) * (overDB + knee / 2) * (1 - 1 / ratio) / (2 * knee);
        const double expected = (1 - mix) + mix * std::pow(10.0, -reduction / 20.0);
        EXPECT_NEAR(out[0].back() / level, expected, 1e-4);
        EXPECT_EQ(out[0].back(), out[1].back());  // linked channels
    }
}

TEST(PolishDSP, DeEsserLimitsItsReductionToTheBand) {
    const PlanarAudio hiss{test::sine(7000.0, 0.3, 1.0), test::sine(7000.0, 0.1, 1.0)};
    EXPECT_EQ(PolishDSP::deEss(hiss, 7000.0, -14.0, 0.0), hiss);
    // Sibilance far above the threshold: the band is cut by the full maximum.
    const auto cut = PolishDSP::deEss(hiss, 7000.0, -40.0, 5.0);
    const std::size_t tail = 24000;
    float inPeak = 0.0f, outPeak = 0.0f;
    for (std::size_t i = tail; i < hiss[0].size() - 200; ++i) {
        inPeak = std::max(inPeak, std::fabs(hiss[0][i]));
        outPeak = std::max(outPeak, std::fabs(cut[0][i]));
    }
    EXPECT_NEAR(20.0 * std::log10(outPeak / inPeak), -5.0, 0.15);
    // A low tone carries no sibilance: it passes (almost) untouched.
    const PlanarAudio low{test::sine(200.0, 0.3, 1.0)};
    const auto kept = PolishDSP::deEss(low, 7000.0, -14.0, 5.0);
    // (after the onset transient has been released)
    for (std::size_t i = 28800; i < low[0].size(); i += 97) EXPECT_NEAR(kept[0][i], low[0][i], 1e-6f);
}

TEST(PolishDSP, SlidingMinimum) {
    const std::vector<float> values{5, 3, 4, 1, 2};
    EXPECT_EQ(PolishDSP::slidingMinimum(values, 2), (std::vector<float>{3, 3, 1, 1, 2}));
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> many(1000);
    for (float& v : many) v = uniform(random);
    const auto fast = PolishDSP::slidingMinimum(many, 144);
    for (std::size_t i = 0; i < many.size(); ++i) {
        const auto end = many.begin() + static_cast<std::ptrdiff_t>(std::min(i + 144, many.size()));
        EXPECT_EQ(fast[i], *std::min_element(many.begin() + static_cast<std::ptrdiff_t>(i), end));
    }
    EXPECT_TRUE(PolishDSP::slidingMinimum({}, 3).empty());
}

TEST(PolishDSP, LimiterLeavesQuietBlocksAloneAndHoldsTheCeiling) {
    const PlanarAudio quiet{test::sine(1000.0, 0.5, 0.5)};
    EXPECT_EQ(PolishDSP::limit(quiet, -1.2), quiet);

    // One full-scale sample on a low constant background: the gain falls over
    // the 144 samples before it, reaches ceiling / peak at it, then releases.
    const std::size_t spike = 20000;
    PlanarAudio block = constant(0.01f, 48000, 1);
    block[0][spike] = 1.0f;
    const auto out = PolishDSP::limit(block, -1.2);
    auto gainAt = [&](std::size_t i) { return out[0][i] / block[0][i]; };
    const float ceiling = static_cast<float>(std::pow(10.0, -1.2 / 20.0));
    const float peak = truePeakSamples(block[0], 0.0f)[spike];
    EXPECT_EQ(gainAt(spike - 144 - 8), 1.0f);
    EXPECT_LT(gainAt(spike - 143), 1.0f);
    EXPECT_NEAR(gainAt(spike), ceiling / peak, 1e-6f);
    const double release = std::exp(-1.0);
    EXPECT_NEAR(gainAt(spike + 144 + 3840), 1.0 - (1.0 - ceiling / peak) * release, 5e-3);

    // A hot block after a short silence (the look-ahead needs 144 samples),
    // and one hot from its very first sample (a recording that starts on a
    // peak, with no room before it to fade): no true peak above the ceiling.
    for (const std::size_t silence : {std::size_t{200}, std::size_t{0}}) {
        SCOPED_TRACE(silence);
        PlanarAudio hot(2, std::vector<float>(silence, 0.0f));
        test::append(hot[0], test::sine(3100.0, 1.6, 0.5, 20.0));
        test::append(hot[1], test::noise(0.4, 0.5, 9));
        if (silence == 0) hot[0][0] = hot[1][0] = 1.0f;
        const auto limited = PolishDSP::limit(hot, -1.2);
        float highest = 0.0f;
        for (const auto& channel : limited)
            for (float v : truePeakSamples(channel, 0.0f)) highest = std::max(highest, v);
        EXPECT_LE(20.0 * std::log10(highest), -1.2 + 0.05);
    }
}

TEST(PolishDSP, HighPassIsTheSharedBiquad) {
    EXPECT_TRUE(PolishDSP::highPass({}, 80.0).empty());
    const auto input = test::noise(0.2, 0.1, 4);
    const auto out = PolishDSP::highPass(input, 80.0);
    Biquad reference = Biquad::highPass(80.0, 0.7071, 48000.0);
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_EQ(out[i], static_cast<float>(reference.step(input[i])));
}

TEST(PolishDSP, LowPassKeepsItsBandAndDropsWhatLiesAbove) {
    for (const double cutoff : {19500.0, 20000.0}) {
        SCOPED_TRACE(cutoff);
        const std::vector<float> taps = PolishDSP::lowPassTaps(cutoff);
        ASSERT_EQ(static_cast<int>(taps.size()), PolishDSP::kLowPassTaps);
        // Linear phase: symmetric about its centre.
        for (std::size_t k = 0; k < taps.size(); ++k) EXPECT_EQ(taps[k], taps[taps.size() - 1 - k]);
        const auto responseDB = [&](double frequency) {
            double re = 0.0, im = 0.0;
            for (std::size_t k = 0; k < taps.size(); ++k) {
                const double w = 2.0 * std::numbers::pi * frequency * static_cast<double>(k) / 48000.0;
                re += taps[k] * std::cos(w);
                im -= taps[k] * std::sin(w);
            }
            return 10.0 * std::log10(re * re + im * im);
        };
        // Nothing under the band's edge is taken; the transition lies above it.
        for (double f = 0.0; f <= cutoff; f += 250.0) EXPECT_NEAR(responseDB(f), 0.0, 0.01) << f;
        EXPECT_NEAR(responseDB(cutoff + 500.0), -6.02, 0.1);
        for (double f = cutoff + 1000.0; f <= 24000.0; f += 125.0) EXPECT_LT(responseDB(f), -80.0) << f;
    }
}

TEST(FirCorrelator, MatchesDirectCentredCorrelation) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> taps(1023);
    for (float& t : taps) t = uniform(random) * 0.05f;
    for (std::size_t n : {std::size_t{1}, std::size_t{300}, std::size_t{7170}, std::size_t{20011}}) {
        SCOPED_TRACE(n);
        std::vector<float> input(n);
        for (float& v : input) v = uniform(random);
        std::vector<float> fast(n);
        FirCorrelator(taps, 511).apply(input, fast);
        for (std::size_t j = 0; j < n; j += std::max<std::size_t>(1, n / 997)) {
            double direct = 0.0;
            for (std::size_t k = 0; k < taps.size(); ++k) {
                const auto index = static_cast<std::ptrdiff_t>(j + k) - 511;
                if (index >= 0 && index < static_cast<std::ptrdiff_t>(n)) direct += input[static_cast<std::size_t>(index)] * taps[k];
            }
            EXPECT_NEAR(fast[j], direct, 2e-5) << j;
        }
    }
}

TEST(PolishDesign, FlatBandGainsGiveAWindowedImpulse) {
    for (double gainDB : {0.0, 6.0, -3.0}) {
        SCOPED_TRACE(gainDB);
        std::array<double, 23> bands;
        bands.fill(gainDB);
        const auto taps = VoicePolish::firTaps(bands);
        ASSERT_EQ(taps.size(), 1023u);
        EXPECT_NEAR(taps[511], std::pow(10.0, gainDB / 20.0), 1e-6);
        for (std::size_t k = 0; k < taps.size(); ++k) {
            if (k != 511) {
                EXPECT_NEAR(taps[k], 0.0f, 1e-6f) << k;
            }
            EXPECT_EQ(taps[k], taps[1022 - k]);
        }
    }
}

PolishAnalysis analysisWith(std::int64_t speechFrames, std::int64_t frames10ms) {
    PolishAnalysis a;
    a.speech.assign(static_cast<std::size_t>(frames10ms), 0);
    for (std::int64_t i = 0; i < speechFrames; ++i) a.speech[static_cast<std::size_t>(i)] = 1;
    a.speechFrameCount = speechFrames;
    a.frames = frames10ms * 480;
    a.channels = 1;
    a.segmentEnergy.assign(static_cast<std::size_t>(frames10ms / 10), 1e-3);
    // A dull spectrum: 1 dB less per band above 1 kHz.
    a.ltasDB.resize(23);
    for (std::size_t b = 0; b < 23; ++b) a.ltasDB[b] = static_cast<float>(-20.0 - std::max<double>(0, b - 10.0));
    a.speechRMSdB = -25.0;
    return a;
}

TEST(PolishDesign, EqualiserFromToneOffsetsAndCorrection) {
    const auto standard = PolishTuning::forStrength(PolishSettings::Strength::standard);
    // Without enough speech only the tone offsets remain, within the limits.
    const auto tone = VoicePolish::designEQ(analysisWith(10, 1000), standard, false);
    EXPECT_NEAR(tone[15], 1.8, 1e-12);
    EXPECT_NEAR(tone[16], 1.8, 1e-12);
    EXPECT_NEAR(tone[5], -1.4, 1e-12);
    EXPECT_NEAR(tone[10], 0.0, 1e-12);
    // 299 speech frames: still no correction; 300: the measured spectrum counts.
    const auto few = VoicePolish::designEQ(analysisWith(299, 1000), standard, true);
    const auto enough = VoicePolish::designEQ(analysisWith(300, 1000), standard, true);
    EXPECT_EQ(few, tone);
    EXPECT_NE(enough, tone);
    for (std::size_t b = 0; b < 23; ++b) {
        const double f = PolishAnalysis::bandCenters[b];
        EXPECT_LE(enough[b], f <= 400 ? 1.0 : 4.0);
        EXPECT_GE(enough[b], f >= 2000 ? -1.5 : -4.0);
    }
}

TEST(PolishDesign, DeEsserAndCompressorFollowTheSpeech) {
    const auto strong = PolishTuning::forStrength(PolishSettings::Strength::strong);
    const auto a = analysisWith(500, 1000);
    EXPECT_EQ(VoicePolish::designDeEss(a, strong, true).maxReductionDB, 7.0);
    EXPECT_EQ(VoicePolish::designDeEss(a, strong, false).maxReductionDB, 0.0);
    const auto on = VoicePolish::designCompressor(a, strong, true);
    EXPECT_EQ(on, (PolishDSP::CompressorSettings{-33.0, 2.6, 8.0, 1.0}));
    const auto off = VoicePolish::designCompressor(a, strong, false);
    EXPECT_EQ(off, (PolishDSP::CompressorSettings{0.0, 1.0, 8.0, 1.0}));
    EXPECT_TRUE(VoicePolish::enoughSpeech(analysisWith(150, 1000)));
    EXPECT_FALSE(VoicePolish::enoughSpeech(analysisWith(149, 1000)));
    EXPECT_FALSE(VoicePolish::enoughSpeech(PolishAnalysis{}));
}

TEST(PolishDesign, LevellingLiftsQuietSpeechWithinTheStrengthsRange) {
    // 90 s of speech; the last 30 s are 10 dB quieter than the rest.
    PolishAnalysis a = analysisWith(9000, 9000);
    for (std::size_t j = 600; j < 900; ++j) a.segmentEnergy[j] = 1e-4;
    struct Case {
        PolishSettings::Strength strength;
        double lift;
    };
    for (const Case c : {Case{PolishSettings::Strength::light, 3.0}, Case{PolishSettings::Strength::standard, 6.0},
                         Case{PolishSettings::Strength::strong, 9.0}}) {
        SCOPED_TRACE(strengthIndex(c.strength));
        const auto gain = VoicePolish::designGainCurve(a, PolishTuning::forStrength(c.strength), true);
        ASSERT_EQ(gain.size(), 9000u);
        EXPECT_NEAR(gain[3000], 0.0, 1e-6);   // the loud part is the reference
        EXPECT_NEAR(gain[7500], c.lift, 1e-5);  // deep inside the quiet part
    }
    EXPECT_EQ(VoicePolish::designGainCurve(a, PolishTuning::forStrength(PolishSettings::Strength::strong), false),
              std::vector<float>(9000, 0.0f));
}

TEST(PolishDesign, GapsSinkByTheStrengthsAttenuation) {
    // Speech, a 5 s gap, speech again, all at one level.
    PolishAnalysis a = analysisWith(0, 3000);
    for (std::size_t i = 0; i < 3000; ++i) a.speech[i] = (i < 1000 || i >= 1500) ? 1 : 0;
    a.speechFrameCount = 2500;
    for (auto [strength, depth] : {std::pair{PolishSettings::Strength::light, 0.0},
                                   std::pair{PolishSettings::Strength::standard, -3.0},
                                   std::pair{PolishSettings::Strength::strong, -6.0}}) {
        SCOPED_TRACE(depth);
        const auto gain = VoicePolish::designGainCurve(a, PolishTuning::forStrength(strength), true);
        EXPECT_NEAR(gain[1300], depth, 0.01);
        EXPECT_NEAR(gain[1020], 0.0, 1e-9);         // within 250 ms after speech: full level
        EXPECT_NEAR(gain[1500], 0.0, 0.05);         // restored 80 ms before speech resumes
        EXPECT_NEAR(gain[2500], 0.0, 1e-9);
    }
}

TEST(PolishAnalysis, SpeechDetectorHangoverAndShortRuns) {
    std::vector<float> levels(400, -100.0f);
    for (std::size_t i = 100; i < 105; ++i) levels[i] = -20.0f;  // a 5-frame burst
    for (std::size_t i = 300; i < 303; ++i) levels[i] = -91.0f;  // below T, above T - 3
    const auto speech = PolishAnalysis::detectSpeech(levels);
    std::size_t count = 0;
    for (std::size_t i = 0; i < speech.size(); ++i) count += speech[i];
    EXPECT_EQ(count, 29u);
    EXPECT_EQ(speech[100], 1);
    EXPECT_EQ(speech[128], 1);
    EXPECT_EQ(speech[129], 0);
    EXPECT_EQ(speech[301], 0);
    EXPECT_TRUE(PolishAnalysis::detectSpeech({}).empty());
    // Runs of 5 or fewer frames vanish: a 2-frame burst with a 3-frame hangover is not possible,
    // but a 3-frame run cut short by the end of the list is.
    std::vector<float> tail(100, -100.0f);
    for (std::size_t i = 97; i < 100; ++i) tail[i] = -20.0f;
    const auto cut = PolishAnalysis::detectSpeech(tail);
    EXPECT_EQ(std::count(cut.begin(), cut.end(), std::uint8_t{1}), 0);
}

TEST(PolishAnalysis, BandLevelsAndPercentile) {
    struct Case {
        std::size_t band;
        std::size_t first;
        std::size_t last;
    };
    for (const Case c : {Case{0, 4, 4}, Case{2, 6, 7}, Case{12, 61, 76}, Case{13, 76, 95}, Case{22, 608, 765}}) {
        SCOPED_TRACE(c.band);
        std::vector<float> p(1025, 0.0f);
        for (std::size_t k = c.first; k <= c.last; ++k) p[k] = 1.0f;
        p[c.first - 1] = 100.0f;
        p[c.last + 1] = 100.0f;
        EXPECT_EQ(PolishAnalysis::bandLevels(p)[c.band], static_cast<double>(c.last - c.first + 1));
    }
    EXPECT_EQ(PolishAnalysis::percentile({}, 0.5), 0.0f);
    EXPECT_EQ(PolishAnalysis::percentile({5, 1, 4, 2, 3}, 0.1), 1.0f);
    EXPECT_EQ(PolishAnalysis::monoMix({{1.0f, 2.0f}, {3.0f, 0.0f}}), (std::vector<float>{2.0f, 1.0f}));
}

TEST(PolishAnalysis, ShortAndEmptySources) {
    test::MemorySource empty(PlanarAudio{std::vector<float>{}});
    const auto none = PolishAnalysis::analyze(empty, nullptr);
    EXPECT_TRUE(none.speech.empty());
    EXPECT_TRUE(none.segmentEnergy.empty());
    EXPECT_EQ(none.speechRMSdB, -80.0);
    EXPECT_EQ(none.ltasDB, std::vector<float>(23, -60.0f));
    EXPECT_EQ(none.sibilanceFrequency, 7000.0);
    EXPECT_EQ(none.sibilanceThresholdDB, -14.0);
    EXPECT_EQ(none.inputLUFS, -200.0);

    test::MemorySource shortSource(PlanarAudio{test::noise(0.1, 2047.0 / 48000.0, 3)});
    const auto tiny = PolishAnalysis::analyze(shortSource, nullptr);
    EXPECT_EQ(tiny.speech.size(), 5u);
    EXPECT_EQ(tiny.ltasDB, std::vector<float>(23, -60.0f));
}

TEST(PolishAnalysis, StereoSpeech) {
    test::MemorySource source(test::noisySpeech(12.0, 2, -23.0, 0.0));
    std::vector<double> progress;
    const auto a = PolishAnalysis::analyze(source, [&](double p) { progress.push_back(p); });
    EXPECT_EQ(a.frames, 576000);
    EXPECT_EQ(a.speech.size(), 1200u);
    EXPECT_GT(a.speechFrameCount, 600);
    EXPECT_GE(a.sibilanceFrequency, 5000.0);
    EXPECT_LE(a.sibilanceFrequency, 9000.0);
    EXPECT_NEAR(a.inputLUFS, -23.0, 0.01);
    EXPECT_EQ(a.segmentEnergy.size(), 120u);
    ASSERT_FALSE(progress.empty());
    EXPECT_NEAR(progress.back(), 0.4, 1e-12);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // The level spectrum of voiced speech falls above 1 kHz.
    EXPECT_GT(a.ltasDB[8], a.ltasDB[20]);
}

TEST(PolishAnalysis, FindsTheSibilanceBand) {
    // Voiced sound, a hiss centred on 6 kHz, then a pause, over and over.
    std::mt19937 random(21);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
    std::vector<float> signal;
    while (signal.size() < 20 * 48000) {
        for (int i = 0; i < 14400; ++i) {
            double v = 0.0;
            for (int h = 1; h <= 12; ++h) v += 0.05 / h * std::sin(2.0 * std::numbers::pi * 150.0 * h * i / 48000.0);
            signal.push_back(static_cast<float>(v));
        }
        std::vector<double> phases(41);
        for (double& p : phases) p = phase(random);
        for (int i = 0; i < 7200; ++i) {
            double v = 0.0;
            for (int k = 0; k <= 40; ++k) v += 0.01 * std::sin(2.0 * std::numbers::pi * (5600.0 + 20.0 * k) * i / 48000.0 + phases[static_cast<std::size_t>(k)]);
            signal.push_back(static_cast<float>(v));
        }
        test::append(signal, test::noise(1e-5, 0.3, static_cast<std::uint32_t>(signal.size())));
    }
    test::MemorySource source(PlanarAudio{signal});
    const auto a = PolishAnalysis::analyze(source, nullptr);
    EXPECT_GE(a.sibilanceFrequency, 5600.0);  // within the hiss band
    EXPECT_LE(a.sibilanceFrequency, 6400.0);
    // The hiss fills the band: its typical level is close to the whole spectrum's.
    EXPECT_GT(a.sibilanceThresholdDB, -3.0);
    EXPECT_LE(a.sibilanceThresholdDB, 1.0 + 1e-3);
    EXPECT_GT(a.speechFrameCount, static_cast<std::int64_t>(a.speech.size()) / 2);
}

TEST(PolishAnalysis, SibilanceNeedsEightFramesAndTwentyKeptSpectra) {
    // An 8 kHz tone of k hops, then silence: exactly k spectrum frames touch
    // the tone (the last one half), each of them speech and sibilant; the
    // silent frames have no power and are not analysed. Every fourth
    // analysed frame is kept for the threshold.
    struct Case {
        int hops;
        double seconds;
        bool scanned;  // the sibilance band comes from the spectrum, not the default
        bool measured;  // the threshold comes from the kept spectra, not the default
    };
    const Case cases[] = {{7, 1.0, false, false}, {8, 1.0, true, false}, {79, 3.0, true, false}, {80, 3.0, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hops);
        std::vector<float> signal = test::sine(8000.0, 0.5, c.hops * 1024 / 48000.0);
        signal.resize(static_cast<std::size_t>(c.hops) * 1024);
        signal.resize(static_cast<std::size_t>(c.seconds * 48000.0), 0.0f);
        test::MemorySource source(PlanarAudio{signal});
        const auto a = PolishAnalysis::analyze(source, nullptr);
        if (c.scanned)
            EXPECT_NEAR(a.sibilanceFrequency, 8000.0, 50.0);
        else
            EXPECT_EQ(a.sibilanceFrequency, 7000.0);
        if (c.measured) {
            // The tone fills the band: its level is about that of the whole spectrum.
            EXPECT_GT(a.sibilanceThresholdDB, -3.0);
            EXPECT_LE(a.sibilanceThresholdDB, 1.0 + 1e-3);
        } else {
            EXPECT_EQ(a.sibilanceThresholdDB, -14.0);
        }
    }
}

}  // namespace
}  // namespace bc
