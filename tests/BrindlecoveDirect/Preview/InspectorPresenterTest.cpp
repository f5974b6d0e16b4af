// The inspector's rules: track rows, the cleanup amount and the note under
// the model picker.
#include "BrindlecoveDirect/Preview/InspectorPresenter.h"

#include <gtest/gtest.h>

namespace bc::preview {
namespace {

TEST(InspectorPresenter, TrackAmountAndExportNoteTexts) {
    EXPECT_EQ(trackRowText({3, "Surround", 6, 48000}), "Surround · 6 ch · Unsupported");
    EXPECT_FALSE(trackSelectable({3, "Surround", 6, 48000}));
    EXPECT_EQ(trackRowText({1, "Main", 2, 48000}), "Main · 2 ch");
    // 0.995 must read 99%, so that 100% appears only at the full amount. 0.29 is stored as a float
    // slightly below that value, and cutting off its exact product would show 28%.
    for (auto [amount, text] : {std::pair{0.995f, "99%"}, std::pair{1.0f, "100%"}, std::pair{0.0f, "0%"},
                                std::pair{0.29f, "29%"}, std::pair{0.5f, "50%"}})
        EXPECT_EQ(amountText(amount), text) << amount;
    EXPECT_EQ(exportNote(SpeechModel::studio), "Compare with Listen above. The model you pick is used for export.");
    EXPECT_EQ(exportNote(SpeechModel::fast), "Studio gives the best sound. The model you pick is used for export.");
    // With false as the second argument, fast loses the advice about Studio and gets the same note
    // as studio.
    EXPECT_EQ(exportNote(SpeechModel::fast, false), "Compare with Listen above. The model you pick is used for export.");
}

}  // namespace
}  // namespace bc::preview
