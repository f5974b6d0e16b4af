// The cleanup models' labels and names, as the pickers show them.
#include <gtest/gtest.h>

#include "BrindlecoveDirect/Models/ModelTexts.h"

namespace bc::models {
namespace {

TEST(ModelTexts, ModelsAreLabelledAndNamed) {
    EXPECT_EQ(modelLabel(SpeechModel::studio), "Studio · Recommended");
    EXPECT_EQ(modelLabel(SpeechModel::enhance), "Enhance · For light noise");
    EXPECT_EQ(modelShortName(SpeechModel::enhance), "Enhance");
}

}  // namespace
}  // namespace bc::models
