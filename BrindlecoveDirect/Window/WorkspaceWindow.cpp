#include "BrindlecoveDirect/Window/WorkspaceWindow.h"

#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Window/DetailView.h"
#include "BrindlecoveDirect/Preview/EnhanceViews.h"
#include "BrindlecoveDirect/Housekeeping/InformationView.h"
#include "BrindlecoveDirect/Preview/InspectorView.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"

#include <QAbstractListModel>
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include <map>

namespace bc::window {

class SidebarModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // True when the rows changed.
    bool setRows(std::vector<SidebarRow> rows) {
        if (sameRows(rows)) return false;
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return true;
    }
    const std::vector<SidebarRow>& rows() const { return rows_; }
    int rowOf(const std::filesystem::path& file) const {
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (rows_[i].kind == SidebarRow::Kind::file && rows_[i].file == file) return static_cast<int>(i);
        return -1;
    }

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
        const SidebarRow& row = rows_[static_cast<std::size_t>(index.row())];
        const QString text = ui::oneLine(ui::qtText(row.text));
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return text;
        case Qt::ToolTipRole:
            return row.kind == SidebarRow::Kind::header ? QVariant() : QVariant(ui::plainToolTip(text));
        case Qt::DecorationRole:
            return row.symbol.empty() ? QVariant() : QVariant(icon(row.symbol));
        case Qt::FontRole:
            if (row.kind == SidebarRow::Kind::header) {
                QFont font;
                font.setWeight(QFont::DemiBold);
                font.setPointSizeF(font.pointSizeF() * 0.85);
                return font;
            }
            return {};
        case Qt::ForegroundRole:
            if (row.kind == SidebarRow::Kind::header) return QPalette().color(QPalette::PlaceholderText);
            return {};
        default:
            return {};
        }
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid()) return Qt::NoItemFlags;
        if (rows_[static_cast<std::size_t>(index.row())].kind == SidebarRow::Kind::header) return Qt::ItemIsEnabled;
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }

private:
    bool sameRows(const std::vector<SidebarRow>& rows) const {
        if (rows.size() != rows_.size()) return false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].kind != rows_[i].kind || rows[i].text != rows_[i].text || rows[i].file != rows_[i].file ||
                rows[i].recent != rows_[i].recent)
                return false;
        }
        return true;
    }
    QIcon icon(const std::string& symbol) const {
        auto found = icons_.find(symbol);
        if (found == icons_.end()) found = icons_.emplace(symbol, ui::symbolIcon(symbol)).first;
        return found->second;
    }

    std::vector<SidebarRow> rows_;
    mutable std::map<std::string, QIcon> icons_;
};

// A ring in the accent colour over a widget, ignoring clicks: the drop
// highlight, and the keyboard focus mark of a widget whose style shows none
// (a list whose selected row looks alike either way).
class FocusRing : public QWidget {
public:
    FocusRing(QWidget* parent, int width = 2, qreal inset = 1, qreal radius = 4)
        : QWidget(parent), width_(width), inset_(inset), radius_(radius) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }
    void follow(QWidget* target) {
        setGeometry(target->rect());
        setVisible(target->hasFocus());
        raise();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), width_));
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset_, inset_, -inset_, -inset_), radius_, radius_);
    }

private:
    int width_;
    qreal inset_;
    qreal radius_;
};

namespace {

QFrame* divider(QWidget* parent, Qt::Orientation orientation) {
    auto* line = new QFrame(parent);
    line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

std::filesystem::path pathOfUrl(const QUrl& url) {
    // Local files become their paths; anything else is passed on as written,
    // for the opening to refuse with its sentence.
    if (url.isLocalFile()) return url.toLocalFile().toStdString();
    return url.toString().toStdString();
}

}  // namespace

WorkspaceWindow::WorkspaceWindow(WorkspaceModel& model, WindowOptions options, QWidget* parent)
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
    // The queue panel shares the height with the columns above it; the
    // handle between them lets the user give either more room.
    rows_ = new QSplitter(Qt::Vertical, this);
    rows_->setChildrenCollapsible(false);
    rows_->addWidget(split);
    queue_ = options_.views.queuePanel ? options_.views.queuePanel(rows_, model_) : new QWidget(rows_);
    rows_->addWidget(queue_);
    rows_->setStretchFactor(0, 1);
    rows_->setStretchFactor(1, 0);
    connect(rows_, &QSplitter::splitterMoved, this, [this] { queueSizedByUser_ = true; });
    setCentralWidget(rows_);
    buildToolbar();

    sheets_ = new ui::SheetHost(
        this,
        [this]() -> std::optional<int> {
            if (!model_.sheet()) return std::nullopt;
            return static_cast<int>(*model_.sheet());
        },
        [this] { model_.setSheet(std::nullopt); });
    registerSheets();

    reviewTimer_ = new QTimer(this);
    reviewTimer_->setSingleShot(true);
    connect(reviewTimer_, &QTimer::timeout, this, [this] {
        const bool active = options_.applicationActive ? options_.applicationActive() : true;
        if (model_.reviewRequestPending() && !model_.sheet() && active) model_.markReviewPrompted();
    });
    processingTimer_ = new QTimer(this);
    processingTimer_->setSingleShot(true);
    connect(processingTimer_, &QTimer::timeout, this, [this] {
        // A question or panel up meanwhile counts as a shown sheet: the
        // processing sheet must not cover it (the quit question above all).
        if (queueWatchKey(flags()) && !model_.sheet() && QApplication::activeModalWidget() == nullptr)
            model_.setSheet(WorkspaceSheet::processing);
    });

    binder_.onRefresh([this] { setWindowTitle(ui::oneLine(ui::qtText(window::windowTitle(model_.selected())))); });
    binder_.onRefresh([this] {
        const bool shown = showsQueuePanel(flags());
        const bool banner = showsBanner(flags());
        const bool changed = shown != !queue_->isHidden() || banner != !banner_->isHidden();
        queue_->setVisible(shown);
        banner_->setVisible(banner);
        if (!shown) queueSizedByUser_ = false;
        // Once laid out (with or without the banner): a height that leaves
        // the player controls in view, until the user moves the handle.
        if (changed && shown && !queueSizedByUser_) QTimer::singleShot(0, this, [this] { fitQueuePanel(); });
    });
    binder_.onRefresh([this] {
        const bool shown = showsInspector(flags());
        inspector_->setVisible(shown);
        inspectorDivider_->setVisible(shown);
    });

    connect(&model_, &WorkspaceModel::changed, this, [this](WorkspaceModel::Field field) {
        if (field == WorkspaceModel::Field::files || field == WorkspaceModel::Field::recents ||
            field == WorkspaceModel::Field::selected)
            refreshSidebar();
        refresh();
    });
    connect(&model_.playback(), &PreviewPlayback::changed, this, [this](PreviewPlayback::Field field) {
        if (field == PreviewPlayback::Field::position) detail_->refreshPosition();
        else refresh();
    });
    connect(&model_.queue(), &ExportQueue::changed, this, [this] { refresh(); });
    connect(&model_.enhanceDownloads(), &DownloadState::changed, this, [this] { refresh(); });
    refreshSidebar();
    refresh();
}

WorkspaceWindow::~WorkspaceWindow() { model_.playback().setFrameSink(nullptr); }

ShellFlags WorkspaceWindow::flags() const {
    ShellFlags f;
    f.hasFiles = !model_.files().empty();
    f.prepared = model_.prepared() != nullptr;
    f.isPreparing = model_.isPreparing();
    f.isAddingBatch = model_.isAddingBatch();
    f.hasPendingWork = model_.queue().hasPendingWork();
    f.hasJobs = !model_.queue().jobs().empty();
    f.showInspector = model_.showInspector();
    return f;
}

QWidget* WorkspaceWindow::buildSidebar() {
    auto* column = new QWidget(this);
    column->setMinimumWidth(160);
    column->setMaximumWidth(280);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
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
    auto* add = new QPushButton(ui::symbolIcon("plus"), QStringLiteral("Add Recording…"), column);
    add->setFlat(true);
    add->setStyleSheet(QStringLiteral("text-align: left; padding: 8px;"));
    layout->addWidget(add);
    binder_.button(add, [this] { model_.showOpenPanel(); });

    connect(sidebar_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // Only the user's choices get here: refreshes block the signal.
                if (!current.isValid()) return;
                const SidebarRow row = sidebarModel_->rows()[static_cast<std::size_t>(current.row())];
                // Moving onto a recent entry (arrow keys) opens nothing: it
                // acts only when pressed. The cursor stays on it meanwhile.
                if (row.kind != SidebarRow::Kind::file) return;
                if (model_.selected() != row.file) model_.select(row.file);
                refreshSidebar();
            });
    connect(sidebar_, &QListView::clicked, this, [this](const QModelIndex& index) { pressRecent(index); });
    connect(sidebar_, &QListView::activated, this, [this](const QModelIndex& index) { pressRecent(index); });
    // The selected row looks the same with and without the keyboard: a ring
    // shows when the list has it.
    sidebarRing_ = new FocusRing(sidebar_);
    sidebar_->installEventFilter(this);
    connect(sidebar_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = sidebar_->indexAt(at);
        if (!index.isValid()) return;
        const SidebarRow row = sidebarModel_->rows()[static_cast<std::size_t>(index.row())];
        if (row.kind != SidebarRow::Kind::file) return;
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* remove = menu->addAction(QStringLiteral("Remove from Session"));
        connect(remove, &QAction::triggered, this, [this, file = row.file] { model_.removeFromSession(file); });
        menu->popup(sidebar_->viewport()->mapToGlobal(at));
    });
    return column;
}

bool WorkspaceWindow::pressRecent(const QModelIndex& index) {
    if (!index.isValid()) return false;
    const SidebarRow row = sidebarModel_->rows()[static_cast<std::size_t>(index.row())];
    if (row.kind != SidebarRow::Kind::recent || row.recent >= model_.recents().size()) return false;
    const RecentMedia entry = model_.recents()[row.recent];
    model_.reopenRecent(entry);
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
    sidebarModel_->setRows(sidebarRows(model_.files(), model_.recents()));
    const int row = model_.selected() ? sidebarModel_->rowOf(*model_.selected()) : -1;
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
    detail_ = new DetailView(model_, options_.reveal, content);
    column->addWidget(detail_, 1);
    column->addWidget(divider(content, Qt::Horizontal));

    // Status bar.
    auto* bar = new QWidget(content);
    bar->setMinimumHeight(42);
    auto* items = new QHBoxLayout(bar);
    items->setContentsMargins(16, 12, 16, 12);
    items->setSpacing(10);
    check_ = new QLabel(bar);
    check_->setPixmap(ui::symbolIcon("checkmark.circle", palette().color(QPalette::PlaceholderText)).pixmap(16, 16));
    check_->setAccessibleName(QStringLiteral("Ready"));
    failed_ = new QLabel(bar);
    failed_->setPixmap(ui::symbolIcon("exclamationmark.triangle", QColor(0xE6, 0x7E, 0x00)).pixmap(16, 16));
    failed_->setAccessibleName(QStringLiteral("Failed"));
    bar_ = new QProgressBar(bar);
    bar_->setFixedWidth(70);
    bar_->setMaximumHeight(8);
    bar_->setTextVisible(false);
    bar_->setRange(0, 1000);
    bar_->setAccessibleName(QStringLiteral("Progress"));
    spinner_ = new QProgressBar(bar);
    spinner_->setFixedWidth(24);
    spinner_->setMaximumHeight(8);
    spinner_->setTextVisible(false);
    spinner_->setRange(0, 0);
    spinner_->setAccessibleName(QStringLiteral("Working"));
    status_ = new ui::ElidedLabel(bar);
    status_->setMaximumLines(2);
    QFont small = status_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    status_->setFont(small);
    clean_ = new QPushButton(QStringLiteral("Clean Recording"), bar);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), bar);
    for (QPushButton* button : {clean_, cancel_}) {
        button->setAutoDefault(false);
        button->setFont(small);
    }
    items->addWidget(check_);
    items->addWidget(failed_);
    items->addWidget(bar_);
    items->addWidget(spinner_);
    items->addWidget(status_, 1);
    items->addSpacing(8);
    items->addWidget(clean_);
    items->addWidget(cancel_);
    column->addWidget(bar);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (cancel_->isVisible() && cancel_->isEnabled()) cancel_->click();
    });

    binder_.onRefresh([this] {
        const StatusIndicator indicator =
            statusIndicator(model_.isPreparing(), model_.stage(), model_.failure().has_value());
        check_->setVisible(indicator == StatusIndicator::check);
        failed_->setVisible(indicator == StatusIndicator::failed);
        spinner_->setVisible(indicator == StatusIndicator::spinner);
        bar_->setVisible(indicator == StatusIndicator::bar);
        const double progress = model_.progress();
        bar_->setValue(std::isfinite(progress) ? static_cast<int>(std::clamp(progress, 0.0, 1.0) * 1000) : 0);
        status_->setText(ui::qtText(model_.status()));
    });
    binder_.visible(clean_, [this] {
        return showsCleanRecording(model_.isPreparing(), model_.prepared() != nullptr, model_.playback().ready());
    });
    binder_.button(clean_, [this] {
        if (!model_.prepared()) return;
        model_.startWork("Couldn’t process this recording.", std::nullopt, [this](QUuid generation) {
            return model_.loadPrepared(model_.prepared(), generation);
        });
    });
    binder_.visible(cancel_, [this] { return model_.isPreparing(); });
    binder_.button(cancel_, [this] { model_.cancelPreview(); });

    inspectorDivider_ = divider(detailColumn_, Qt::Vertical);
    inspector_ = new InspectorView(model_, detailColumn_);
    // The panel itself is no Tab stop (it would show no mark): its controls
    // are, and the panel scrolls to each one the keyboard reaches.
    inspector_->setFocusPolicy(Qt::NoFocus);
    row->addWidget(content, 1);
    row->addWidget(inspectorDivider_);
    row->addWidget(inspector_);
    auto* highlight = new FocusRing(detailColumn_, 3, 6, 8);
    detailColumn_->installEventFilter(this);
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
    open_ = toolbar_->addAction(ui::symbolIcon("plus"), QStringLiteral("Open"));
    open_->setToolTip(QStringLiteral("Open audio or video (Ctrl+O)"));
    toggleInspector_ = toolbar_->addAction(ui::symbolIcon("sidebar.right"), QStringLiteral("Inspector"));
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
        if (auto* button = qobject_cast<QToolButton*>(toolbar_->widgetForAction(action))) {
            button->setFocusPolicy(Qt::TabFocus);
            // Return presses a focused toolbar button as it does a push button.
            button->installEventFilter(this);
        }
    binder_.action(open_, [this] { model_.showOpenPanel(); });
    binder_.action(toggleInspector_, [this] { model_.setShowInspector(!model_.showInspector()); });
    binder_.action(batch_, [this] { model_.showBatchSheet(); });
    binder_.action(export_, [this] { model_.showExportSheet(); });
    binder_.enabled(batch_, [this] { return batchExportEnabled(flags()); });
    binder_.enabled(export_, [this] { return exportEnabled(flags()); });
}

void WorkspaceWindow::registerSheets() {
    auto key = [](WorkspaceSheet sheet) { return static_cast<int>(sheet); };
    sheets_->add(key(WorkspaceSheet::information), [this](QWidget* parent) -> QDialog* {
        return new InformationView(model_, options_.resources, parent);
    });
    sheets_->add(key(WorkspaceSheet::enhance), [this](QWidget* parent) -> QDialog* {
        return new EnhanceOfferView(model_, options_.enhanceDownloadBytes, parent);
    });
    const EmbeddedViews& views = options_.views;
    if (views.exportSheet)
        sheets_->add(key(WorkspaceSheet::exportOptions),
                     [this, make = views.exportSheet](QWidget* parent) { return make(parent, model_); });
    if (views.batchSheet)
        sheets_->add(key(WorkspaceSheet::batch),
                     [this, make = views.batchSheet](QWidget* parent) { return make(parent, model_); });
    if (views.processingSheet)
        sheets_->add(key(WorkspaceSheet::processing), [this, make = views.processingSheet](QWidget* parent) {
            return make(parent, model_, [this] { return processingStarted_; });
        });
}

void WorkspaceWindow::refresh() {
    binder_.refresh();
    detail_->refresh();
    inspector_->refresh();
    sheets_->refresh();
    runWatches();
}

void WorkspaceWindow::runWatches() {
    const ShellFlags f = flags();
    const bool review = model_.reviewRequestPending() && !model_.sheet();
    if (review != reviewKey_) {
        reviewKey_ = review;
        reviewTimer_->stop();
        if (review) reviewTimer_->start(options_.reviewDelay);
    }
    const bool work = workWatchKey(f);
    if (work != workKey_) {
        workKey_ = work;
        if (work) processingStarted_ = std::chrono::system_clock::now();
        else if (model_.sheet() == WorkspaceSheet::processing) model_.setSheet(std::nullopt);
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

void WorkspaceWindow::fitQueuePanel() {
    if (queue_->isHidden()) return;
    const int total = rows_->height() - rows_->handleWidth();
    // What the detail column needs above and below the recording's rows
    // (banner, status bar), plus the rows down to the scrub bar.
    const int around = detailColumn_->height() - detail_->height();
    const int needed = around + detail_->playerBottom();
    const int wanted = queue_->sizeHint().height();
    const int least = queue_->minimumSizeHint().height();
    const int height = std::max(least, std::min(wanted, total - needed));
    rows_->setSizes({std::max(total - height, 0), height});
}

void WorkspaceWindow::openPaths(const std::vector<std::filesystem::path>& paths) {
    if (!paths.empty()) model_.open(paths);
}

void WorkspaceWindow::closeEvent(QCloseEvent* event) {
    // The shell answers: it quits, asks first, or keeps the window.
    event->ignore();
    if (onCloseRequested) onCloseRequested();
}

void WorkspaceWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls()) return;
    event->acceptProposedAction();
}

void WorkspaceWindow::dragMoveEvent(QDragMoveEvent* event) {
    const bool over = detailColumn_->rect().contains(detailColumn_->mapFrom(this, event->position().toPoint()));
    if (over != dropTarget_) {
        dropTarget_ = over;
        binder_.refresh();
    }
    if (over) event->acceptProposedAction();
    else event->ignore();
}

void WorkspaceWindow::dragLeaveEvent(QDragLeaveEvent*) {
    dropTarget_ = false;
    binder_.refresh();
}

void WorkspaceWindow::dropEvent(QDropEvent* event) {
    dropTarget_ = false;
    binder_.refresh();
    std::vector<std::filesystem::path> paths;
    for (const QUrl& url : event->mimeData()->urls()) paths.push_back(pathOfUrl(url));
    if (paths.empty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    openPaths(paths);
}

bool WorkspaceWindow::eventFilter(QObject* watched, QEvent* event) {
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
