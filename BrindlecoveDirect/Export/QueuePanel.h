#pragma once
// The export queue panel at the foot of the sidebar, beside the preview (it
// never takes the preview's height): a header with the counts, the time left
// and the Cancel and actions menus, and, expanded, the job list with the
// running job in view. The list builds no widget per job: a handful of row widgets are
// rebound to the jobs in view as the list scrolls, so thousands of queued
// jobs cost one row's worth of widgets each time.

#include <QAbstractScrollArea>
#include <QHash>
#include <QUuid>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "BrindlecoveDirect/Export/QueueTexts.h"
#include "BrindlecoveDirect/Toolkit/Binding.h"
#include "Processing/ExportQueue/ExportJob.h"

class QAction;
class QGridLayout;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace bc::exporting {
class ExportDesk;
}  // namespace bc::exporting
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::toolkit {
class ElidedLabel;
}  // namespace bc::toolkit
namespace bc::exporting {

// One job's row; rebound to another job when the list scrolls.
class QueueRow : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = kQueueRowHeight;

    QueueRow(ExportDesk& desk, QWidget* parent = nullptr);

    void bind(std::shared_ptr<ExportJob> job);
    const std::shared_ptr<ExportJob>& job() const { return job_; }
    // Shows the bound job's current state.
    void update();

    toolkit::ElidedLabel* nameLabel() const { return name_; }
    toolkit::ElidedLabel* summaryLabel() const { return summary_; }
    toolkit::ElidedLabel* detailLabel() const { return detail_; }
    toolkit::ElidedLabel* figuresLabel() const { return figures_; }
    QLabel* statusLabel() const { return status_; }
    QProgressBar* progressBar() const { return bar_; }
    QProgressBar* spinner() const { return spinner_; }
    QPushButton* actionButton() const { return action_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitFigures();

    ExportDesk& desk_;
    std::shared_ptr<ExportJob> job_;
    QLabel* icon_ = nullptr;
    toolkit::ElidedLabel* name_ = nullptr;
    toolkit::ElidedLabel* summary_ = nullptr;
    toolkit::ElidedLabel* detail_ = nullptr;
    toolkit::ElidedLabel* figures_ = nullptr;
    QString figuresText_;
    QProgressBar* bar_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* action_ = nullptr;
};

// The scrolling job list: the queue's jobs in order, rows pooled.
class QueueList : public QAbstractScrollArea {
    Q_OBJECT

public:
    QueueList(ExportDesk& desk, QWidget* parent = nullptr);

    // The queue's job list changed (added, removed, reordered).
    void jobsChanged();
    // One job's field changed: its row updates in place.
    void jobChanged(const QUuid& id);
    // Scrolls the least that brings the job's row wholly into view.
    void showJob(const QUuid& id);

    // Three rows' worth, however many jobs there are: the hint never moves
    // the layout. The window gives the panel a row a job up to these three,
    // or the height the user dragged (WorkspaceWindow::fitQueuePanel).
    static constexpr int kPreferredHeight = 3 * kQueueRowHeight;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The rows currently bound, top first (tests).
    std::vector<QueueRow*> visibleRows() const;
    int pooledRows() const { return static_cast<int>(pool_.size()); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void layoutRows();

    ExportDesk& desk_;
    std::vector<QueueRow*> pool_;
    bool follow_ = true;   // the running job is kept in view
    bool moving_ = false;  // the list scrolls itself, not the user
};

class QueuePanel : public QWidget {
    Q_OBJECT

public:
    QueuePanel(ExportDesk& desk, preview::PreviewSession& session, QWidget* parent = nullptr);

    void refresh() { binder_.refresh(); }
    // The once-a-second redraw: only the time left.
    void tick();

    QToolButton* expandButton() const { return expand_; }
    toolkit::ElidedLabel* summaryLabel() const { return summary_; }
    QLabel* timeLeftLabel() const { return timeLeft_; }
    QToolButton* cancelMenuButton() const { return cancelButton_; }
    QToolButton* actionsMenuButton() const { return actionsButton_; }
    QAction* cancelCurrentAction() const { return cancelCurrent_; }
    QAction* cancelRemainingAction() const { return cancelRemaining_; }
    QAction* cancelAllAction() const { return cancelAll_; }
    QAction* addRecordingsAction() const { return addRecordings_; }
    QAction* batchExportAction() const { return batchExport_; }
    QAction* retryFailedAction() const { return retryFailed_; }
    QAction* clearFinishedAction() const { return clearFinished_; }
    QueueList* list() const { return list_; }
    QLabel* noteLabel() const { return note_; }

    // The divider and the header: the panel's height collapsed, and the
    // least it takes expanded.
    int collapsedHeight() const;
    // Expanded with one row of the list in view.
    int oneRowHeight() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Every height the window places the panel by, from this one place.
    struct Heights {
        int least = 0;      // collapsed: the header never gives way
        int oneRow = 0;     // expanded with one row in view
        int preferred = 0;  // expanded with the list's three rows (three jobs or more)
    };
    Heights heights() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeCancel();

private:
    // The header's counts follow job states one change at a time, so a
    // progress report costs the same with ten jobs queued or ten thousand;
    // a change to the job list recounts once, when next needed.
    struct Counts {
        int completed = 0;
        int failed = 0;
        int canceled = 0;
    };
    const Counts& counts();
    void recount();
    void jobStateChanged(const QUuid& id);
    QString summaryText();
    // While a batch joins the queue, one refresh per pass of the event loop
    // instead of one per added job.
    void refreshSoon();

    ExportDesk& desk_;
    preview::PreviewSession& session_;
    toolkit::Binder binder_;
    Counts counts_;
    QHash<QUuid, std::pair<ExportJob*, ExportJob::State>> states_;
    bool countsStale_ = true;
    bool refreshPending_ = false;
    QToolButton* expand_ = nullptr;
    toolkit::ElidedLabel* summary_ = nullptr;
    QLabel* timeLeft_ = nullptr;
    QToolButton* cancelButton_ = nullptr;
    // The time left and the Cancel menu: side by side where both fit,
    // else the menu under the figure.
    QGridLayout* work_ = nullptr;
    int indent_ = 0;
    int timeLeftRoom_ = 0;
    bool cancelPlaced_ = false;
    bool cancelBeside_ = false;
    QToolButton* actionsButton_ = nullptr;
    QAction* cancelCurrent_ = nullptr;
    QAction* cancelRemaining_ = nullptr;
    QAction* cancelAll_ = nullptr;
    QAction* addRecordings_ = nullptr;
    QAction* batchExport_ = nullptr;
    QAction* retryFailed_ = nullptr;
    QAction* clearFinished_ = nullptr;
    QueueList* list_ = nullptr;
    QLabel* note_ = nullptr;
};

// The main window shows the panel while the queue holds a job or a batch is
// being added.
bool showsQueuePanel(const ExportDesk& desk);

}  // namespace bc::exporting
