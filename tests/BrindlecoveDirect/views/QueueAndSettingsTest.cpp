// The queue panel over the real export queue, and the Settings window over
// the real preferences store.
#include <QAction>
#include <QDialog>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "BrindlecoveDirect/Export/QueuePanel.h"
#include "BrindlecoveDirect/Housekeeping/SettingsWindow.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/views/ViewsFixture.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;
using Kind = DownloadState::Phase::Kind;

// Checks each view from both sides: a test acts on a widget and reads the model or the
// preferences, or changes those and reads the widgets. A started export stays in preparing until
// its gate, named "export-prepare:" plus the source path, is opened. Tests with such a job
// therefore cancel it, open the gate and run the executor until the queue stops. Views are locals
// of the test body, so they go before the fixture destroys the model they refer to.
class QueuePanelTest : public ViewsFixture {
protected:
    std::vector<std::filesystem::path> revealed;
    views::Revealer reveal() {
        // Captures the fixture, which outlives the panels built in the test bodies. Each call
        // replaces the stored paths instead of adding to them.
        return [this](const std::vector<std::filesystem::path>& paths) { revealed = paths; };
    }
};

TEST_F(QueuePanelTest, MenusReachTheQueueInOrderAndFollowItsState) {
    auto running = enqueue("A.wav");
    auto queued = enqueue("B.wav");
    // A.wav must have left the queued state before the menus are used, or there would be no
    // current export to tell apart from the remaining ones.
    runFor([&] { return running->state() == State::preparing; });
    views::QueuePanel panel(model->desk(), model->preview(), reveal(), &window);
    EXPECT_TRUE(panel.cancelCurrentAction()->isEnabled());
    EXPECT_FALSE(panel.retryFailedAction()->isEnabled());
    EXPECT_FALSE(panel.timeLeftLabel()->isHidden());

    // Cancelling the remaining jobs takes B.wav at once, without a turn of the executor, and
    // leaves the one in progress alone.
    panel.cancelRemainingAction()->trigger();
    EXPECT_EQ(queued->state(), State::canceled);
    EXPECT_NE(running->state(), State::canceled);
    panel.cancelAllAction()->trigger();
    // The gate is opened only after the cancel, so the job wakes up already cancelled and ends as
    // canceled instead of exporting. Without opening it the wait below would run into its 10 s
    // limit.
    fakes.gates.hold("export-prepare:" + running->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
    EXPECT_EQ(running->state(), State::canceled);
    EXPECT_FALSE(panel.cancelCurrentAction()->isEnabled());
    EXPECT_TRUE(panel.timeLeftLabel()->isHidden());

    // Canceled jobs count as finished: both go, and with no jobs left the panel is no longer
    // wanted.
    panel.clearFinishedAction()->trigger();
    EXPECT_TRUE(model->queue().jobs().empty());
    EXPECT_FALSE(views::showsQueuePanel(model->desk()));
}

TEST_F(QueuePanelTest, RetryFailedIsOfferedOnlyAfterAFailure) {
    ExportRequest request;
    request.source = file("Bad.wav");
    request.destination = home() / "gone" / "Bad_clean.wav";
    // The failure is keyed by destination and set before the job is queued, so it is in place when
    // the export runs. Its message is what the row later shows as detail text.
    fakes.exportFailures[request.destination] = std::make_exception_ptr(Failure("Choose a new output filename."));
    views::QueuePanel panel(model->desk(), model->preview(), reveal(), &window);
    auto job = model->queue().enqueue(request);
    runFor([&] { return job->state() == State::failed; });
    pump();
    EXPECT_TRUE(panel.retryFailedAction()->isEnabled());
    const auto rows = panel.list()->visibleRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->statusLabel()->text(), QStringLiteral("Failed"));
    EXPECT_EQ(rows[0]->detailLabel()->text(), QStringLiteral("Choose a new output filename."));
    EXPECT_EQ(rows[0]->actionButton()->text(), QStringLiteral("Retry"));
}

TEST_F(QueuePanelTest, RowsArePooledAndRebindAsTheListScrolls) {
    // 500 queued jobs behind a held first one.
    std::vector<std::shared_ptr<ExportJob>> jobs;
    // The vector keeps its own shared pointers, so its indexes stay fixed even when the queue
    // drops a job: jobs[300] is Job300.wav throughout.
    for (int i = 0; i < 500; ++i) jobs.push_back(enqueue("Job" + std::to_string(i) + ".wav"));
    views::QueuePanel panel(model->desk(), model->preview(), reveal(), &window);
    window.show();
    panel.resize(900, 400);
    panel.show();
    pump();
    EXPECT_EQ(panel.list()->height(), 180);
    // The number of row widgets depends on the height of the list, not on the number of jobs: 500
    // jobs, at most 6 rows.
    EXPECT_LE(panel.list()->pooledRows(), 6);

    QScrollBar* bar = panel.list()->verticalScrollBar();
    // The scroll bar counts in pixels, so 300 row heights bring the job with index 300 to the top.
    // Names count from 0, hence Job300.wav.
    bar->setValue(300 * views::QueueRow::kHeight);
    pump();
    auto rows = panel.list()->visibleRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()->nameLabel()->text(), QStringLiteral("Job300.wav"));
    EXPECT_EQ(rows.front()->actionButton()->accessibleName(), QStringLiteral("Remove pending export Job300.wav"));

    // A state change updates the row in place: same widget, new word.
    views::QueueRow* shown = rows.front();
    // The scroll offset stays while the later jobs move up by one, so the top row now stands for
    // Job301.wav. The pointer comparison shows that the widget was bound again, not replaced.
    model->queue().remove(*jobs[300]);
    pump();
    rows = panel.list()->visibleRows();
    EXPECT_EQ(rows.front(), shown);
    EXPECT_EQ(rows.front()->nameLabel()->text(), QStringLiteral("Job301.wav"));
    model->queue().cancelRemaining();
    pump();
    EXPECT_EQ(panel.list()->visibleRows().front()->statusLabel()->text(), QStringLiteral("Canceled"));
    // cancelRemaining() spares the job in progress, so the first one needs its own cancel and an
    // open gate before the queue can stop.
    model->queue().cancel();
    fakes.gates.hold("export-prepare:" + jobs[0]->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
}

TEST_F(QueuePanelTest, ListHeightAndExpansion) {
    views::QueuePanel panel(model->desk(), model->preview(), reveal(), &window);
    // An empty list keeps a height of 50. After that each job adds 66, so one gives 66 and two
    // give 132; the 500 jobs of the scrolling test stop at 180.
    EXPECT_EQ(panel.list()->maximumHeight(), 50);
    auto job = enqueue("One.wav");
    pump();
    EXPECT_EQ(panel.list()->maximumHeight(), 66);
    enqueue("Two.wav");
    pump();
    EXPECT_EQ(panel.list()->maximumHeight(), 132);
    // The expanded state lives in the desk, not in the panel, so the click is checked in both
    // places.
    panel.expandButton()->click();
    EXPECT_FALSE(model->desk().showQueue());
    EXPECT_TRUE(panel.list()->isHidden());
    EXPECT_FALSE(panel.cancelMenuButton()->isHidden());  // collapsed, work still shows its menus
    model->queue().cancelRemaining();
    model->queue().cancel();
    fakes.gates.hold("export-prepare:" + job->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
}

class SettingsTest : public ViewsFixture {
protected:
    std::unique_ptr<views::SettingsWindow> settings() {
        views::SettingsHooks hooks;
        // A fixed size makes the label predictable. It is shown in decimal megabytes: 584,500,000
        // bytes divided by 1,000,000 gives "584.5 MB".
        hooks.installedSize = [] { return std::int64_t{584'500'000}; };
        return std::make_unique<views::SettingsWindow>(model->preview(), model->desk(), model->housekeeping(), preferences,
                                                        executor, hooks);
    }
};

TEST_F(SettingsTest, FirstLaunchShowsTheDefaults) {
    auto form = settings();
    EXPECT_EQ(form->defaultModelBox()->currentText(), QStringLiteral("Studio · Recommended"));
    EXPECT_TRUE(form->polishToggle()->isChecked());
    EXPECT_EQ(form->strengthBox()->currentText(), QStringLiteral("Standard"));
    EXPECT_EQ(form->targetBox()->currentText(), QStringLiteral("Podcast · \u221216 LUFS"));
    EXPECT_EQ(form->formatBox()->currentText(), QStringLiteral("WAV · 48 kHz Float32"));
    EXPECT_TRUE(form->rememberToggle()->isChecked());
    EXPECT_TRUE(form->autoReleaseToggle()->isChecked());
    EXPECT_FALSE(form->revealToggle()->isChecked());
    EXPECT_FALSE(form->notifyToggle()->isChecked());
    // The form is never shown here, so isVisible() would be false for all its children. isHidden()
    // tells whether the button itself was hidden.
    EXPECT_TRUE(form->removeEnhanceButton()->isHidden());
    EXPECT_TRUE(form->deletePartialButton()->isHidden());
}

TEST_F(SettingsTest, ClosesWithItsButtonEscapeAndCtrlW) {
    auto form = settings();
    // The same form is shown again for each way, so closing must only hide it. The unique_ptr
    // keeps ownership; a form that deleted itself on close would leave it dangling.
    const std::function<void(views::SettingsWindow&)> ways[] = {
        [](views::SettingsWindow& w) { w.closeButton()->click(); },
        [](views::SettingsWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); },
        [](views::SettingsWindow& w) { QTest::keyClick(&w, Qt::Key_W, Qt::ControlModifier); },
    };
    int way = 0;
    for (const auto& close : ways) {
        // Adds the index of the way to a failure message: 0 for the button, 1 for Escape, 2 for
        // Ctrl+W.
        SCOPED_TRACE(way++);
        form->show();
        // Qt matches window shortcuts only in the active window, so the form is activated before
        // keys are sent to it.
        QApplication::setActiveWindow(form.get());
        pump();
        ASSERT_TRUE(form->isVisible());
        close(*form);
        pump();
        EXPECT_FALSE(form->isVisible());
    }
}

TEST_F(SettingsTest, OutsideWritesShowAndUserChangesAreStored) {
    auto form = settings();
    // The form is read right after the write, with no event processing between, so it has to
    // follow the store synchronously.
    preferences.setText("audioFormat", "m4a");
    EXPECT_EQ(form->formatBox()->currentText(), QStringLiteral("M4A · 48 kHz AAC"));
    preferences.setText("audioFormat", "flac");  // not one of the four: no row, value kept
    EXPECT_EQ(form->formatBox()->currentIndex(), -1);
    EXPECT_EQ(preferences.text("audioFormat"), "flac");

    form->revealToggle()->click();
    EXPECT_EQ(preferences.boolValue("revealAfterExport"), true);
    form->formatBox()->setCurrentIndex(2);
    // Qt emits activated only for a choice by the user, not for setCurrentIndex(), so the test
    // moves the box and then sends the signal itself.
    emit form->formatBox()->activated(2);
    EXPECT_EQ(preferences.text("audioFormat"), "opus");
    EXPECT_EQ(model->desk().audioFormat(), "opus");

    // Remembering off forgets the recents for good.
    preferences.setData("recentMedia", "[]");
    // The toggle starts checked, so one click turns remembering off. The entry is written first so
    // that there is something to forget.
    form->rememberToggle()->click();
    EXPECT_FALSE(preferences.contains("recentMedia"));
    EXPECT_TRUE(model->preview().recents().empty());
}

TEST_F(SettingsTest, DefaultModelSwitchesTheWindowOnlyWithoutAPreparedRecording) {
    auto form = settings();
    // With no recording open, the choice changes both the stored default and the model in use.
    form->defaultModelBox()->setCurrentIndex(2);
    emit form->defaultModelBox()->activated(2);
    EXPECT_EQ(preferences.text("defaultCleanupModel"), "fast");
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::fast);

    const auto url = file("Talk.wav");
    describe(url);
    openReady(url);
    // With Talk.wav prepared, only the stored default moves to studio. The active model stays
    // fast, so the open recording keeps the model it has.
    form->defaultModelBox()->setCurrentIndex(0);
    emit form->defaultModelBox()->activated(0);
    EXPECT_EQ(preferences.text("defaultCleanupModel"), "studio");
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::fast);
}

TEST_F(SettingsTest, ARefusedNotificationTurnsTheSwitchOffWithItsSentence) {
    fakes.permission = NotificationPermission::refused;
    auto form = settings();
    form->notifyToggle()->click();
    // The refusal is awaited through the executor, so the switch and the label are read only once
    // the model holds the error.
    runFor([&] { return model->housekeeping().notificationError().has_value(); });
    pump();
    EXPECT_FALSE(form->notifyToggle()->isChecked());
    EXPECT_FALSE(form->notificationErrorLabel()->isHidden());
    // Compared with the model's own sentence, so the wording can change without touching this
    // test.
    EXPECT_EQ(form->notificationErrorLabel()->text().toStdString(), *model->housekeeping().notificationError());
}

TEST_F(SettingsTest, EnhanceRowsByPhaseAndRemovalWaitsForWork) {
    downloads->setPhase(Kind::installed);
    auto form = settings();
    EXPECT_FALSE(form->removeEnhanceButton()->isHidden());
    EXPECT_EQ(form->installedSizeLabel()->text(), QStringLiteral("584.5 MB"));
    EXPECT_TRUE(form->removeEnhanceButton()->isEnabled());

    // A job blocks removal and cache release as soon as it is queued; the test doesn't wait for it
    // to start.
    auto job = enqueue("Long.wav");
    pump();
    EXPECT_FALSE(form->removeEnhanceButton()->isEnabled());
    EXPECT_FALSE(form->releaseCacheButton()->isEnabled());
    EXPECT_EQ(form->removeEnhanceButton()->toolTip(), QStringLiteral("Wait for the current cleaning or exports to finish."));
    model->queue().cancel();
    fakes.gates.hold("export-prepare:" + job->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
    pump();
    EXPECT_TRUE(form->removeEnhanceButton()->isEnabled());

    // The click only asks for confirmation. The removal count of the fake shows that Escape ends
    // it there.
    form->removeEnhanceButton()->click();
    ASSERT_NE(form->confirmation(), nullptr);
    QTest::keyClick(static_cast<QWidget*>(form->confirmation()), Qt::Key_Escape);  // cancel: nothing removed
    pump();
    EXPECT_EQ(downloads->removals, 0);

    downloads->setPhase(Kind::paused);
    // The form already exists, so the new phase is announced to it by signal. In the paused phase
    // the remove button gives way to the one for the partial download.
    emit downloads->changed(DownloadState::Field::phase);
    EXPECT_TRUE(form->removeEnhanceButton()->isHidden());
    EXPECT_FALSE(form->deletePartialButton()->isHidden());
}

}  // namespace
}  // namespace bc::testing
