#include "BrindlecoveDirect/Window/WorkspaceWindow.h"

#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Export/QueuePanel.h"
#include "BrindlecoveDirect/Housekeeping/InformationView.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/EnhanceViews.h"
#include "BrindlecoveDirect/Preview/InspectorView.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetState.h"
#include "BrindlecoveDirect/Toolkit/ClockTimer.h"
#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Window/DetailView.h"
#include "BrindlecoveDirect/Window/Sidebar.h"
#include "BrindlecoveDirect/Window/StatusBar.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "platform/desktop/RecordingFiles.h"
#include "Processing/ExportQueue/ExportQueue.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QFrame>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include <utility>

namespace bc::window {

namespace {

QFrame* divider(QWidget* parent, Qt::Orientation orientation) {
    auto* line = new QFrame(parent);
    line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

std::filesystem::path pathOfUrl(const QUrl& url) {
    // Local files become their paths, byte for byte from the encoded URL (a
    // name need not be UTF-8); anything else is passed on as written, for
    // the opening to refuse with its sentence.
    if (auto path = preview::pathOfFileURL(url.toEncoded().toStdString())) return std::move(*path);
    return url.toString().toStdString();
}

}  // namespace

WorkspaceWindow::WorkspaceWindow(workspace::WorkspaceModel& model, WindowOptions options, QWidget* parent)
    : QMainWindow(parent), model_(model), options_(std::move(options)) {
    setObjectName(QStringLiteral("mainWindow"));
    setAcceptDrops(true);
    // The width floor comes from the columns' own minimums.
    setMinimumHeight(560);
    resize(1080, 730);

    auto* split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    split->addWidget(buildSidebar());
    split->addWidget(buildContent());
    split->setStretchFactor(1, 1);
    split->setSizes({210, 870});
    // The queue panel stands at the foot of the sidebar, under the
    // recordings: beside the preview, never taking its height. The handle
    // between them lets the user give either more room.
    queue_ = options_.views.queuePanel ? options_.views.queuePanel(rows_, model_) : new QWidget(rows_);
    rows_->addWidget(queue_);
    rows_->setStretchFactor(0, 1);
    rows_->setStretchFactor(1, 0);
    // The handle is the panel's top edge: wide enough to take with a
    // pointer, and the height the user gives is kept from then on.
    rows_->setHandleWidth(6);
    connect(rows_, &QSplitter::splitterMoved, this, [this] {
        queueSizedByUser_ = true;
        if (model_.desk().showQueue()) userQueueHeight_ = rows_->sizes().value(1);
    });
    setCentralWidget(split);
    buildToolbar();

    sheets_ = new toolkit::SheetHost(
        this,
        [this]() -> std::optional<int> {
            if (!model_.sheets().sheet()) return std::nullopt;
            return static_cast<int>(*model_.sheets().sheet());
        },
        [this] { model_.sheets().setSheet(std::nullopt); });
    registerSheets();

    Clock& clock = options_.clock ? *options_.clock : steadyClock();
    reviewTimer_ = std::make_unique<toolkit::ClockTimer>(clock, [this] {
        const bool active = options_.applicationActive ? options_.applicationActive() : true;
        if (model_.desk().reviewRequestPending() && !model_.sheets().sheet() && active)
            model_.desk().markReviewPrompted();
    });
    processingTimer_ = std::make_unique<toolkit::ClockTimer>(clock, [this] {
        // A question or panel up meanwhile counts as a shown sheet: the
        // processing sheet must not cover it (the quit question above all).
        if (queueWatchKey(flags()) && !model_.sheets().sheet() && QApplication::activeModalWidget() == nullptr)
            model_.sheets().setSheet(sheets::WorkspaceSheet::processing);
    });

    binder_.onRefresh(
        [this] { setWindowTitle(toolkit::oneLine(toolkit::qtText(window::windowTitle(model_.preview().selected())))); });
    binder_.onRefresh([this] {
        const bool shown = showsQueuePanel(flags());
        const bool banner = showsBanner(flags());
        const bool expanded = model_.desk().showQueue();
        // The panel grows with its first three rows.
        const int rows = static_cast<int>(std::min<std::size_t>(model_.queue().jobs().size(), 3));
        const bool changed = shown != !queue_->isHidden() || banner != !banner_->isHidden() ||
                             expanded != queueExpanded_ || rows != queueRows_;
        queueExpanded_ = expanded;
        queueRows_ = rows;
        queue_->setVisible(shown);
        banner_->setVisible(banner);
        bannerDivider_->setVisible(banner);
        if (!shown) queueSizedByUser_ = false;
        // Once laid out (with or without the banner, expanded or not): a
        // height that leaves the player controls in view.
        if (changed && shown) fitQueueSoon();
    });
    binder_.onRefresh([this] {
        const bool shown = showsInspector(flags());
        inspector_->setVisible(shown);
        inspectorDivider_->setVisible(shown);
    });

    // What the window itself shows (its columns and status bar follow their
    // own): the sidebar's rows, the title, the toolbar, the panels'
    // visibility, the sheet and the watches.
    using F = preview::PreviewSession::Field;
    connect(&model_.preview(), &preview::PreviewSession::changed, this, [this](preview::PreviewSession::Fields fields) {
        if (fields.any({F::files, F::recents, F::selected, F::prepared})) refreshSidebar();
        if (fields.any({F::files, F::selected, F::prepared, F::isPreparing, F::showInspector})) refresh();
    });
    connect(&model_.desk(), &exporting::ExportDesk::changed, this, [this](exporting::ExportDesk::Fields fields) {
        if (fields.any({exporting::ExportDesk::Field::isAddingBatch, exporting::ExportDesk::Field::reviewRequestPending,
                        exporting::ExportDesk::Field::showQueue}))
            refresh();
    });
    connect(&model_.sheets(), &sheets::SheetState::changed, this, [this] { refresh(); });
    connect(&model_.queue(), &ExportQueue::changed, this, [this] { refresh(); });
    // A control that hides while it has the keyboard (the empty page's
    // buttons when a recording opens, a page left behind) keeps it, hidden,
    // or hands it to the next one in the Tab chain as if the user had chosen
    // it: either way Space would press a button nobody sees. The keyboard
    // goes to the recordings instead, where the window's own keys work.
    // The one filter of the window, for every object of the program: the
    // list's ring, the detail column's highlight and the toolbar's Return
    // read their events here too, so none installs one of its own.
    qApp->installEventFilter(this);
    focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (!std::exchange(hidingFocus_, false)) return;
        if (now != nullptr && now->window() != this) return;
        if (now != sidebar_) sidebar_->setFocus(Qt::OtherFocusReason);
    });
    refreshSidebar();
    refresh();
}

WorkspaceWindow::~WorkspaceWindow() {
    // The children go before QObject would disconnect: none of their focus
    // changes may reach the watch.
    disconnect(focusWatch_);
    qApp->removeEventFilter(this);
    model_.playback().setFrameSink(nullptr);
}

ShellFlags WorkspaceWindow::flags() const {
    ShellFlags f;
    f.hasFiles = !model_.preview().files().empty();
    f.prepared = model_.preview().prepared() != nullptr;
    f.isPreparing = model_.preview().isPreparing();
    f.isAddingBatch = model_.desk().isAddingBatch();
    f.hasPendingWork = model_.queue().hasPendingWork();
    f.hasJobs = !model_.queue().jobs().empty();
    f.showInspector = model_.preview().showInspector();
    return f;
}

QWidget* WorkspaceWindow::buildSidebar() {
    rows_ = new QSplitter(Qt::Vertical, this);
    rows_->setChildrenCollapsible(false);
    rows_->setMinimumWidth(160);
    rows_->setMaximumWidth(280);
    auto* column = new QWidget(rows_);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    rows_->addWidget(column);
    sidebar_ = new QListView(column);
    sidebar_->setAccessibleName(QStringLiteral("Recordings"));
    sidebar_->setUniformItemSizes(true);
    sidebar_->setTextElideMode(Qt::ElideMiddle);
    sidebar_->setContextMenuPolicy(Qt::CustomContextMenu);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIconSize(QSize(16, 16));
    sidebarModel_ = new SidebarModel(sidebar_);
    sidebar_->setModel(sidebarModel_);
    layout->addWidget(sidebar_, 1);
    auto* add = new QPushButton(toolkit::symbolIcon("plus"), QStringLiteral("Add Recording…"), column);
    add->setFlat(true);
    add->setStyleSheet(QStringLiteral("text-align: left; padding: 8px;"));
    layout->addWidget(add);
    binder_.button(add, [this] { model_.preview().showOpenPanel(); });
    // The recordings keep a few rows above the queue panel.
    column->setMinimumHeight(kRecordingsFloor);

    connect(sidebar_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // Only the user's choices get here: refreshes block the signal.
                if (!current.isValid()) return;
                const SidebarRow row = sidebarModel_->rows()[static_cast<std::size_t>(current.row())];
                // Moving onto a recent entry (arrow keys) opens nothing: it
                // acts only when pressed. The cursor stays on it meanwhile.
                if (row.kind != SidebarRow::Kind::file) return;
                if (model_.preview().selected() != row.file) model_.preview().select(row.file);
                refreshSidebar();
            });
    connect(sidebar_, &QListView::clicked, this, [this](const QModelIndex& index) { pressRecent(index); });
    connect(sidebar_, &QListView::activated, this, [this](const QModelIndex& index) { pressRecent(index); });
    // The selected row looks the same with and without the keyboard: a ring
    // shows when the list has it.
    sidebarRing_ = new FocusRing(sidebar_);
    connect(sidebar_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = sidebar_->indexAt(at);
        if (!index.isValid()) return;
        const SidebarRow row = sidebarModel_->rows()[static_cast<std::size_t>(index.row())];
        if (row.kind != SidebarRow::Kind::file) return;
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* remove = menu->addAction(QStringLiteral("Remove from Session"));
        connect(remove, &QAction::triggered, this,
                [this, file = row.file] { model_.preview().removeFromSession(file); });
        menu->popup(sidebar_->viewport()->mapToGlobal(at));
    });
    // Shift+F10 opens the current row's menu, as the Menu key does.
    auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), sidebar_);
    menuKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(menuKey, &QShortcut::activated, this, [this] {
        const QModelIndex current = sidebar_->currentIndex();
        if (current.isValid()) emit sidebar_->customContextMenuRequested(sidebar_->visualRect(current).center());
    });
    return rows_;
}

bool WorkspaceWindow::pressRecent(const QModelIndex& index) {
    if (!index.isValid()) return false;
    const SidebarRow row = sidebarModel_->rows()[static_cast<std::size_t>(index.row())];
    if (row.kind != SidebarRow::Kind::recent || row.recent >= model_.preview().recents().size()) return false;
    const preview::RecentMedia entry = model_.preview().recents()[row.recent];
    model_.preview().reopenRecent(entry);
    refreshSidebar();
    return true;
}

bool WorkspaceWindow::pressCurrentRecent(QObject* receiver) {
    if (receiver != sidebar_ && receiver != sidebar_->viewport()) return false;
    return pressRecent(sidebar_->currentIndex());
}

void WorkspaceWindow::refreshSidebar() {
    // Rebuilding or re-selecting must not look like the user's choice: Qt
    // would move the current row to a neighbour of a removed one.
    const QSignalBlocker blocker(sidebar_->selectionModel());
    const QModelIndex keyboard = sidebar_->currentIndex();
    std::optional<SidebarRow> keyboardRow;
    if (keyboard.isValid()) keyboardRow = sidebarModel_->rows()[static_cast<std::size_t>(keyboard.row())];
    const auto& session = model_.preview();
    // What a read recording holds decides its symbol from then on.
    if (const auto& prepared = session.prepared(); prepared && session.selected())
        knownVideos_[*session.selected()] = prepared->info().hasVideo;
    // A hand-over's rows come in slices: each is inserted, the rest stay.
    if (session.filesEdition() == listedEdition_) {
        // Laid out at once: the list's own layout waits for a timer, after
        // the paint, which would show it empty while slices keep coming.
        if (sidebarModel_->appendFiles(session.files(), knownVideos_)) sidebar_->doItemsLayout();
    } else {
        sidebarModel_->setFiles(session.files(), knownVideos_);
        listedEdition_ = session.filesEdition();
    }
    if (session.selected()) sidebarModel_->updateSymbol(*session.selected(), knownVideos_);
    sidebarModel_->setRecents(
        recentRows(session.recents(), [this](const std::filesystem::path& path) { return sidebarModel_->rowOf(path) >= 0; }));
    // The row under the keyboard went: so does its place (Qt would have put
    // it on a neighbour, which would look chosen).
    if (keyboardRow && sidebarModel_->rowOf(*keyboardRow) < 0)
        sidebar_->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    const int row = model_.preview().selected() ? sidebarModel_->rowOf(*model_.preview().selected()) : -1;
    if (row >= 0) {
        const QModelIndex index = sidebarModel_->index(row);
        sidebar_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    } else {
        // The keyboard's place (a recent row, say) stays.
        sidebar_->selectionModel()->clearSelection();
    }
    sidebar_->viewport()->update();
}

QWidget* WorkspaceWindow::buildContent() {
    detailColumn_ = new QWidget(this);
    auto* row = new QHBoxLayout(detailColumn_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* content = new QWidget(detailColumn_);
    content->setAutoFillBackground(true);
    QPalette background = content->palette();
    background.setColor(QPalette::Window, background.color(QPalette::Base));
    content->setPalette(background);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    banner_ = options_.views.processingBanner ? options_.views.processingBanner(content, model_) : new QWidget(content);
    column->addWidget(banner_);
    bannerDivider_ = divider(content, Qt::Horizontal);
    column->addWidget(bannerDivider_);
    detail_ = new DetailView(model_.preview(), model_.desk(), content);
    column->addWidget(detail_, 1);
    column->addWidget(divider(content, Qt::Horizontal));

    statusBar_ = new StatusBar(model_.preview(), model_.desk(), content);
    column->addWidget(statusBar_);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        QPushButton* cancel = statusBar_->cancelButton();
        if (cancel->isVisible() && cancel->isEnabled()) cancel->click();
    });


    inspectorDivider_ = divider(detailColumn_, Qt::Vertical);
    inspector_ = new preview::InspectorView(model_.preview(), detailColumn_);
    // The panel itself is no Tab stop (it would show no mark): its controls
    // are, and the panel scrolls to each one the keyboard reaches.
    inspector_->setFocusPolicy(Qt::NoFocus);
    row->addWidget(content, 1);
    row->addWidget(inspectorDivider_);
    row->addWidget(inspector_);
    auto* highlight = new FocusRing(detailColumn_, 3, 6, 8);
    highlight->setObjectName(QStringLiteral("dropHighlight"));
    binder_.onRefresh([this, highlight] {
        highlight->setGeometry(detailColumn_->rect());
        highlight->setVisible(dropTarget_);
        highlight->raise();
    });
    return detailColumn_;
}

void WorkspaceWindow::buildToolbar() {
    toolbar_ = addToolBar(QStringLiteral("Toolbar"));
    toolbar_->setObjectName(QStringLiteral("toolbar"));
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar_->setIconSize(QSize(16, 16));
    open_ = toolbar_->addAction(toolkit::symbolIcon("plus"), QStringLiteral("Open"));
    open_->setToolTip(QStringLiteral("Open audio or video (Ctrl+O)"));
    toggleInspector_ = toolbar_->addAction(toolkit::symbolIcon("sidebar.right"), QStringLiteral("Inspector"));
    toggleInspector_->setToolTip(QStringLiteral("Show or hide cleanup settings"));
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    batch_ = toolbar_->addAction(QStringLiteral("Batch Export…"));
    batch_->setToolTip(QStringLiteral("Export all session recordings with captured settings"));
    export_ = toolbar_->addAction(QStringLiteral("Export…"));
    export_->setToolTip(QStringLiteral("Export the entire cleaned recording (Ctrl+E)"));
    if (auto* button = qobject_cast<QToolButton*>(toolbar_->widgetForAction(export_))) {
        QFont bold = button->font();
        bold.setWeight(QFont::DemiBold);
        button->setFont(bold);
    }
    for (QAction* action : toolbar_->actions())
        // Return presses a focused toolbar button as it does a push button
        // (the window's filter, which sees every event of the program).
        if (auto* button = qobject_cast<QToolButton*>(toolbar_->widgetForAction(action)))
            button->setFocusPolicy(Qt::TabFocus);
    binder_.action(open_, [this] { model_.preview().showOpenPanel(); });
    binder_.action(toggleInspector_, [this] { model_.preview().setShowInspector(!model_.preview().showInspector()); });
    binder_.action(batch_, [this] { model_.desk().showBatchSheet(); });
    binder_.action(export_, [this] { model_.desk().showExportSheet(); });
    binder_.enabled(batch_, [this] { return batchExportEnabled(flags()); });
    binder_.enabled(export_, [this] { return exportEnabled(flags()); });
}

void WorkspaceWindow::registerSheets() {
    auto key = [](sheets::WorkspaceSheet sheet) { return static_cast<int>(sheet); };
    sheets_->add(key(sheets::WorkspaceSheet::information), [this](QWidget* parent) -> QDialog* {
        return new housekeeping::InformationView(model_.housekeeping(), options_.resources, parent);
    });
    sheets_->add(key(sheets::WorkspaceSheet::enhance), [this](QWidget* parent) -> QDialog* {
        return new preview::EnhanceOfferView(model_.preview(), options_.enhanceDownloadBytes, parent);
    });
    const EmbeddedViews& views = options_.views;
    if (views.exportSheet)
        sheets_->add(key(sheets::WorkspaceSheet::exportOptions),
                     [this, make = views.exportSheet](QWidget* parent) { return make(parent, model_); });
    if (views.batchSheet)
        sheets_->add(key(sheets::WorkspaceSheet::batch),
                     [this, make = views.batchSheet](QWidget* parent) { return make(parent, model_); });
    if (views.processingSheet)
        sheets_->add(key(sheets::WorkspaceSheet::processing), [this, make = views.processingSheet](QWidget* parent) {
            return make(parent, model_, [this] { return processingStarted_; });
        });
}

void WorkspaceWindow::refresh() {
    binder_.refresh();
    sheets_->refresh();
    runWatches();
}

void WorkspaceWindow::runWatches() {
    const ShellFlags f = flags();
    const bool review = model_.desk().reviewRequestPending() && !model_.sheets().sheet();
    if (review != reviewKey_) {
        reviewKey_ = review;
        reviewTimer_->stop();
        if (review) reviewTimer_->start(options_.reviewDelay);
    }
    const bool work = workWatchKey(f);
    if (work != workKey_) {
        workKey_ = work;
        if (work) processingStarted_ = std::chrono::system_clock::now();
        else if (model_.sheets().sheet() == sheets::WorkspaceSheet::processing) model_.sheets().setSheet(std::nullopt);
    }
    const bool queued = queueWatchKey(f);
    if (queued != queueKey_) {
        queueKey_ = queued;
        processingTimer_->stop();
        if (queued) {
            processingStarted_ = std::chrono::system_clock::now();
            processingTimer_->start(options_.processingSheetDelay);
        }
    }
}

void WorkspaceWindow::fitQueueSoon() {
    if (fitPending_) return;
    fitPending_ = true;
    QTimer::singleShot(0, this, [this] {
        fitPending_ = false;
        fitQueuePanel();
    });
}

void WorkspaceWindow::fitQueuePanel() {
    if (queue_->isHidden()) return;
    const int total = rows_->height() - rows_->handleWidth();
    // The panel's heights are its own; a stand-in panel (tests) has its
    // size hints only.
    const auto* panel = qobject_cast<const exporting::QueuePanel*>(queue_);
    const exporting::QueuePanel::Heights heights =
        panel != nullptr ? panel->heights()
                         : exporting::QueuePanel::Heights{queue_->minimumSizeHint().height(),
                                                          queue_->minimumSizeHint().height(),
                                                          queue_->sizeHint().height()};
    const int least = heights.least;
    int height = least;
    if (model_.desk().showQueue()) {
        // The height the user gave by the handle, else a row a job up to
        // three (the panel's hints stay the same whatever the jobs); either
        // as far as the recordings above keep their floor.
        const int rows = static_cast<int>(std::clamp<std::size_t>(model_.queue().jobs().size(), 1, 3));
        const int own = std::min(heights.preferred, heights.oneRow + (rows - 1) * exporting::QueueRow::kHeight);
        const int wanted = queueSizedByUser_ && userQueueHeight_ > 0 ? userQueueHeight_ : own;
        height = std::max(least, std::min(wanted, total - kRecordingsFloor));
    }
    height = std::min(height, queue_->maximumHeight());
    rows_->setSizes({std::max(total - height, 0), height});
}

void WorkspaceWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // A smaller window must not push the recordings under the panel.
    if (!queue_->isHidden()) fitQueueSoon();
}

void WorkspaceWindow::openPaths(const std::vector<std::filesystem::path>& paths) {
    if (!paths.empty()) model_.preview().open(paths);
}

void WorkspaceWindow::closeEvent(QCloseEvent* event) {
    // The shell answers: it quits, asks first, or keeps the window.
    event->ignore();
    if (onCloseRequested) onCloseRequested();
}

namespace {

// The dragged files the program opens as recordings, in the order given,
// and the names of the other local files and folders (a text file, a
// folder); what is no local file (a web address) is left out.
struct Dragged {
    std::vector<std::filesystem::path> recordings;
    std::vector<std::string> others;  // names of the other local files and folders
    std::size_t folders = 0;
};

Dragged draggedFiles(const QMimeData* data) {
    Dragged dragged;
    if (!data->hasUrls()) return dragged;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const std::filesystem::path path = pathOfUrl(url);
        if (desktop::isRecordingFile(path)) {
            dragged.recordings.push_back(path);
            continue;
        }
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) ++dragged.folders;
        const std::filesystem::path name = path.filename().empty() ? path.parent_path().filename() : path.filename();
        dragged.others.push_back(name.string());
    }
    return dragged;
}

}  // namespace

// Drops are taken anywhere in the window (the recordings list, the queue,
// the inspector), and only of files the program opens; a drop of nothing
// else says what the window takes. Which of the dragged files those are is
// read once, when the drag comes in: a drag's data stays the same while it
// moves, and each file costs a look at the disk.
void WorkspaceWindow::dragEnterEvent(QDragEnterEvent* event) {
    Dragged dragged = draggedFiles(event->mimeData());
    dragged_ = std::move(dragged.recordings);
    draggedOthers_ = std::move(dragged.others);
    draggedFolders_ = dragged.folders;
    if (dragged_.empty() && draggedOthers_.empty()) return event->ignore();
    event->acceptProposedAction();
    // Only a drop that opens something lights the window.
    if (!dropTarget_ && !dragged_.empty()) {
        dropTarget_ = true;
        binder_.refresh();
    }
}

void WorkspaceWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (dragged_.empty() && draggedOthers_.empty()) return event->ignore();
    event->acceptProposedAction();
}

void WorkspaceWindow::dragLeaveEvent(QDragLeaveEvent*) {
    dragged_.clear();
    draggedOthers_.clear();
    dropTarget_ = false;
    binder_.refresh();
}

void WorkspaceWindow::dropEvent(QDropEvent* event) {
    dropTarget_ = false;
    binder_.refresh();
    const auto paths = std::exchange(dragged_, {});
    const auto others = std::exchange(draggedOthers_, {});
    if (paths.empty() && others.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    if (paths.empty()) {
        model_.preview().statusLine().say(preview::StatusLine::Kind::notice, dropRefusal(others, draggedFolders_));
        return;
    }
    openPaths(paths);
}

bool WorkspaceWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched->isWidgetType()) {
        auto* hidden = static_cast<QWidget*>(watched);
        QWidget* focused = QApplication::focusWidget();
        if (focused != nullptr && hidden->window() == this && !hidden->isWindow() &&
            (focused == hidden || hidden->isAncestorOf(focused)) && !hidingFocus_) {
            hidingFocus_ = true;
            // Qt moves the keyboard on right after the hide, or leaves it
            // on the hidden control when nothing else takes it.
            QTimer::singleShot(0, this, [this] {
                hidingFocus_ = false;
                QWidget* left = QApplication::focusWidget();
                if (left != nullptr && left->window() == this && !left->isVisible() && sidebar_->isVisible())
                    sidebar_->setFocus(Qt::OtherFocusReason);
            });
        }
        return QMainWindow::eventFilter(watched, event);
    }
    if (watched == sidebar_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut ||
                                event->type() == QEvent::Resize))
        sidebarRing_->follow(sidebar_);
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QToolButton*>(watched);
        if (button != nullptr && button->parentWidget() == toolbar_ && key->modifiers() == Qt::NoModifier &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            if (button->isEnabled()) button->click();
            return true;
        }
    }
    if (watched == detailColumn_ && event->type() == QEvent::Resize) {
        if (auto* highlight = detailColumn_->findChild<QWidget*>(QStringLiteral("dropHighlight")))
            highlight->setGeometry(detailColumn_->rect());
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace bc::window
