// The export options sheet over a real workspace model with fake services:
// what it shows follows the desk and the session, what the user does reaches
// them, keys and focus.
#include <QButtonGroup>
#include <QCheckBox>
#include <QTest>

#include "BrindlecoveDirect/Export/ExportOptionsSheet.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {


// Drives the export options dialog through its own widgets against the workspace model and checks
// both directions: the opened recording decides the dialog's first state, and clicks and
// activations reach the desk, the preview, the queue and the downloads. The order matters: a
// recording is described, opened until ready, and only then is the dialog built over the model's
// desk and preview.
class ExportOptionsSheetTest : public ViewsFixture {};

TEST_F(ExportOptionsSheetTest, ExportSheetFollowsTheRecordingAndHandsChoicesToTheModel) {
    const auto url = file("Talk.mov");
    describe(url, 2, /*video=*/true);
    openReady(url);
    exporting::ExportOptionsSheet sheet(model->desk(), model->preview(), &window);
    EXPECT_EQ(sheet.outputGroup()->checkedId(), 1);  // a picture that can be kept: video preselected
    EXPECT_TRUE(sheet.formatBox()->isHidden());

    sheet.outputGroup()->button(0)->click();  // "Audio only"
    EXPECT_FALSE(model->desk().exportVideo());
    EXPECT_FALSE(sheet.formatBox()->isHidden());
    EXPECT_TRUE(sheet.opusQualityBox()->isHidden());

    sheet.formatBox()->setCurrentIndex(2);
    // QComboBox emits activated only for a user's choice, so setCurrentIndex alone would not count
    // as one; the signal is emitted by hand after the index is set.
    emit sheet.formatBox()->activated(2);
    EXPECT_EQ(model->desk().audioFormat(), "opus");
    EXPECT_FALSE(sheet.opusQualityBox()->isHidden());
    EXPECT_EQ(sheet.opusQualityBox()->itemText(1), QStringLiteral("Standard · 96 kbps"));

    sheet.polishToggle()->click();
    // Compared with the toggle's own state rather than a fixed value, so the check holds whichever
    // way polish starts out.
    EXPECT_EQ(model->preview().polishSettings().enabled, sheet.polishToggle()->isChecked());
    expectNamedAndReachable(&sheet);
}

TEST_F(ExportOptionsSheetTest, ARefusedModelChoiceSnapsBackAndStartsTheDownload) {
    const auto url = file("Talk.wav");
    describe(url);
    openReady(url);
    exporting::ExportOptionsSheet sheet(model->desk(), model->preview(), &window);
    const int before = sheet.modelBox()->currentIndex();
    model->sheets().setSheet(sheets::WorkspaceSheet::exportOptions);
    sheet.modelBox()->setCurrentIndex(1);  // enhance, not installed
    emit sheet.modelBox()->activated(1);
    EXPECT_EQ(sheet.modelBox()->currentIndex(), before);
    EXPECT_NE(model->preview().activeModel(), SpeechModel::enhance);
    // Exactly one start: putting the old index back must not count as another choice.
    EXPECT_EQ(downloads->starts, 1);
}

TEST_F(ExportOptionsSheetTest, ReturnChoosesTheDestinationAndEscapeDismisses) {
    const auto url = file("Talk.wav");
    describe(url);
    openReady(url);
    model->desk().showExportSheet();
    exporting::ExportOptionsSheet sheet(model->desk(), model->preview(), &window);
    sheet.show();
    fakes.exportPanelAnswer = std::nullopt;  // a cancelled panel keeps the sheet
    QTest::keyClick(&sheet, Qt::Key_Return);
    pump();
    // One proposal shows that Return did reach the panel, so the empty queue below comes from the
    // cancelled answer and not from a lost key.
    EXPECT_EQ(fakes.exportPanelProposals.size(), 1u);
    EXPECT_EQ(model->queue().jobs().size(), 0u);
    EXPECT_EQ(model->sheets().sheet(), sheets::WorkspaceSheet::exportOptions);

    fakes.exportPanelAnswer = home() / "Talk_clean.wav";
    QTest::keyClick(&sheet, Qt::Key_Return);
    // The job need not be queued when keyClick returns, so the test runs until it appears before
    // reading jobs()[0].
    runFor([&] { return model->queue().jobs().size() == 1; });
    EXPECT_FALSE(model->sheets().sheet().has_value());
    EXPECT_EQ(model->queue().jobs()[0]->request().destination, home() / "Talk_clean.wav");

    exporting::ExportOptionsSheet other(model->desk(), model->preview(), &window);
    other.show();
    QTest::keyClick(&other, Qt::Key_Escape);
    EXPECT_EQ(other.result(), QDialog::Rejected);
}

}  // namespace
}  // namespace bc::testing
