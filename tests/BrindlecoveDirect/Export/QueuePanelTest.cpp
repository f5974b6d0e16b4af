// The queue panel over the real export queue.
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>

#include "BrindlecoveDirect/Export/QueuePanel.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;

class QueuePanelTest : public ViewsFixture {
protected:
    std::vector<std::filesystem::path> revealed;
    views::Revealer reveal() {
        return [this](const std::vector<std::filesystem::path>& paths) { revealed = paths; };
    }
};

TEST_F(QueuePanelTest, MenusReachTheQueueInOrderAndFollowItsState) {
    auto running = enqueue("A.wav");
    auto queued = enqueue("B.wav");
    runFor([&] { return running->state() == State::preparing; });
    views::QueuePanel panel(model->desk(), model->preview(), reveal(), &window);
    EXPECT_TRUE(panel.cancelCurrentAction()->isEnabled());
    EXPECT_FALSE(panel.retryFailedAction()->isEnabled());
    EXPECT_FALSE(panel.timeLeftLabel()->isHidden());

    panel.cancelRemainingAction()->trigger();
    EXPECT_EQ(queued->state(), State::canceled);
    EXPECT_NE(running->state(), State::canceled);
    panel.cancelAllAction()->trigger();
    fakes.gates.hold("export-prepare:" + running->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
    EXPECT_EQ(running->state(), State::canceled);
    EXPECT_FALSE(panel.cancelCurrentAction()->isEnabled());
    EXPECT_TRUE(panel.timeLeftLabel()->isHidden());

    panel.clearFinishedAction()->trigger();
    EXPECT_TRUE(model->queue().jobs().empty());
    EXPECT_FALSE(views::showsQueuePanel(model->desk()));
}

TEST_F(QueuePanelTest, RetryFailedIsOfferedOnlyAfterAFailure) {
    ExportRequest request;
    request.source = file("Bad.wav");
    request.destination = home() / "Bad_clean.wav";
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
    for (int i = 0; i < 500; ++i) jobs.push_back(enqueue("Job" + std::to_string(i) + ".wav"));
    views::QueuePanel panel(model->desk(), model->preview(), reveal(), &window);
    window.show();
    panel.resize(900, 400);
    panel.show();
    pump();
    EXPECT_EQ(panel.list()->height(), 180);
    EXPECT_LE(panel.list()->pooledRows(), 6);

    QScrollBar* bar = panel.list()->verticalScrollBar();
    bar->setValue(300 * views::QueueRow::kHeight);
    pump();
    auto rows = panel.list()->visibleRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()->nameLabel()->text(), QStringLiteral("Job300.wav"));
    EXPECT_EQ(rows.front()->actionButton()->accessibleName(), QStringLiteral("Remove pending export Job300.wav"));

    // A state change updates the row in place: same widget, new word.
    views::QueueRow* shown = rows.front();
    model->queue().remove(*jobs[300]);
    pump();
    rows = panel.list()->visibleRows();
    EXPECT_EQ(rows.front(), shown);
    EXPECT_EQ(rows.front()->nameLabel()->text(), QStringLiteral("Job301.wav"));
    model->queue().cancelRemaining();
    pump();
    EXPECT_EQ(panel.list()->visibleRows().front()->statusLabel()->text(), QStringLiteral("Canceled"));
    model->queue().cancel();
    fakes.gates.hold("export-prepare:" + jobs[0]->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
}

TEST_F(QueuePanelTest, ListHeightAndExpansion) {
    views::QueuePanel panel(model->desk(), model->preview(), reveal(), &window);
    EXPECT_EQ(panel.list()->maximumHeight(), 50);
    auto job = enqueue("One.wav");
    pump();
    EXPECT_EQ(panel.list()->maximumHeight(), 66);
    enqueue("Two.wav");
    pump();
    EXPECT_EQ(panel.list()->maximumHeight(), 132);
    panel.expandButton()->click();
    EXPECT_FALSE(model->desk().showQueue());
    EXPECT_TRUE(panel.list()->isHidden());
    EXPECT_FALSE(panel.cancelMenuButton()->isHidden());  // collapsed, work still shows its menus
    model->queue().cancelRemaining();
    model->queue().cancel();
    fakes.gates.hold("export-prepare:" + job->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
}

}  // namespace
}  // namespace bc::testing
