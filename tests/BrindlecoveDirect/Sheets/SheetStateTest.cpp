// The one sheet the window presents, switched by the parts that ask for it.
#include "BrindlecoveDirect/support/WorkspaceFixture.h"

namespace bc::testing {
namespace {

class SheetStateTest : public WorkspaceFixture {};

TEST_F(SheetStateTest, SheetSwitches) {
    start();
    model->sheets().setSheet(sheets::WorkspaceSheet::processing);
    model->sheets().setSheetShown(sheets::WorkspaceSheet::exportOptions, false);
    EXPECT_EQ(model->sheets().sheet(), sheets::WorkspaceSheet::processing);
    model->housekeeping().showInformation(housekeeping::InformationTopic::diagnostics);
    EXPECT_EQ(model->sheets().sheet(), sheets::WorkspaceSheet::information);
    EXPECT_EQ(model->housekeeping().informationTopic(), housekeeping::InformationTopic::diagnostics);
    model->sheets().setSheetShown(sheets::WorkspaceSheet::information, false);
    EXPECT_FALSE(model->sheets().sheet());
}

}  // namespace
}  // namespace bc::testing
