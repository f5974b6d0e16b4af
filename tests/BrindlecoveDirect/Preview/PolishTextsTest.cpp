// The voice polish labels and a report's loudness figures, as users read them.
#include <limits>

#include <gtest/gtest.h>

#include "BrindlecoveDirect/Preview/PolishTexts.h"

namespace bc::preview {
namespace {

TEST(PolishTexts, PolishTextsUseTheMiddleDotAndTheMinusSign) {
    // The escapes keep the minus sign U+2212 and the middle dot apart from a hyphen and a full
    // stop, which look much alike in source.
    EXPECT_EQ(loudnessTargetLabel(PolishSettings::Target::podcast), "Podcast \u00b7 \u221216 LUFS");
    EXPECT_EQ(loudnessTargetLabel(PolishSettings::Target::video), "Video & social \u00b7 \u221214 LUFS");
    EXPECT_EQ(loudnessTargetLabel(PolishSettings::Target::broadcast), "Broadcast \u00b7 \u221223 LUFS");
    EXPECT_EQ(voicePolishSummary(PolishSettings::Strength::strong, PolishSettings::Target::keepLevel),
              "Voice polish: Strong, Keep original level.");
    EXPECT_EQ(voicePolishSummary(PolishSettings::Strength::light, PolishSettings::Target::podcast),
              "Voice polish: Light, Podcast \u00b7 \u221216 LUFS.");
}

TEST(PolishFigures, LevelsAtTheMetersFloorReadAsSilence) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double lufs, peak;
        const char* text;
    };
    // Figures are rounded to one decimal, so -16.04 reads -16.0 and -1.46 reads -1.5, here with a
    // plain hyphen. A loudness of -70.0 is already silence while -69.9 is not. Either figure is
    // enough: a peak of -200 makes -23 LUFS read as silence. Not-a-number compares false with any
    // limit, so it has a row of its own.
    for (const Case& c : {Case{-16.04, -1.46, "-16.0 LUFS · peak -1.5 dBTP"},
                          Case{-69.9, -40.0, "-69.9 LUFS · peak -40.0 dBTP"},
                          Case{-70.0, -3.0, "silence, nothing to measure"},
                          Case{-200.0, -200.0, "silence, nothing to measure"},
                          Case{-23.0, -200.0, "silence, nothing to measure"},
                          Case{nan, -1.0, "silence, nothing to measure"}}) {
        PolishReport report;
        report.outputLUFS = c.lufs;
        report.truePeakDB = c.peak;
        EXPECT_EQ(polishFigures(report), c.text) << c.lufs << " " << c.peak;
    }
    // A report with its figures left at their defaults also counts as silence; the second argument
    // asks for a capital at the start.
    PolishReport silent;
    EXPECT_EQ(polishFigures(silent, true), "Silence, nothing to measure");
}

}  // namespace
}  // namespace bc::preview
