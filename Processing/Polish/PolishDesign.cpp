/*
 * Turns a measured analysis and a strength into filter taps, a per-frame gain curve and dynamics
 * settings. The strength picks one row of tuning numbers, and the caller passes that row and the
 * speech verdict to each designer, so the designers share no state and can run in any order. The
 * one dependency is that the band gains from the equaliser design feed the tap calculation. With
 * too little speech the measurements are distrusted: equaliser correction, levelling, gap
 * attenuation, de-essing and compression turn neutral, and just the fixed tone shape remains.
 */
#include "Processing/Polish/PolishDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace bc {

PolishTuning PolishTuning::forStrength(PolishSettings::Strength strength) {
    // Each row lists its values in the field order of PolishTuning, so reordering the fields
    // silently reassigns them. strengthIndex must return 0 to 2. The first row has a
    // gapAttenuationDB of 0, which switches the gap stage of designGainCurve off.
    static constexpr PolishTuning table[3] = {
        {2.0, 0.5, 0.6, 3.0, 3.0, 0.5, 0.0, 12.0, 1.5, 0.6},
        {4.0, 0.7, 1.0, 5.0, 6.0, 0.75, 3.0, 10.0, 2.0, 0.8},
        {6.0, 0.85, 1.4, 7.0, 9.0, 1.0, 6.0, 8.0, 2.6, 1.0},
    };
    return table[strengthIndex(strength)];
}

namespace VoicePolish {

bool enoughSpeech(const PolishAnalysis& analysis) {
    // The empty test comes first because it guards the division. With 100 frames, 15 speech frames
    // are just enough.
    return !analysis.speech.empty() &&
           static_cast<double>(analysis.speechFrameCount) / static_cast<double>(analysis.speech.size()) >= 0.15;
}

std::array<double, 23> designEQ(const PolishAnalysis& analysis, const PolishTuning& tuning, bool enough) {
    std::array<double, 23> c{};
    // Correction needs at least 300 speech frames (3 s) and a spectrum with one value per band;
    // otherwise c stays zero and only the tone offsets shape the result.
    if (enough && analysis.speechFrameCount >= 300 && analysis.ltasDB.size() == 23) {
        std::array<double, 23> d{};
        for (std::size_t b = 0; b < 23; ++b)
            d[b] = referenceCurveDB[b] - (static_cast<double>(analysis.ltasDB[b]) - analysis.ltasDB[10]);
        // The mean error of bands 7 to 13 is subtracted so that the correction changes the
        // spectral shape and not the level of the middle bands.
        double a = 0.0;
        for (std::size_t b = 7; b <= 13; ++b) a += d[b];
        a /= 7.0;
        for (std::size_t b = 0; b < 23; ++b) c[b] = d[b] - a;
        // Smoothing with weights 1/4, 1/2, 1/4 keeps one deviating band from getting a sharp
        // correction; the end bands stand in for their absent neighbours. It writes to a second
        // array because working in place would feed already smoothed values into the next band.
        std::array<double, 23> s{};
        s[0] = 0.75 * c[0] + 0.25 * c[1];
        for (std::size_t b = 1; b < 23; ++b) s[b] = 0.25 * c[b - 1] + 0.5 * c[b] + 0.25 * c[std::min<std::size_t>(b + 1, 22)];
        c = s;
    }
    std::array<double, 23> gains{};
    for (std::size_t b = 0; b < 23; ++b) {
        const double f = PolishAnalysis::bandCenters[b];
        const double g = tuning.eqCorrectionWeight * c[b] + tuning.toneWeight * toneOffsetsDB[b];
        // Boosts up to 400 Hz are held to the tone weight, and cuts from 2 kHz up to 1.5 dB. With
        // the middle row of the table, low bands stay within -4 to +1 dB and high bands within
        // -1.5 to +4 dB.
        const double upper = f <= 400.0 ? std::min(tuning.eqMaxDB, tuning.toneWeight) : tuning.eqMaxDB;
        const double lower = f >= 2000.0 && tuning.eqMaxDB > 1.5 ? -1.5 : -tuning.eqMaxDB;
        gains[b] = std::min(std::max(g, lower), upper);
    }
    return gains;
}

std::vector<float> firTaps(const std::array<double, 23>& bandGainsDB) {
    std::array<double, 23> logCentres{};
    for (std::size_t b = 0; b < 23; ++b) logCentres[b] = std::log(PolishAnalysis::bandCenters[b]);
    // Amplitudes at the 513 non-negative frequencies of a 1024-point transform, 46.875 Hz apart at
    // 48 kHz.
    std::vector<double> h(513);
    for (int j = 0; j <= 512; ++j) {
        // Bin 0 has no logarithm, so it is treated as 1 Hz, which takes the first band's gain as
        // long as that band's centre is not lower.
        const double x = j == 0 ? 0.0 : std::log(j * 48000.0 / 1024.0);
        double dB;
        if (x <= logCentres[0]) {
            dB = bandGainsDB[0];
        } else if (x >= logCentres[22]) {
            dB = bandGainsDB[22];
        } else {
            // Finds the pair of centres around x. The search ends because x lies strictly between
            // the first and last centre, provided the centres ascend.
            std::size_t k = 0;
            while (!(logCentres[k] < x && x <= logCentres[k + 1])) ++k;
            // Gains are interpolated in dB over log frequency, so the geometric mean of two
            // centres gets the average of their dB values.
            const double share = (x - logCentres[k]) / (logCentres[k + 1] - logCentres[k]);
            dB = bandGainsDB[k] + share * (bandGainsDB[k + 1] - bandGainsDB[k]);
        }
        h[static_cast<std::size_t>(j)] = std::pow(10.0, dB / 20.0);
    }
    // One period of the cosine; k * m modulo 1024 looks up each angle exactly instead of calling
    // cos for every product.
    std::vector<double> cosine(1024);
    for (int i = 0; i < 1024; ++i) cosine[static_cast<std::size_t>(i)] = std::cos(2.0 * std::numbers::pi * i / 1024.0);
    std::vector<float> taps(1023);
    // The taps are even in k: compute one half and mirror it, so the filter
    // is exactly linear-phase.
    for (int k = 0; k <= 511; ++k) {
        // Inverse transform of a real, even spectrum: bins 1 to 511 count twice for their
        // negative-frequency twins, bins 0 and 512 once. If all bands are 0 dB, the sum for k = 0
        // is 1 + 1022 + 1 = 1024, giving a centre tap of 1, and the other taps vanish apart from
        // rounding.
        double e = h[0];
        for (int m = 1; m <= 511; ++m)
            e += 2.0 * h[static_cast<std::size_t>(m)] * cosine[static_cast<std::size_t>((k * m) % 1024)];
        const double value = (e + h[512] * (k % 2 == 0 ? 1.0 : -1.0)) / 1024.0;
        const double window = 0.5 * (1.0 + std::cos(std::numbers::pi * k / 512.0));
        const auto tap = static_cast<float>(value * window);
        taps[static_cast<std::size_t>(511 + k)] = tap;
        taps[static_cast<std::size_t>(511 - k)] = tap;
    }
    return taps;
}

std::vector<float> designGainCurve(const PolishAnalysis& analysis, const PolishTuning& tuning, bool enough) {
    const auto n = static_cast<std::int64_t>(analysis.speech.size());
    std::vector<double> gain(static_cast<std::size_t>(n), 0.0);
    // Both stages add up in double precision and are narrowed once, on return.
    auto asFloats = [&gain] { return std::vector<float>(gain.begin(), gain.end()); };
    if (!enough) return asFloats();

    const auto& energy = analysis.segmentEnergy;
    const auto N = static_cast<std::int64_t>(energy.size());
    const double R = tuning.levelRangeDB;
    if (R > 0.0 && N > 0) {
        std::vector<bool> speechSegment(static_cast<std::size_t>(N), false);
        for (std::int64_t j = 0; j < N; ++j) {
            const std::int64_t first = 10 * j;
            const std::int64_t last = std::min(10 * j + 10, n);
            if (first >= last) continue;
            std::int64_t count = last - first;
            std::int64_t speechCount = 0;
            for (std::int64_t i = first; i < last; ++i) speechCount += analysis.speech[static_cast<std::size_t>(i)] == 1;
            // At least half of the frames must be speech: 5 of 10 in a full segment, 2 of 3 in a
            // shortened last one.
            speechSegment[static_cast<std::size_t>(j)] = speechCount >= (count + 1) / 2;
        }
        std::vector<std::optional<double>> shortTerm(static_cast<std::size_t>(N));
        std::vector<double> values;
        for (std::int64_t k = 0; k < N; ++k) {
            double sum = 0.0;
            int count = 0;
            // Loudness around segment k comes from the speech segments within 15 on either side,
            // about 3 s, and needs at least five of them. Pauses are left out so that they don't
            // lower the value.
            for (std::int64_t j = std::max<std::int64_t>(k - 15, 0); j <= std::min(k + 15, N - 1); ++j) {
                if (!speechSegment[static_cast<std::size_t>(j)]) continue;
                sum += energy[static_cast<std::size_t>(j)];
                ++count;
            }
            if (count >= 5) {
                const double mean = sum / count;
                const double value = mean > 0.0 ? 10.0 * std::log10(mean) - 0.691 : -200.0;
                shortTerm[static_cast<std::size_t>(k)] = value;
                values.push_back(value);
            }
        }
        if (!values.empty()) {
            std::sort(values.begin(), values.end());
            // The median, or the upper of the two middle values for an even count, so a few
            // shouted or whispered passages hardly move the target.
            const double reference = values[values.size() / 2];
            std::vector<double> u(static_cast<std::size_t>(N));
            double v = 0.0;
            for (std::int64_t k = 0; k < N; ++k) {
                const auto index = static_cast<std::size_t>(k);
                // v remembers the gain of the last speech segment. Pauses keep it only if it is a
                // cut, and pauses with too little speech nearby keep half of it, so a boost meant
                // for quiet speech doesn't raise the noise between words. With an amount of 0.75
                // and a range of 6, speech 4 dB under the reference gets +3 dB, and 10 dB under
                // gets 6 instead of 7.5.
                if (!shortTerm[index]) {
                    u[index] = std::min(v * 0.5, 0.0);
                } else if (speechSegment[index]) {
                    v = std::clamp(tuning.levelAmount * (reference - *shortTerm[index]), -R, R);
                    u[index] = v;
                } else {
                    u[index] = std::min(v, 0.0);
                }
            }
            // Averages up to nine segments, dividing by the number really present so the ends
            // aren't pulled towards zero. Running it twice gives triangular weights without steps
            // in slope.
            auto smooth = [N](const std::vector<double>& in) {
                std::vector<double> out(in.size());
                for (std::int64_t k = 0; k < N; ++k) {
                    const std::int64_t lo = std::max<std::int64_t>(k - 4, 0);
                    const std::int64_t hi = std::min(k + 4, N - 1);
                    double sum = 0.0;
                    for (std::int64_t j = lo; j <= hi; ++j) sum += in[static_cast<std::size_t>(j)];
                    out[static_cast<std::size_t>(k)] = sum / static_cast<double>(hi - lo + 1);
                }
                return out;
            };
            const std::vector<double> s = smooth(smooth(u));
            auto at = [&s, N](std::int64_t j) { return s[static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, N - 1))]; };
            for (std::int64_t i = 0; i < n; ++i) {
                // Position of the frame's centre measured in segment centres. Frame 5 gives 0.05,
                // so 95 % of segment 0 and 5 % of segment 1. Frame 0 gives -0.45; floor makes J
                // -1, and both clamped lookups return segment 0, where truncation would
                // extrapolate.
                const double t = (static_cast<double>(i) + 0.5) / 10.0 - 0.5;
                const double floorT = std::floor(t);
                const auto J = static_cast<std::int64_t>(floorT);
                gain[static_cast<std::size_t>(i)] = at(J) + (t - floorT) * (at(J + 1) - at(J));
            }
        }
    }

    const double G = tuning.gapAttenuationDB;
    if (G > 0.0 && n > 0) {
        // Frames from 8 before to 25 after any speech frame are kept at full level.
        std::vector<bool> mask(static_cast<std::size_t>(n), false);
        std::int64_t covered = -1;  // highest frame marked so far
        for (std::int64_t j = 0; j < n; ++j) {
            if (analysis.speech[static_cast<std::size_t>(j)] != 1) continue;
            // Starting after the frames already marked keeps the work linear. Speech at frames 100
            // and 101 marks 92 to 125, then only 126.
            const std::int64_t lo = std::max({j - 8, std::int64_t{0}, covered + 1});
            const std::int64_t hi = std::min(j + 25, n - 1);
            for (std::int64_t i = lo; i <= hi; ++i) mask[static_cast<std::size_t>(i)] = true;
            covered = std::max(covered, hi);
        }
        const double slow = 0.9200444146293233;
        const double fast = 0.513417119032592;
        // The attenuation sinks slowly and recovers fast. For G = 3 the first gap frame reaches
        // about -0.24 dB, while one frame of recovery from -3 reaches about -1.54. The 8 frames
        // kept before speech bring it within about 0.02 dB of full level before the speech begins.
        double y = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            const double target = mask[static_cast<std::size_t>(i)] ? 0.0 : -G;
            const double a = y > target ? slow : fast;
            y = a * y + (1.0 - a) * target;
            gain[static_cast<std::size_t>(i)] += y;
        }
    }
    return asFloats();
}

PolishDSP::DeEssSettings designDeEss(const PolishAnalysis& analysis, const PolishTuning& tuning, bool enough) {
    // Without enough speech the measured values still pass through, but a maximum reduction of 0
    // leaves nothing to attenuate.
    return {analysis.sibilanceFrequency, analysis.sibilanceThresholdDB, enough ? tuning.deEssMaxReductionDB : 0.0};
}

PolishDSP::CompressorSettings designCompressor(const PolishAnalysis& analysis, const PolishTuning& tuning,
                                               bool enough) {
    // The threshold follows the speaker's level: speech at -20 dB with an offset of 10 gives -30
    // dB. Without enough speech the ratio of 1 makes the compression curve a straight line,
    // whatever the knee and mix.
    return {enough ? analysis.speechRMSdB - tuning.compressorOffsetDB : 0.0, enough ? tuning.compressorRatio : 1.0,
            8.0, tuning.compressorMix};
}

}  // namespace VoicePolish
}  // namespace bc
