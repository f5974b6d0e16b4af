// The sheets bound to a real workspace model over fake services: what they
// show follows the model, what the user does reaches it, keys and focus.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "BrindlecoveDirect/Export/BatchExportSheet.h"
#include "BrindlecoveDirect/Export/ExportOptionsSheet.h"
#include "BrindlecoveDirect/Export/ProcessingViews.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/views/ViewsFixture.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;

// Opens or queues recordings through the model, builds a sheet or the banner over it, and then
// compares what the widgets show with the state of the desk, the preview, the queue and the
// current sheet. Opening and describing come before building where the first display depends on
// the recording. Choices in a combo box take two steps, setCurrentIndex() and then activated,
// because Qt sends that signal only for a user's choice. Work that must still be in progress is
// caught in its preparing state or held at a named gate.
class SheetsTest : public ViewsFixture {};

// Every enabled control a user could reach is named and in the Tab chain.
void expectNamedAndReachable(QWidget* root) {
    root->show();
    QApplication::processEvents();
    // The focus chain is a ring that also holds widgets that take no focus. The walk stops at the
    // first widget seen twice, so it ends wherever it began.
    std::set<QWidget*> reached;
    QWidget* first = root->nextInFocusChain();
    for (QWidget* w = first; w && !reached.count(w); w = w->nextInFocusChain()) reached.insert(w);
    for (QWidget* w : root->findChildren<QWidget*>()) {
        // Hidden and disabled controls are passed over, so the result depends on the state the
        // sheet is in when this is called.
        if (!w->isVisibleTo(root) || !w->isEnabled()) continue;
        if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w)) continue;
        // A button may fall back on its visible text. A combo box has no such text, so without an
        // accessible name it fails the check.
        const QString name = w->accessibleName().isEmpty() ? qobject_cast<QAbstractButton*>(w)
                                                                 ? qobject_cast<QAbstractButton*>(w)->text()
                                                                 : QString()
                                                           : w->accessibleName();
        EXPECT_FALSE(name.isEmpty()) << w->metaObject()->className();
        // A control that refuses focus still needs a name, but no place in the chain.
        if (w->focusPolicy() != Qt::NoFocus) {
            EXPECT_TRUE(reached.count(w)) << name.toStdString();
        }
    }
}

TEST_F(SheetsTest, ExportSheetFollowsTheRecordingAndHandsChoicesToTheModel) {
    const auto url = file("Talk.mov");
    describe(url, 2, /*video=*/true);
    openReady(url);
    views::ExportOptionsSheet sheet(model->desk(), model->preview(), &window);
    EXPECT_EQ(sheet.outputGroup()->checkedId(), 1);  // a picture that can be kept: video preselected
    EXPECT_TRUE(sheet.formatBox()->isHidden());

    // Formats matter only for audio, so the box appears now. The quality box stays hidden until a
    // format that uses it is chosen.
    sheet.outputGroup()->button(0)->click();  // "Audio only"
    EXPECT_FALSE(model->desk().exportVideo());
    EXPECT_FALSE(sheet.formatBox()->isHidden());
    EXPECT_TRUE(sheet.opusQualityBox()->isHidden());

    sheet.formatBox()->setCurrentIndex(2);
    emit sheet.formatBox()->activated(2);
    EXPECT_EQ(model->desk().audioFormat(), "opus");
    EXPECT_FALSE(sheet.opusQualityBox()->isHidden());
    EXPECT_EQ(sheet.opusQualityBox()->itemText(1), QStringLiteral("Standard · 96 kbps"));

    sheet.polishToggle()->click();
    // Compared with the toggle instead of a fixed value, so the test holds whatever the default
    // is.
    EXPECT_EQ(model->preview().polishSettings().enabled, sheet.polishToggle()->isChecked());
    expectNamedAndReachable(&sheet);
}

TEST_F(SheetsTest, ARefusedModelChoiceSnapsBackAndStartsTheDownload) {
    const auto url = file("Talk.wav");
    describe(url);
    openReady(url);
    views::ExportOptionsSheet sheet(model->desk(), model->preview(), &window);
    // Kept because the next steps really move the box to row 1; the refusal has to bring it back
    // to this row.
    const int before = sheet.modelBox()->currentIndex();
    model->sheets().setSheet(WorkspaceSheet::exportOptions);
    sheet.modelBox()->setCurrentIndex(1);  // enhance, not installed
    emit sheet.modelBox()->activated(1);
    EXPECT_EQ(sheet.modelBox()->currentIndex(), before);
    EXPECT_NE(model->preview().activeModel(), SpeechModel::enhance);
    // One refused choice starts exactly one download, and the active model doesn't become enhance
    // in the meantime.
    EXPECT_EQ(downloads->starts, 1);
}

TEST_F(SheetsTest, ReturnChoosesTheDestinationAndEscapeDismisses) {
    const auto url = file("Talk.wav");
    describe(url);
    openReady(url);
    model->desk().showExportSheet();
    views::ExportOptionsSheet sheet(model->desk(), model->preview(), &window);
    sheet.show();
    fakes.exportPanelAnswer = std::nullopt;  // a cancelled panel keeps the sheet
    QTest::keyClick(&sheet, Qt::Key_Return);
    pump();
    // One proposal proves that Return got as far as the destination panel. The cancelled answer
    // then queues nothing and leaves the sheet up.
    EXPECT_EQ(fakes.exportPanelProposals.size(), 1u);
    EXPECT_EQ(model->queue().jobs().size(), 0u);
    EXPECT_EQ(model->sheets().sheet(), WorkspaceSheet::exportOptions);

    fakes.exportPanelAnswer = home() / "Talk_clean.wav";
    QTest::keyClick(&sheet, Qt::Key_Return);
    // The job is awaited through the executor. Once it is queued the model has no current sheet,
    // so sheet() is an empty optional.
    runFor([&] { return model->queue().jobs().size() == 1; });
    EXPECT_FALSE(model->sheets().sheet().has_value());
    EXPECT_EQ(model->queue().jobs()[0]->request().destination, home() / "Talk_clean.wav");

    views::ExportOptionsSheet other(model->desk(), model->preview(), &window);
    other.show();
    QTest::keyClick(&other, Qt::Key_Escape);
    EXPECT_EQ(other.result(), QDialog::Rejected);
}

TEST_F(SheetsTest, BatchSheetCountsCandidatesAndNeedsOne) {
    const auto a = file("A.wav");
    const auto b = file("B.wav");
    describe(a);
    describe(b);
    model->preview().open({a, b});
    // Both recordings must be through preparing before the sheet counts its candidates.
    runUntilIdle();
    views::BatchExportSheet sheet(model->desk(), model->preview(), &window);
    // The expected sentence comes from the same function the views offer, so this checks the count
    // of 2 and not the wording.
    EXPECT_EQ(sheet.intro()->text().toStdString(), views::batchIntroText(2));
    EXPECT_TRUE(sheet.chooseFolderButton()->isEnabled());

    sheet.formatBox()->setCurrentIndex(3);
    emit sheet.formatBox()->activated(3);
    EXPECT_EQ(model->desk().batchFormat(), "webm");
    // The quality choice belongs to webm here, as it does to opus in the single export sheet.
    EXPECT_FALSE(sheet.opusQualityBox()->isHidden());
    EXPECT_EQ(sheet.opusQualityBox()->itemText(2), QStringLiteral("High · 128 kbps mono, 160 stereo"));

    // Taking both recordings out while the sheet exists brings the count from 2 to 0, which must
    // also disable the folder button.
    model->preview().removeFromSession(a);
    model->preview().removeFromSession(b);
    pump();
    EXPECT_EQ(sheet.intro()->text().toStdString(), views::batchIntroText(0));
    EXPECT_FALSE(sheet.chooseFolderButton()->isEnabled());
    sheet.show();
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
    // The helper shows the sheet again after Escape. The folder button is disabled by now, so it
    // is not among the controls checked.
    expectNamedAndReachable(&sheet);
}

TEST_F(SheetsTest, ProcessingSheetCancelsByButtonNeverByReturn) {
    auto job = enqueue("Long.wav");
    enqueue("Next.wav");
    // Long.wav has to be in progress to be the current export. Next.wav waits behind it, which
    // gives "cancel all" a reason to be shown.
    runFor([&] { return job->state() == State::preparing; });
    views::ProcessingSheet sheet(model->desk(), model->preview(), std::chrono::system_clock::now(), &window);
    sheet.show();
    EXPECT_EQ(sheet.cancelButton()->text(), QStringLiteral("Cancel Current Export"));
    EXPECT_FALSE(sheet.cancelAllButton()->isHidden());

    // In a Qt dialog Return can press the focused button when it is an auto-default one. Focus is
    // put on the cancel button so that a stray Return would show up as a cancelled job.
    sheet.cancelButton()->setFocus();
    QTest::keyClick(&sheet, Qt::Key_Return);
    pump();
    EXPECT_EQ(job->state(), State::preparing);  // Return pressed nothing

    sheet.cancelButton()->click();
    pump();
    // How far the cancel has come after pump() is left open, so both states pass. The disabled
    // button is checked only while canceling lasts.
    EXPECT_TRUE(job->state() == State::canceling || job->state() == State::canceled);
    if (job->state() == State::canceling) {
        EXPECT_FALSE(sheet.cancelButton()->isEnabled());
    }

    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(sheet.result(), QDialog::Rejected);  // "Keep Working": the work goes on
}

TEST_F(SheetsTest, ProcessingSheetElapsedTimeFollowsTheRunsStart) {
    const auto now = std::chrono::system_clock::now();
    auto started = now - std::chrono::seconds(74);
    // The start is captured by reference, so the later assignment reaches the sheet; the clock is
    // a fixed copy. 74 s is 60 + 14, shown as 1:14.
    views::ProcessingSheet sheet(model->desk(), model->preview(), [&started] { return started; }, &window, [now] { return now; });
    EXPECT_EQ(sheet.elapsedLabel()->text(), QStringLiteral("Elapsed 1:14"));
    started = now - std::chrono::seconds(5);  // a new run began while the sheet was up
    // Refreshed by hand, so the label doesn't wait for a timer. Seconds are padded to two digits:
    // 5 s gives 0:05.
    sheet.refresh();
    EXPECT_EQ(sheet.elapsedLabel()->text(), QStringLiteral("Elapsed 0:05"));
}

TEST_F(SheetsTest, BannerShowsProgressOnlyWhileNoSheetIsUp) {
    const auto url = file("Talk.wav");
    describe(url);
    // Held before the recording is opened, so cleaning stops there and the banner has work to
    // show. settle() follows because runUntilIdle() would wait for a preparation that can't end
    // yet.
    fakes.gates.hold("prepare:" + url.string());
    model->preview().open({url});
    settle();
    views::ProcessingBanner banner(model->desk(), model->preview(), model->sheets(), &window);
    EXPECT_TRUE(views::showsProcessingBanner(model->desk(), model->preview()));
    EXPECT_EQ(banner.titleLabel()->text(), QStringLiteral("Cleaning your recording"));
    EXPECT_TRUE(banner.detailLabel()->text().startsWith(QStringLiteral("Talk.wav · ")));
    // The click makes processing the current sheet, and the banner then disables its own button.
    banner.showProgressButton()->click();
    EXPECT_EQ(model->sheets().sheet(), WorkspaceSheet::processing);
    EXPECT_FALSE(banner.showProgressButton()->isEnabled());
    // Opened so that the preparation can end while the model still exists.
    fakes.gates.hold("prepare:" + url.string())->open();
    runUntilIdle();
}

TEST_F(SheetsTest, HostileNamesShowLiterally) {
    // The name combines markup, an ampersand, the right-to-left override U+202E and a line break.
    const std::string hostile = "<b>Bold</b> & \u202Egpj.exe\nsecond line.wav";
    auto job = enqueue(hostile);
    views::ProcessingSheet sheet(model->desk(), model->preview(), std::chrono::system_clock::now(), &window);
    runFor([&] { return job->state() == State::preparing; });
    sheet.refresh();
    // A QLabel left at its default format guesses whether text is rich and would render the tags.
    // Every label in the sheet is checked, since the name could appear in more than one.
    for (QLabel* label : sheet.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

}  // namespace
}  // namespace bc::testing
