/*
 * Turns polish settings and loudness measurements into display text. The summary joins the two
 * label functions, and both forms of polishFigures() end in the one taking LoudnessFigures, so
 * reports and written files are judged silent by the same rule.
 */
#include "BrindlecoveDirect/Preview/PolishTexts.h"

#include <cmath>

namespace bc::preview {

std::string_view loudnessTargetLabel(PolishSettings::Target target) {
    switch (target) {
    case PolishSettings::Target::podcast: return "Podcast · \u221216 LUFS";
    case PolishSettings::Target::video: return "Video & social · \u221214 LUFS";
    case PolishSettings::Target::broadcast: return "Broadcast · \u221223 LUFS";
    case PolishSettings::Target::keepLevel: return "Keep original level";
    }
    // Reached only by a value outside the enum, which gives an empty label.
    return {};
}

std::string_view strengthTitle(PolishSettings::Strength strength) {
    switch (strength) {
    case PolishSettings::Strength::light: return "Light";
    case PolishSettings::Strength::standard: return "Standard";
    case PolishSettings::Strength::strong: return "Strong";
    }
    return {};
}

std::string voicePolishSummary(PolishSettings::Strength strength, PolishSettings::Target target) {
    std::string text{"Voice polish: "};
    text += strengthTitle(strength);
    text += ", ";
    text += loudnessTargetLabel(target);
    text += ".";
    return text;
}

std::string polishFigures(const PolishReport& report, bool sentenceStart) {
    return polishFigures(LoudnessFigures{report.outputLUFS, report.truePeakDB}, sentenceStart);
}

std::string polishFigures(const LoudnessFigures& figures, bool sentenceStart) {
    // The meter reports -70 when every block is gated out and -200 for
    // nothing at all; neither is a level a person can use.
    constexpr double kLoudnessFloor = -70.0;
    constexpr double kPeakFloor = -200.0;
    // Both figures have to be finite and strictly above their floors: exactly -70 counts as
    // silence, -69.9 with a peak of -3 does not. NaN and infinity count as silence too.
    const bool measured = std::isfinite(figures.integratedLUFS) && figures.integratedLUFS > kLoudnessFloor &&
                          std::isfinite(figures.truePeakDB) && figures.truePeakDB > kPeakFloor;
    if (measured) {
        // Only these two fields are filled, so that the report's own summary() does the wording.
        PolishReport report;
        report.outputLUFS = figures.integratedLUFS;
        report.truePeakDB = figures.truePeakDB;
        return report.summary();
    }
    return sentenceStart ? "Silence, nothing to measure" : "silence, nothing to measure";
}

}  // namespace bc::preview
