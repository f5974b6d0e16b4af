// The shared view texts, checked against the literal wording users read.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "BrindlecoveDirect/Export/ExportChoiceTexts.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "BrindlecoveDirect/Toolkit/PercentText.h"

namespace bc::views {
namespace {

// The channel count picks the rate: 1 gives the mono one, 2 and 6 share the stereo one, and 0
// falls back to mono. With no count known, the label shows both, so small reads 32 mono and 48
// stereo.
TEST(ViewTexts, OpusQualityLabelsNameTheRatesOfTheTrackOrOfBothLayouts) {
    struct Row {
        OpusQuality quality;
        std::optional<int> channels;
        const char* label;
    };
    const Row rows[] = {
        {OpusQuality::small, 1, "Small · 32 kbps"},
        {OpusQuality::standard, 1, "Standard · 64 kbps"},
        {OpusQuality::high, 1, "High · 128 kbps"},
        {OpusQuality::small, 2, "Small · 48 kbps"},
        {OpusQuality::standard, 2, "Standard · 96 kbps"},
        {OpusQuality::high, 6, "High · 160 kbps"},
        {OpusQuality::standard, 0, "Standard · 64 kbps"},
        {OpusQuality::small, std::nullopt, "Small · 32 kbps mono, 48 stereo"},
        {OpusQuality::high, std::nullopt, "High · 128 kbps mono, 160 stereo"},
    };
    for (const Row& row : rows) EXPECT_EQ(opusQualityLabel(row.quality, row.channels), row.label);
}

// The escapes spell the exact characters, U+00B7 for the dot and U+2212 for the minus, so a label
// typed with an ordinary hyphen fails here although it looks almost the same.
TEST(ViewTexts, PolishTextsUseTheMiddleDotAndTheMinusSign) {
    EXPECT_EQ(loudnessTargetLabel(PolishSettings::Target::podcast), "Podcast \u00b7 \u221216 LUFS");
    EXPECT_EQ(loudnessTargetLabel(PolishSettings::Target::video), "Video & social \u00b7 \u221214 LUFS");
    EXPECT_EQ(loudnessTargetLabel(PolishSettings::Target::broadcast), "Broadcast \u00b7 \u221223 LUFS");
    EXPECT_EQ(voicePolishSummary(PolishSettings::Strength::strong, PolishSettings::Target::keepLevel),
              "Voice polish: Strong, Keep original level.");
    EXPECT_EQ(voicePolishSummary(PolishSettings::Strength::light, PolishSettings::Target::podcast),
              "Voice polish: Light, Podcast \u00b7 \u221216 LUFS.");
}

TEST(ViewTexts, PercentagesDropTheFractionAndClampToTheRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double fraction;
        int percent;
    };
    // 0.999 gives 99 and not 100, so a percentage reads 100 once the work is complete and no
    // sooner. NaN and both infinities are covered because converting such a double straight to int
    // is undefined in C++; the expected results are 0, 100 and 0.
    for (Row row : {Row{0.999, 99}, Row{1.0, 100}, Row{1.7, 100}, Row{-0.2, 0}, Row{nan, 0}, Row{inf, 100},
                    Row{-inf, 0}, Row{0.429, 42}, Row{0.0, 0}})
        EXPECT_EQ(ui::wholePercent(row.fraction), row.percent) << row.fraction;
}

TEST(ViewTexts, CleanupIsTheFastAmountAndFullForTheOtherModels) {
    EXPECT_EQ(cleanupPercent(SpeechModel::fast, 0.999f), 99);
    // 0.29f is stored as roughly 0.28999999. Widened to double, multiplied by 100 and truncated,
    // it would give 28, so the expected 29 guards the conversion from float.
    EXPECT_EQ(cleanupPercent(SpeechModel::fast, 0.29f), 29);
    EXPECT_EQ(cleanupPercent(SpeechModel::fast, 1.0f), 100);
    EXPECT_EQ(cleanupPercent(SpeechModel::studio, 0.2f), 100);
    EXPECT_EQ(cleanupPercent(SpeechModel::enhance, 0.0f), 100);
    // Matches the percentages above: an amount shown as 99 still mixes in the original, and one
    // shown as 100 does not.
    EXPECT_TRUE(blendsOriginal(SpeechModel::fast, 0.999f));
    EXPECT_FALSE(blendsOriginal(SpeechModel::fast, 1.0f));
    EXPECT_FALSE(blendsOriginal(SpeechModel::studio, 0.5f));
}

TEST(ViewTexts, FormatsAndModelsAreOfferedInTheirOrder) {
    const auto& formats = audioFormatChoices();
    // Fatal on a mismatch, because the lines below index up to element 3.
    ASSERT_EQ(formats.size(), 4u);
    EXPECT_EQ(formats[0].label, "WAV · 48 kHz Float32");
    EXPECT_EQ(formats[3].value, "webm");
    EXPECT_EQ(formats[3].label, "Opus · WebM (.webm)");
    // The lookup compares the stored value exactly, so a different case finds nothing, just like
    // an unknown format.
    EXPECT_EQ(audioFormatIndex("opus"), 2u);
    EXPECT_FALSE(audioFormatIndex("OPUS").has_value());
    EXPECT_FALSE(audioFormatIndex("flac").has_value());
    EXPECT_EQ(modelLabel(SpeechModel::studio), "Studio · Recommended");
    EXPECT_EQ(modelLabel(SpeechModel::enhance), "Enhance · For light noise");
    EXPECT_EQ(modelShortName(SpeechModel::enhance), "Enhance");
}

}  // namespace
}  // namespace bc::views
