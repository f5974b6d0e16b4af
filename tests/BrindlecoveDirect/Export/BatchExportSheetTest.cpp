// The batch export sheet over a real workspace model with fake services.
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "BrindlecoveDirect/Export/BatchExportSheet.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {


class BatchExportSheetTest : public ViewsFixture {};

// The sheet stays alive while the session changes beneath it: its text and button must follow the
// model from two candidates to none without being rebuilt.
TEST_F(BatchExportSheetTest, BatchSheetCountsCandidatesAndNeedsOne) {
    const auto a = file("A.wav");
    const auto b = file("B.wav");
    describe(a);
    describe(b);
    model->preview().open({a, b});
    runUntilIdle();
    exporting::BatchExportSheet sheet(model->desk(), model->preview(), &window);
    EXPECT_EQ(sheet.intro()->text().toStdString(), exporting::batchIntroText(2));
    EXPECT_TRUE(sheet.chooseFolderButton()->isEnabled());

    sheet.formatBox()->setCurrentIndex(3);
    // Qt emits activated for a user's choice, not for setCurrentIndex, so the test emits it by
    // hand; otherwise the desk would not hear of the new format through that signal.
    emit sheet.formatBox()->activated(3);
    EXPECT_EQ(model->desk().batchFormat(), "webm");
    EXPECT_FALSE(sheet.opusQualityBox()->isHidden());
    // The quality labels name both layouts here, since a batch can mix mono and stereo recordings.
    EXPECT_EQ(sheet.opusQualityBox()->itemText(2), QStringLiteral("High · 128 kbps mono, 160 stereo"));

    model->preview().removeFromSession(a);
    model->preview().removeFromSession(b);
    pump();
    EXPECT_EQ(sheet.intro()->text().toStdString(), exporting::batchIntroText(0));
    EXPECT_FALSE(sheet.chooseFolderButton()->isEnabled());
    sheet.show();
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
    expectNamedAndReachable(&sheet);
}

}  // namespace
}  // namespace bc::testing
