// The queue panel over the real export queue.
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>

#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "BrindlecoveDirect/Export/QueuePanel.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;

// Adds nothing to its base but a suite name. The tests steer the real queue through gates: a job
// stands at its prepare gate until the test opens it, which makes "running" a state that lasts as
// long as a test needs.
class QueuePanelTest : public ViewsFixture {};

TEST_F(QueuePanelTest, MenusReachTheQueueInOrderAndFollowItsState) {
    auto running = enqueue("A.wav");
    auto queued = enqueue("B.wav");
    // Waits until the first job stands at its prepare gate, so that the panel is built over one
    // running and one queued job and has to read a state that was there before it.
    runFor([&] { return running->state() == State::preparing; });
    exporting::QueuePanel panel(model->desk(), model->preview(), &window);
    EXPECT_TRUE(panel.cancelCurrentAction()->isEnabled());
    EXPECT_FALSE(panel.retryFailedAction()->isEnabled());
    EXPECT_FALSE(panel.timeLeftLabel()->isHidden());

    // Cancels the waiting job and leaves the running one alone, which the next two checks tell
    // apart.
    panel.cancelRemainingAction()->trigger();
    EXPECT_EQ(queued->state(), State::canceled);
    EXPECT_NE(running->state(), State::canceled);
    panel.cancelAllAction()->trigger();
    // The running job is standing at its gate, so it can act on the cancel once the gate opens.
    // Without this the wait below would not come to its end.
    fakes.gates.hold("export-prepare:" + running->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
    EXPECT_EQ(running->state(), State::canceled);
    EXPECT_FALSE(panel.cancelCurrentAction()->isEnabled());
    EXPECT_TRUE(panel.timeLeftLabel()->isHidden());

    // Both jobs were canceled, and canceled counts as finished. Clearing therefore empties the
    // queue, and with no jobs left the panel is no longer wanted.
    panel.clearFinishedAction()->trigger();
    EXPECT_TRUE(model->queue().jobs().empty());
    EXPECT_FALSE(exporting::showsQueuePanel(model->desk()));
}

// In the sidebar at the smallest window every header control is whole and
// apart from the others, and the counts read on two lines at most; with the
// room, the Cancel menu stands beside the time left.
TEST_F(QueuePanelTest, TheHeaderKeepsEveryControlWholeInANarrowSidebar) {
    auto running = enqueue("A.wav");
    enqueue("B.wav");
    runFor([&] { return running->state() == State::preparing; });
    for (const int width : {140, 160, 210, 320}) {
        SCOPED_TRACE(width);
        // A new panel for each width, without a parent, so that no layout from the width before
        // carries over.
        exporting::QueuePanel panel(model->desk(), model->preview());
        panel.resize(width, 400);
        panel.show();
        pump();
        // The positions read below are real only after the panel was shown, its events ran and its
        // layout was applied.
        panel.layout()->activate();
        const QRect inside = panel.rect();
        std::vector<QRect> controls;
        // The order of this list matters: the checks after the loop take the Cancel menu as
        // controls[2] and the time left as controls[3].
        for (QWidget* control : std::initializer_list<QWidget*>{panel.expandButton(), panel.actionsMenuButton(),
                                                                panel.cancelMenuButton(), panel.timeLeftLabel()}) {
            ASSERT_FALSE(control->isHidden());
            // Positions are brought into the panel's own coordinates, since a control's geometry
            // is relative to its direct parent and two of them could not be compared otherwise.
            const QRect at(control->mapTo(&panel, QPoint(0, 0)), control->size());
            EXPECT_TRUE(inside.contains(at)) << control->metaObject()->className();
            if (control != panel.timeLeftLabel())
                EXPECT_GE(at.width(), control->minimumSizeHint().width()) << control->metaObject()->className();
            // Compares with the controls already placed, so the four of them are checked as six
            // pairs and none against itself.
            for (const QRect& other : controls) {
                EXPECT_FALSE(at.intersects(other)) << control->metaObject()->className() << " " << at.x() << ","
                                                   << at.y() << " " << at.width() << "x" << at.height() << " and "
                                                   << other.x() << "," << other.y() << " " << other.width() << "x"
                                                   << other.height();
            }
            controls.push_back(at);
        }
        EXPECT_LE(panel.summaryLabel()->displayedLines().size(), 2);
        EXPECT_EQ(panel.summaryLabel()->toolTip().isEmpty(), false);
        const QRect cancel = controls[2];
        const QRect timeLeft = controls[3];
        // The two do not overlap, so a button that starts above the label's bottom stands beside
        // it. At 140, 160 and 210 it must start at or below that bottom, and at 320 the two share
        // a line.
        EXPECT_EQ(cancel.top() < timeLeft.bottom(), width >= 320);
    }
    // The waiting job goes first: cancel() ends the current job alone, and the queue would then
    // move on to B.wav, whose gate stays closed.
    model->queue().cancelRemaining();
    model->queue().cancel();
    fakes.gates.hold("export-prepare:" + running->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
}

TEST_F(QueuePanelTest, RetryFailedIsOfferedOnlyAfterAFailure) {
    // The request is built here rather than with enqueue(), so no gate holds the job and it runs
    // into its failure by itself.
    ExportRequest request;
    request.source = file("Bad.wav");
    request.destination = home() / "Bad_clean.wav";
    // The failure is looked up by destination and has to be in place before the job is queued. Its
    // message is the text the row's detail shows further down.
    fakes.exportFailures[request.destination] = std::make_exception_ptr(Failure("Choose a new output filename."));
    exporting::QueuePanel panel(model->desk(), model->preview(), &window);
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
    // The number in the name is the job's place in the queue, which lets the checks below tell
    // from a name which row is on top.
    for (int i = 0; i < 500; ++i) jobs.push_back(enqueue("Job" + std::to_string(i) + ".wav"));
    exporting::QueuePanel panel(model->desk(), model->preview(), &window);
    window.show();
    panel.resize(900, panel.sizeHint().height());
    panel.show();
    pump();
    EXPECT_GE(panel.list()->height(), 3 * exporting::QueueRow::kHeight);
    // The limit does not depend on the 500 jobs: rows are made for what fits in view, and
    // scrolling gives the same ones other jobs.
    EXPECT_LE(panel.list()->pooledRows(), 6);

    QScrollBar* bar = panel.list()->verticalScrollBar();
    // The bar counts in pixels and rows have one fixed height, so 300 row heights put the job with
    // index 300 at the top edge.
    bar->setValue(300 * exporting::QueueRow::kHeight);
    pump();
    auto rows = panel.list()->visibleRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()->nameLabel()->text(), QStringLiteral("Job300.wav"));
    EXPECT_EQ(rows.front()->actionButton()->accessibleName(), QStringLiteral("Remove pending export Job300.wav"));

    // A state change updates the row in place: same widget, new word.
    exporting::QueueRow* shown = rows.front();
    // With job 300 gone the later ones move up by one while the scroll position stays, so the
    // widget on top must now show job 301. The rows are fetched again because the earlier list
    // describes the old state.
    model->queue().remove(*jobs[300]);
    pump();
    rows = panel.list()->visibleRows();
    EXPECT_EQ(rows.front(), shown);
    EXPECT_EQ(rows.front()->nameLabel()->text(), QStringLiteral("Job301.wav"));
    // Job 301 is still waiting, so it is canceled in place. The row on top has to pick up the new
    // word without any scrolling.
    model->queue().cancelRemaining();
    pump();
    EXPECT_EQ(panel.list()->visibleRows().front()->statusLabel()->text(), QStringLiteral("Canceled"));
    model->queue().cancel();
    fakes.gates.hold("export-prepare:" + jobs[0]->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
}

TEST_F(QueuePanelTest, JobsArrivingLeaveTheHeightAloneAndCollapsedIsTheHeaderAlone) {
    exporting::QueuePanel panel(model->desk(), model->preview(), &window);
    window.show();
    panel.show();
    pump();
    // Measured while the queue is empty. The loop below holds the panel to this height, so jobs
    // that arrive cannot push the rest of the window about.
    const int expanded = panel.sizeHint().height();
    const int header = panel.collapsedHeight();
    EXPECT_EQ(panel.list()->sizeHint().height(), 3 * exporting::QueueRow::kHeight) << "empty, the list still asks for its rows";
    EXPECT_GT(expanded, header + 2 * exporting::QueueRow::kHeight) << "room for the header, rows and the note";
    auto job = enqueue("One.wav");
    for (int i = 0; i < 6; ++i) {
        enqueue("More" + std::to_string(i) + ".wav");
        pump();
        // The message counts One.wav as well: at i = 0 there are two jobs, and the last round, i =
        // 5, has seven, more than the three rows the list asks for.
        EXPECT_EQ(panel.sizeHint().height(), expanded) << "after " << i + 2 << " jobs";
        EXPECT_EQ(panel.list()->sizeHint().height(), 3 * exporting::QueueRow::kHeight) << "after " << i + 2 << " jobs";
        // The least height is the header alone even while expanded, so the panel can be made
        // smaller than the height it asks for.
        EXPECT_EQ(panel.minimumSizeHint().height(), header);
        EXPECT_EQ(panel.maximumHeight(), QWIDGETSIZE_MAX) << "the user may drag it taller";
    }
    // The button changes the desk's setting, and the panel follows from there. That is why the
    // check reads the desk first and the list after it.
    panel.expandButton()->click();
    pump();
    EXPECT_FALSE(model->desk().showQueue());
    EXPECT_TRUE(panel.list()->isHidden());
    EXPECT_FALSE(panel.cancelMenuButton()->isHidden());  // collapsed, work still shows its menus
    // Collapsed, nothing is left under the header to show as a band.
    EXPECT_EQ(panel.maximumHeight(), header);
    // Qt keeps a resize within the widget's maximum, so asking for 300 shows that the collapsed
    // limit really holds.
    panel.resize(panel.width(), 300);
    EXPECT_EQ(panel.height(), header);
    panel.expandButton()->click();
    pump();
    EXPECT_EQ(panel.maximumHeight(), QWIDGETSIZE_MAX);
}

TEST_F(QueuePanelTest, TheListFollowsTheRunningJob) {
    // Seven jobs; the fifth one runs, the ones before it finished.
    std::vector<std::shared_ptr<ExportJob>> jobs;
    for (int i = 0; i < 7; ++i) jobs.push_back(enqueue("Batch" + std::to_string(i) + ".wav"));
    exporting::QueuePanel panel(model->desk(), model->preview(), &window);
    window.show();
    panel.resize(900, panel.sizeHint().height());
    panel.show();
    pump();
    // Whole rows that fit, rounded down. If all seven fitted, the running row would be in view
    // without any scrolling and the checks below would prove nothing.
    const int shownRows = panel.list()->viewport()->height() / exporting::QueueRow::kHeight;
    ASSERT_GE(shownRows, 1);
    ASSERT_LT(shownRows, 7);
    for (int i = 0; i < 4; ++i) {
        // Opening gate i lets job i finish, and the queue then takes job i + 1, which stops at its
        // own gate. Both steps are awaited, because a finished job does not yet mean that the next
        // one is current.
        held[i]->open();
        runFor([&] { return jobs[i]->isFinished(); });
        runFor([&] { return model->queue().currentID() == jobs[i + 1]->id(); });
        pump();
        SCOPED_TRACE(i + 1);
        const auto rows = panel.list()->visibleRows();
        // The list may hand out rows that are partly cut off, so being among them is not enough:
        // top and bottom must both lie inside the viewport.
        const auto running = std::find_if(rows.begin(), rows.end(), [&](exporting::QueueRow* row) {
            return row->job() == jobs[i + 1] && row->y() >= 0 &&
                   row->y() + row->height() <= panel.list()->viewport()->height();
        });
        EXPECT_NE(running, rows.end()) << "the running job's row is out of view";
    }
    // The window sizes the list after the job started (as it does when the
    // panel first shows): the running row is still the one in view.
    const auto runningShown = [&] {
        // After four rounds the job with index 4 is the running one.
        for (exporting::QueueRow* row : panel.list()->visibleRows())
            if (row->job() == jobs[4] && row->y() >= 0 &&
                row->y() + row->height() <= panel.list()->viewport()->height())
                return true;
        return false;
    };
    // Both heights leave space for at least one whole row, so the running job can be shown in full
    // at either size.
    for (int height : {exporting::QueueRow::kHeight + 10, 2 * exporting::QueueRow::kHeight + 20}) {
        panel.list()->setFixedSize(900, height);
        pump();
        EXPECT_TRUE(runningShown()) << "after sizing the list to " << height;
    }
    // Scrolled away by the user, the list stays where it was put until the
    // next job runs.
    panel.list()->verticalScrollBar()->setValue(0);
    pump();
    // A new job at the end changes the list but not which job runs, so it must not pull the view
    // back from where the user left it.
    enqueue("Later.wav");
    pump();
    EXPECT_EQ(panel.list()->verticalScrollBar()->value(), 0);
    // Now the current job does change, and the list follows again. The sixth job lies below the
    // first view, so the bar has to leave 0.
    held[4]->open();
    runFor([&] { return model->queue().currentID() == jobs[5]->id(); });
    pump();
    EXPECT_GT(panel.list()->verticalScrollBar()->value(), 0);
}

TEST_F(QueuePanelTest, ARetriedJobThatFinishedOutOfViewShowsItsEnd) {
    // Four jobs behind a held first one; the last is cancelled and retried
    // in view, the list then gets shorter so that its row leaves the view,
    // the job runs to its end meanwhile, and the row comes back for it.
    std::vector<std::shared_ptr<ExportJob>> jobs;
    for (int i = 0; i < 4; ++i) jobs.push_back(enqueue("Job" + std::to_string(i) + ".wav"));
    exporting::QueuePanel panel(model->desk(), model->preview(), &window);
    window.show();
    panel.show();
    panel.list()->setFixedSize(900, 4 * exporting::QueueRow::kHeight);
    pump();
    // Finds the row that shows a job at this moment, or null when the job is out of view. It is
    // asked anew each time, because a row widget can be given to another job when the list
    // changes.
    const auto rowOf = [&](const std::shared_ptr<ExportJob>& job) -> exporting::QueueRow* {
        for (exporting::QueueRow* row : panel.list()->visibleRows())
            if (row->job() == job) return row;
        return nullptr;
    };
    // Leaves the held first job running and cancels the other three, so the last row offers Retry.
    model->queue().cancelRemaining();
    pump();
    ASSERT_NE(rowOf(jobs[3]), nullptr);
    ASSERT_EQ(rowOf(jobs[3])->actionButton()->text(), QStringLiteral("Retry"));
    rowOf(jobs[3])->actionButton()->click();
    pump();
    EXPECT_EQ(rowOf(jobs[3])->statusLabel()->text(), QStringLiteral("Queued"));

    // Half a row's height has no space for the fourth row, so its job loses its widget and goes
    // through its remaining states with no row to update.
    panel.list()->setFixedSize(900, exporting::QueueRow::kHeight / 2);
    pump();
    EXPECT_EQ(rowOf(jobs[3]), nullptr);
    // Ends the first job, so that the retried one gets its turn once the gates are open.
    model->queue().cancel();
    for (const auto& gate : held) gate->open();
    runFor([&] { return jobs[3]->state() == ExportJob::State::completed; });
    pump();
    // The first job was canceled just now, the second and third earlier, and the fourth was
    // retried and completed: one completed and three canceled.
    EXPECT_EQ(panel.summaryLabel()->text(), QStringLiteral("1 completed · 0 failed · 3 canceled"));

    panel.list()->setFixedSize(900, 4 * exporting::QueueRow::kHeight);
    pump();
    exporting::QueueRow* row = rowOf(jobs[3]);
    ASSERT_NE(row, nullptr);
    // This job's row last read "Queued". On its return the row must be filled from the job as it
    // is now, not from what was shown before.
    EXPECT_EQ(row->statusLabel()->text(), QStringLiteral("Complete"));
    EXPECT_EQ(row->actionButton()->text(), QStringLiteral("Reveal"));
}

// A finished polished export says what its file measured on a line of its
// own, whole in a sidebar as wide as the default window's, inside the row;
// a row without figures shows no such line.
TEST_F(QueuePanelTest, AWrittenFilesFiguresStandOnTheirOwnLineInsideTheRow) {
    auto polished = enqueue("Polished.wav");
    auto plain = enqueue("Plain.wav");
    // A second gate, at the export itself. It has to be held before the prepare gates open, or the
    // job could run past the point where the test hands in its figures.
    auto exporting = fakes.gates.hold("export:Polished_clean.wav");
    exporting::QueuePanel panel(model->desk(), model->preview(), &window);
    window.show();
    panel.resize(210, panel.sizeHint().height());
    panel.show();
    for (const auto& gate : held) gate->open();
    runFor([&] { return exporting->reached(); });
    ProcessingProgressCallback progress;
    {
        // The map is shared with the exporting side, so it is read under the lock. The callback is
        // copied out and called after the block, when the lock is free again.
        std::lock_guard lock(fakes.mutex);
        progress = fakes.exportProgress[polished->request().destination];
    }
    ProcessingProgress done{ProcessingProgress::Stage::writing, 1};
    // Shown with one decimal, rounded: -16.27 becomes -16.3 and -1.66 becomes -1.7.
    done.written = LoudnessFigures{-16.27, -1.66};
    // Reported while the job still stands at its export gate. Once that opens the job finishes,
    // and the figures have to be there by then.
    progress(done);
    exporting->open();
    runFor([&] { return !model->queue().isRunning(); });
    pump();
    std::map<std::string, exporting::QueueRow*> rows;
    for (exporting::QueueRow* row : panel.list()->visibleRows())
        rows[row->job()->request().source.filename().string()] = row;
    // Checked before the lookups below, since asking a map for a missing key would add a null row
    // and the test would crash instead of failing.
    ASSERT_TRUE(rows.count("Polished.wav") && rows.count("Plain.wav"));
    exporting::QueueRow* row = rows["Polished.wav"];
    EXPECT_EQ(row->statusLabel()->text(), QStringLiteral("Complete"));
    EXPECT_FALSE(row->figuresLabel()->isHidden());
    EXPECT_EQ(row->figuresLabel()->text(), QStringLiteral("-16.3 LUFS · peak -1.7 dBTP"));
    EXPECT_FALSE(row->figuresLabel()->isElided());
    const QRect figures(row->figuresLabel()->mapTo(row, QPoint(0, 0)), row->figuresLabel()->size());
    const QRect detail(row->detailLabel()->mapTo(row, QPoint(0, 0)), row->detailLabel()->size());
    EXPECT_GT(figures.top(), row->summaryLabel()->mapTo(row, QPoint(0, 0)).y());
    // Together with the checks around it this fixes the order from top to bottom: the figures end
    // before the detail begins, and the detail ends inside the row.
    EXPECT_LE(figures.bottom(), detail.top());
    EXPECT_LE(detail.bottom(), row->height());
    EXPECT_TRUE(rows["Plain.wav"]->figuresLabel()->isHidden());

    // Narrower than the whole line (the smallest window at a large scale):
    // the word goes, the unit stays.
    const int whole = row->figuresLabel()->fontMetrics().horizontalAdvance(QStringLiteral("-16.3 LUFS · peak -1.7 dBTP"));
    // The width is worked out from the measured text rather than given as a fixed number, so the
    // line falls short of its space whatever font is in use.
    row->resize(whole + row->figuresLabel()->contentsMargins().left() + 20 - 10, row->height());
    pump();
    EXPECT_EQ(row->figuresLabel()->text(), QStringLiteral("-16.3 LUFS · -1.7 dBTP"));
    EXPECT_FALSE(row->figuresLabel()->isElided());
}

TEST_F(QueuePanelTest, RevealShowsTheFileOrSaysNoFileManagerAnswered) {
    auto job = enqueue("Done.wav");
    exporting::QueuePanel panel(model->desk(), model->preview(), &window);
    // The single job is let through before the rows are read, because Reveal is offered on a
    // completed export.
    held.front()->open();
    runFor([&] { return job->state() == ExportJob::State::completed; });
    pump();
    const auto rows = panel.list()->visibleRows();
    ASSERT_EQ(rows.size(), 1u);
    QPushButton* reveal = rows[0]->actionButton();
    ASSERT_EQ(reveal->text(), QStringLiteral("Reveal"));
    struct Case {
        const char* name;
        bool answers;
        std::string status;
    };
    // Taken after the export has finished, so it holds whatever that left in the status. A reveal
    // that works must not change it.
    const std::string before = model->preview().status();
    // The order counts: the first case expects the status untouched, and the second one writes its
    // message there.
    const Case cases[] = {
        {"a file manager answers", true, before},
        {"none answers", false,
         "No file manager answered. The export is in “" + (home() / "out").string() + "”."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied in each round, so that the check below finds exactly the one path this click
        // asked for.
        fakes.revealed.clear();
        fakes.fileManagerAnswers = c.answers;
        reveal->click();
        pump();
        // The file itself is passed on in both cases, whether or not a file manager answers, while
        // the message names the folder it is in.
        EXPECT_EQ(fakes.revealed, std::vector<std::filesystem::path>{job->request().destination});
        EXPECT_EQ(model->preview().status(), c.status);
    }
}

}  // namespace
}  // namespace bc::testing
