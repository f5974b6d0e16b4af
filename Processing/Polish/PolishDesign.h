#pragma once
// Designs every stage of a polish plan except the loudness gain, from an
// analysis and a strength: equaliser, levelling and gap gain curve,
// de-esser and compressor settings.

#include <array>
#include <vector>

#include "Processing/Polish/PolishAnalysis.h"
#include "Processing/Polish/PolishPlan.h"
#include "Processing/Polish/PolishSettings.h"

namespace bc {

// The strength-dependent numbers of the design.
struct PolishTuning {
    double eqMaxDB;
    double eqCorrectionWeight;
    double toneWeight;
    double deEssMaxReductionDB;
    double levelRangeDB;
    double levelAmount;
    double gapAttenuationDB;
    double compressorOffsetDB;
    double compressorRatio;
    double compressorMix;

    static PolishTuning forStrength(PolishSettings::Strength strength);
};

namespace VoicePolish {

inline constexpr std::array<double, 23> toneOffsetsDB = {
    0.0, 0.0, 0.0, -0.5, -1.0, -1.4, -1.0, -0.3, 0.0, 0.0, 0.0, 0.0,
    0.3, 0.8, 1.4, 1.8, 1.8, 1.2, 0.6, 0.2, 0.6, 1.0, 1.0};
inline constexpr std::array<double, 23> referenceCurveDB = {
    5.0, 7.0, 9.0, 10.0, 11.0, 10.0, 8.0, 6.0, 4.0, 2.0, 0.0, -1.7,
    -3.3, -5.0, -6.7, -8.3, -10.0, -12.0, -14.0, -16.5, -19.0, -22.0, -26.0};

// At least one 10 ms frame, and at least 15 % of them speech.
bool enoughSpeech(const PolishAnalysis& analysis);

// 23 band gains in dB.
std::array<double, 23> designEQ(const PolishAnalysis& analysis, const PolishTuning& tuning, bool enoughSpeech);
// 1023 linear-phase FIR taps for 23 band gains (frequency sampling, Hann window).
std::vector<float> firTaps(const std::array<double, 23>& bandGainsDB);
// One gain in dB per 10 ms frame of the analysis.
std::vector<float> designGainCurve(const PolishAnalysis& analysis, const PolishTuning& tuning, bool enoughSpeech);

PolishDSP::DeEssSettings designDeEss(const PolishAnalysis& analysis, const PolishTuning& tuning, bool enoughSpeech);
PolishDSP::CompressorSettings designCompressor(const PolishAnalysis& analysis, const PolishTuning& tuning,
                                               bool enoughSpeech);

}  // namespace VoicePolish
}  // namespace bc
