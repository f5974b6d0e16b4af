#pragma once
// The main window: the recordings sidebar, the detail column with the
// inspector and the status bar, the toolbar, the sheets, dropped files and the
// watches that open and close the processing sheet and record a due review.

#include "BrindlecoveDirect/Toolkit/Binding.h"
#include "BrindlecoveDirect/Window/EmbeddedViews.h"
#include "BrindlecoveDirect/Window/StatusBar.h"
#include "BrindlecoveDirect/Window/WindowPresenter.h"

#include <QMainWindow>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

class QAction;
class QLabel;
class QListView;
class QModelIndex;
class QProgressBar;
class QPushButton;
class QSplitter;
class QToolBar;

namespace bc {
class Clock;
}  // namespace bc
namespace bc::workspace {
class WorkspaceModel;
}  // namespace bc::workspace
namespace bc::toolkit {
class ClockTimer;
class ElidedLabel;
class SheetHost;
}  // namespace bc::toolkit
namespace bc::preview {
class InspectorView;
}  // namespace bc::preview

namespace bc::window {

class DetailView;
class FocusRing;
class SidebarModel;


struct WindowOptions {
    EmbeddedViews views;
    // Where the program's texts are ("Privacy.txt", ...).
    std::filesystem::path resources;
    std::int64_t enhanceDownloadBytes = 0;
    // Whether the program is the active one (the review watch asks).
    std::function<bool()> applicationActive;
    // Watch delays, and the clock they run on (null: the steady clock;
    // tests pass the manual clock they advance).
    std::chrono::milliseconds reviewDelay{2000};
    std::chrono::milliseconds processingSheetDelay{800};
    Clock* clock = nullptr;
};

class WorkspaceWindow : public QMainWindow {
    Q_OBJECT

public:
    WorkspaceWindow(workspace::WorkspaceModel& model, WindowOptions options, QWidget* parent = nullptr);
    ~WorkspaceWindow() override;

    // Re-reads what the window itself shows; it calls this on every change
    // of those fields (its columns refresh on their own).
    void refresh();

    // Closing the window is the user's quit request (there is no other
    // window to keep the program running); the shell decides.
    std::function<void()> onCloseRequested;

    std::chrono::system_clock::time_point processingStarted() const { return processingStarted_; }
    bool dropHighlighted() const { return dropTarget_; }

    // For tests and the shell.
    QListView* sidebar() const { return sidebar_; }
    // Space on the sidebar: presses the recent entry under its cursor (true),
    // or leaves the key to the window's other uses (false).
    bool pressCurrentRecent(QObject* receiver);
    SidebarModel* sidebarModel() const { return sidebarModel_; }
    DetailView* detail() const { return detail_; }
    preview::InspectorView* inspector() const { return inspector_; }
    QToolBar* toolbar() const { return toolbar_; }
    QAction* openAction() const { return open_; }
    QAction* inspectorAction() const { return toggleInspector_; }
    QAction* batchAction() const { return batch_; }
    QAction* exportAction() const { return export_; }
    toolkit::ElidedLabel* statusText() const { return statusBar_->text(); }
    QPushButton* cleanButton() const { return statusBar_->cleanButton(); }
    QPushButton* cancelButton() const { return statusBar_->cancelButton(); }
    QLabel* statusCheck() const { return statusBar_->check(); }
    QLabel* statusFailed() const { return statusBar_->failed(); }
    QProgressBar* statusBar() const { return statusBar_->bar(); }
    QProgressBar* statusSpinner() const { return statusBar_->spinner(); }
    toolkit::SheetHost* sheets() const { return sheets_; }
    QWidget* bannerSlot() const { return banner_; }
    QWidget* bannerDivider() const { return bannerDivider_; }
    QWidget* queueSlot() const { return queue_; }
    // The sidebar's rows: the recordings above, the queue panel below.
    QSplitter* rowSplitter() const { return rows_; }
    // What the recordings keep above the queue panel: the header and a few rows.
    static constexpr int kRecordingsFloor = 120;

    // Hands dropped or forwarded paths to the workspace, as given.
    void openPaths(const std::vector<std::filesystem::path>& paths);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildSidebar();
    QWidget* buildContent();
    void buildToolbar();
    void registerSheets();
    void refreshSidebar();
    // Opens the recent entry at `index`; false for any other row.
    bool pressRecent(const QModelIndex& index);
    void runWatches();
    void fitQueuePanel();
    // Once the layout has settled (one pass of the event loop).
    void fitQueueSoon();
    ShellFlags flags() const;

    workspace::WorkspaceModel& model_;
    WindowOptions options_;
    toolkit::Binder binder_;

    QListView* sidebar_ = nullptr;
    SidebarModel* sidebarModel_ = nullptr;
    FocusRing* sidebarRing_ = nullptr;
    DetailView* detail_ = nullptr;
    preview::InspectorView* inspector_ = nullptr;
    QWidget* detailColumn_ = nullptr;
    QWidget* inspectorDivider_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QAction* open_ = nullptr;
    QAction* toggleInspector_ = nullptr;
    QAction* batch_ = nullptr;
    QAction* export_ = nullptr;
    StatusBar* statusBar_ = nullptr;
    QWidget* banner_ = nullptr;
    QWidget* bannerDivider_ = nullptr;
    QWidget* queue_ = nullptr;
    QSplitter* rows_ = nullptr;
    KnownVideos knownVideos_;
    std::uint64_t listedEdition_ = 0;  // the session's files edition the sidebar lists
    int queueRows_ = 0;
    toolkit::SheetHost* sheets_ = nullptr;
    std::unique_ptr<toolkit::ClockTimer> reviewTimer_;
    std::unique_ptr<toolkit::ClockTimer> processingTimer_;

    bool dropTarget_ = false;
    // The recordings among the files of the drag over the window.
    std::vector<std::filesystem::path> dragged_;
    // Its other local files and folders, named when nothing else is in it.
    std::vector<std::string> draggedOthers_;
    std::size_t draggedFolders_ = 0;
    bool queueSizedByUser_ = false;
    bool queueExpanded_ = true;
    bool fitPending_ = false;
    int userQueueHeight_ = 0;
    std::chrono::system_clock::time_point processingStarted_ = std::chrono::system_clock::now();
    std::optional<bool> reviewKey_;
    std::optional<bool> workKey_;
    std::optional<bool> queueKey_;
    QMetaObject::Connection focusWatch_;
    bool hidingFocus_ = false;  // the control with the keyboard is hiding
};

}  // namespace bc::window
