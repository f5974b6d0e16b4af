// The export choices' texts, checked against the literal wording users read.
#include <gtest/gtest.h>

#include "BrindlecoveDirect/Export/ExportChoiceTexts.h"

namespace bc::exporting {
namespace {

TEST(ExportChoiceTexts, OpusQualityLabelsNameTheRatesOfTheTrackOrOfBothLayouts) {
    struct Row {
        OpusQuality quality;
        std::optional<int> channels;
        const char* label;
    };
    // Six channels get the same rates as two, and a count of 0 falls back to the mono rate.
    // Without a count the label gives both: high reads 128 mono, 160 stereo.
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

TEST(ExportChoiceTexts, CleanupIsTheFastAmountAndFullForTheOtherModels) {
    // An amount just under full must not read as 100, so 0.999 gives 99 rather than rounding up.
    // The next row guards the other side: 0.29f is stored slightly below 0.29, and cutting off its
    // exact product with 100 would give 28.
    EXPECT_EQ(cleanupPercent(SpeechModel::fast, 0.999f), 99);
    EXPECT_EQ(cleanupPercent(SpeechModel::fast, 0.29f), 29);
    EXPECT_EQ(cleanupPercent(SpeechModel::fast, 1.0f), 100);
    EXPECT_EQ(cleanupPercent(SpeechModel::studio, 0.2f), 100);
    EXPECT_EQ(cleanupPercent(SpeechModel::enhance, 0.0f), 100);
    // Agrees with the percentage above: Fast at 0.999 shows 99 and still blends, while Studio
    // shows 100 and never mixes, even at 0.5.
    EXPECT_TRUE(blendsOriginal(SpeechModel::fast, 0.999f));
    EXPECT_FALSE(blendsOriginal(SpeechModel::fast, 1.0f));
    EXPECT_FALSE(blendsOriginal(SpeechModel::studio, 0.5f));
}

TEST(ExportChoiceTexts, FormatsAreOfferedInTheirOrder) {
    const auto& formats = audioFormatChoices();
    ASSERT_EQ(formats.size(), 4u);
    EXPECT_EQ(formats[0].label, "WAV · 48 kHz Float32");
    EXPECT_EQ(formats[3].value, "webm");
    EXPECT_EQ(formats[3].label, "Opus · WebM (.webm)");
    // The lookup matches the stored value exactly, including its letter case, and gives no index
    // for an unknown format.
    EXPECT_EQ(audioFormatIndex("opus"), 2u);
    EXPECT_FALSE(audioFormatIndex("OPUS").has_value());
    EXPECT_FALSE(audioFormatIndex("flac").has_value());
}

}  // namespace
}  // namespace bc::exporting
