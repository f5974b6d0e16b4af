// The processing sheet and banner over a real workspace model with fake
// services: their buttons, times and texts.
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "BrindlecoveDirect/Export/ProcessingViews.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;

// Builds the processing sheet and the banner over the model's desk and preview, moves fake work
// forward by hand, and then reads labels and presses buttons. The sheet is given the run's start,
// as a time or as a function, and can be given a clock too; refresh() makes it read its sources
// again.
class ProcessingViewsTest : public ViewsFixture {};

TEST_F(ProcessingViewsTest, ProcessingSheetCancelsByButtonNeverByReturn) {
    auto job = enqueue("Long.wav");
    // A second job, so that cancelling the current export and cancelling all are different things
    // and both buttons have a use.
    enqueue("Next.wav");
    runFor([&] { return job->state() == State::preparing; });
    exporting::ProcessingSheet sheet(model->desk(), model->preview(), std::chrono::system_clock::now(), &window);
    sheet.show();
    EXPECT_EQ(sheet.cancelButton()->text(), QStringLiteral("Cancel Current Export"));
    EXPECT_FALSE(sheet.cancelAllButton()->isHidden());

    // Focus makes this the hard case: in a QDialog, Return clicks a focused button that is
    // auto-default.
    sheet.cancelButton()->setFocus();
    QTest::keyClick(&sheet, Qt::Key_Return);
    pump();
    EXPECT_EQ(job->state(), State::preparing);  // Return pressed nothing

    sheet.cancelButton()->click();
    pump();
    // Either state is right, since the pump may already have carried the cancellation to its end;
    // the button's disabled state is checked only while it is still under way.
    EXPECT_TRUE(job->state() == State::canceling || job->state() == State::canceled);
    if (job->state() == State::canceling) {
        EXPECT_FALSE(sheet.cancelButton()->isEnabled());
    }

    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(sheet.result(), QDialog::Rejected);  // "Keep Working": the work goes on
}

TEST_F(ProcessingViewsTest, ProcessingSheetElapsedTimeFollowsTheRunsStart) {
    const auto now = std::chrono::system_clock::now();
    auto started = now - std::chrono::seconds(74);
    // The start is a function capturing the variable by reference, so a later change is seen,
    // while the clock is frozen so the text is exact: 74 seconds is 1:14, and 5 seconds pads to
    // 0:05.
    exporting::ProcessingSheet sheet(model->desk(), model->preview(), [&started] { return started; }, &window, [now] { return now; });
    EXPECT_EQ(sheet.elapsedLabel()->text(), QStringLiteral("Elapsed 1:14"));
    started = now - std::chrono::seconds(5);  // a new run began while the sheet was up
    sheet.refresh();
    EXPECT_EQ(sheet.elapsedLabel()->text(), QStringLiteral("Elapsed 0:05"));
}

TEST_F(ProcessingViewsTest, BannerShowsProgressOnlyWhileNoSheetIsUp) {
    const auto url = file("Talk.wav");
    describe(url);
    // The gate has to be held before the recording is opened, so that preparation stays unfinished
    // while the banner is examined.
    fakes.gates.hold("prepare:" + url.string());
    model->preview().open({url});
    settle();
    exporting::ProcessingBanner banner(model->desk(), model->preview(), model->sheets(), &window);
    EXPECT_TRUE(exporting::showsProcessingBanner(model->desk(), model->preview()));
    EXPECT_EQ(banner.titleLabel()->text(), QStringLiteral("Cleaning your recording"));
    EXPECT_TRUE(banner.detailLabel()->text().startsWith(QStringLiteral("Talk.wav · ")));
    banner.showProgressButton()->click();
    EXPECT_EQ(model->sheets().sheet(), sheets::WorkspaceSheet::processing);
    EXPECT_FALSE(banner.showProgressButton()->isEnabled());
    // Asking for the same key again gives the gate to open; the held work then runs out while the
    // banner still exists.
    fakes.gates.hold("prepare:" + url.string())->open();
    runUntilIdle();
}

TEST_F(ProcessingViewsTest, HostileNamesShowLiterally) {
    // Markup, an ampersand, a line break and U+202E, which turns the text after it right to left,
    // so "gpj.exe" would be displayed as "exe.jpg".
    const std::string hostile = "<b>Bold</b> & \u202Egpj.exe\nsecond line.wav";
    auto job = enqueue(hostile);
    exporting::ProcessingSheet sheet(model->desk(), model->preview(), std::chrono::system_clock::now(), &window);
    runFor([&] { return job->state() == State::preparing; });
    sheet.refresh();
    // QLabel's default format guesses, and would render a name that looks like HTML as rich text,
    // so every label in the sheet, nested ones included, must be set to plain text.
    for (QLabel* label : sheet.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace bc::testing
