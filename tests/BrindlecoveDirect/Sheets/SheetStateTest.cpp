// The one sheet the window presents, switched by the parts that ask for it.
#include "BrindlecoveDirect/support/WorkspaceFixture.h"

namespace bc::testing {
namespace {

class SheetStateTest : public WorkspaceFixture {};

TEST_F(SheetStateTest, SheetSwitches) {
    start();
    model->sheets().setSheet(WorkspaceSheet::processing);
    model->sheets().setSheetShown(WorkspaceSheet::exportOptions, false);
    EXPECT_EQ(model->sheets().sheet(), WorkspaceSheet::processing);
    model->housekeeping().showInformation(InformationTopic::diagnostics);
    EXPECT_EQ(model->sheets().sheet(), WorkspaceSheet::information);
    EXPECT_EQ(model->housekeeping().informationTopic(), InformationTopic::diagnostics);
    model->sheets().setSheetShown(WorkspaceSheet::information, false);
    EXPECT_FALSE(model->sheets().sheet());
}

}  // namespace
}  // namespace bc::testing
