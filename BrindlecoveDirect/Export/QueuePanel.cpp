#include "BrindlecoveDirect/Export/QueuePanel.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "BrindlecoveDirect/Export/ProcessingViews.h"
#include "BrindlecoveDirect/Export/QueueTexts.h"
#include "BrindlecoveDirect/Sheets/SheetWidgets.h"
#include "BrindlecoveDirect/Toolkit/ProgressBars.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "Processing/ExportQueue/ExportQueue.h"

namespace bc::exporting {

namespace {

QColor secondaryColor(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }

void captionFont(QWidget* widget, double scale = 0.85) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    widget->setFont(font);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, secondaryColor(widget));
    widget->setPalette(palette);
}

}  // namespace

bool showsQueuePanel(const ExportDesk& desk) { return !desk.queue().jobs().empty() || desk.isAddingBatch(); }

// Rows.

void QueueRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitFigures();
}

void QueueRow::fitFigures() {
    // A row is one height: in a narrow sidebar (the smallest window at a
    // large scale) the figures leave out the word "peak" rather than the
    // unit at their end.
    QString shown = figuresText_;
    const int room = figures_->width() - figures_->contentsMargins().left() - figures_->contentsMargins().right();
    if (figures_->fontMetrics().horizontalAdvance(shown) > room)
        shown.replace(QStringLiteral(" \u00B7 peak "), QStringLiteral(" \u00B7 "));
    figures_->setText(shown);
}

QueueRow::QueueRow(ExportDesk& desk, QWidget* parent) : QWidget(parent), desk_(desk) {
    // As narrow as the sidebar it stands in: the name and the status word,
    // then the progress or the row's action, then the job's settings, a
    // written file's figures and where it goes (or what went wrong).
    setFixedHeight(kHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(3);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    icon_ = new QLabel(this);
    icon_->setFixedWidth(16);
    icon_->setAccessibleName(QString());
    top->addWidget(icon_);
    name_ = new toolkit::ElidedLabel(this);
    name_->setToolTipFollowsText(false);
    top->addWidget(name_, 1);
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    captionFont(status_);
    top->addWidget(status_);
    layout->addLayout(top);

    auto* middle = new QHBoxLayout;
    middle->setContentsMargins(22, 0, 0, 0);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setMaximumHeight(10);
    spinner_ = new QProgressBar(this);
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setMaximumHeight(10);
    middle->addWidget(bar_, 1);
    middle->addWidget(spinner_, 1);
    action_ = new QPushButton(this);
    action_->setAutoDefault(false);
    captionFont(action_, 0.9);
    middle->addWidget(action_);
    middle->addStretch(0);
    layout->addLayout(middle);
    summary_ = new toolkit::ElidedLabel(this);
    captionFont(summary_, 0.75);
    summary_->setContentsMargins(22, 0, 0, 0);
    layout->addWidget(summary_);
    // What the finished file measured, under the settings it was made with.
    figures_ = new toolkit::ElidedLabel(this);
    captionFont(figures_, 0.75);
    figures_->setContentsMargins(22, 0, 0, 0);
    figures_->hide();
    layout->addWidget(figures_);
    detail_ = new toolkit::ElidedLabel(this);
    captionFont(detail_);
    detail_->setContentsMargins(22, 0, 0, 0);
    layout->addWidget(detail_);
    layout->addStretch(1);
    connect(action_, &QPushButton::clicked, this, [this] {
        if (!job_) return;
        // Hold the job: retrying or removing may drop it from the list.
        const std::shared_ptr<ExportJob> job = job_;
        switch (presentRow(job->state(), job->fraction()).action) {
        case RowAction::reveal:
            desk_.reveal({job->request().destination});
            break;
        case RowAction::retry: desk_.remedyExport(job); break;
        case RowAction::remove: desk_.queue().remove(*job); break;
        case RowAction::none: break;
        }
    });
    setFocusPolicy(Qt::NoFocus);
}

void QueueRow::bind(std::shared_ptr<ExportJob> job) {
    job_ = std::move(job);
    update();
}

void QueueRow::update() {
    if (!job_) return;
    const ExportJob& job = *job_;
    const RowPresentation p = presentRow(job.state(), job.fraction(), job.keptPeakDB(), job.written());
    const QColor iconColor = p.warning ? QColor(0xE6, 0x7E, 0x00) : secondaryColor(this);
    icon_->setPixmap(toolkit::symbolPixmap(p.icon, 16, iconColor, devicePixelRatioF()));

    const QString source = toolkit::qtText(job.request().source.string());
    name_->setText(toolkit::fileNameText(job.request().source));
    name_->setToolTip(toolkit::plainToolTip(source));
    summary_->setText(sheets::text(jobSummary(job.request())));
    figures_->setVisible(!p.figures.empty());
    figuresText_ = sheets::text(p.figures);
    fitFigures();
    const ExportRemedy remedy = desk_.remedy(job);
    if (job.error()) {
        // The cause named when it is the destination.
        const QString error = sheets::text(remedy.choosesLocation() ? remedy.sentence : *job.error());
        detail_->setMaximumLines(2);
        detail_->setElideMode(Qt::ElideRight);
        detail_->setText(error);
        detail_->setToolTip(toolkit::plainToolTip(error));
    } else {
        detail_->setMaximumLines(1);
        detail_->setElideMode(Qt::ElideMiddle);
        const QString destination = toolkit::qtText(job.request().destination.string());
        detail_->setText(destination);
        detail_->setToolTip(toolkit::plainToolTip(destination));
    }
    bar_->setVisible(p.indicator == RowIndicator::bar);
    toolkit::showFraction(bar_, p.barFraction);
    spinner_->setVisible(p.indicator == RowIndicator::spinner);
    status_->setText(sheets::text(p.status));

    action_->setVisible(p.action != RowAction::none);
    action_->setIcon(QIcon());
    switch (p.action) {
    case RowAction::reveal:
        action_->setText(QStringLiteral("Reveal"));
        action_->setAccessibleName(QStringLiteral("Reveal"));
        break;
    case RowAction::retry: {
        const QString title =
            remedy.choosesLocation() ? QStringLiteral("Choose Another Location…") : QStringLiteral("Retry");
        action_->setText(title);
        action_->setAccessibleName(title);
        break;
    }
    case RowAction::remove:
        action_->setText(QString());
        action_->setIcon(toolkit::symbolIcon("xmark"));
        action_->setAccessibleName(sheets::text(removeAccessibleName(toolkit::stdText(toolkit::fileNameText(job.request().source)))));
        break;
    case RowAction::none: break;
    }
}

void QueueRow::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // The divider under every row, the last one too.
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawLine(0, height() - 1, width(), height() - 1);
}

// The list.

QueueList::QueueList(ExportDesk& desk, QWidget* parent) : QAbstractScrollArea(parent), desk_(desk) {
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(QueueRow::kHeight / 3);
    jobsChanged();
}

void QueueList::jobsChanged() {
    const int count = static_cast<int>(desk_.queue().jobs().size());
    const int total = count * QueueRow::kHeight;
    moving_ = true;
    verticalScrollBar()->setRange(0, std::max(0, total - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    moving_ = false;
    // The running job stays the row in view as rows come and the list's
    // height changes (finished rows above it scroll away), until the user
    // scrolls elsewhere; the next job to run brings it back.
    if (const auto& current = desk_.queue().currentID(); current && follow_) showJob(*current);
    layoutRows();
}

void QueueList::jobChanged(const QUuid& id) {
    // Hidden rows too: a row shown again for the job it still holds is not
    // rebound, so it must never fall behind its job's state.
    for (QueueRow* row : pool_)
        if (row->job() && row->job()->id() == id) row->update();
}

void QueueList::showJob(const QUuid& id) {
    const auto& jobs = desk_.queue().jobs();
    const auto found =
        std::find_if(jobs.begin(), jobs.end(), [&id](const auto& job) { return job->id() == id; });
    if (found == jobs.end()) return;
    const int top = static_cast<int>(found - jobs.begin()) * QueueRow::kHeight;
    QScrollBar* bar = verticalScrollBar();
    const int shown = viewport()->height();
    moving_ = true;
    if (top < bar->value()) bar->setValue(top);
    else if (top + QueueRow::kHeight > bar->value() + shown) bar->setValue(top + QueueRow::kHeight - shown);
    moving_ = false;
    follow_ = true;
}

QSize QueueList::sizeHint() const { return {QAbstractScrollArea::sizeHint().width(), kPreferredHeight}; }

// The window decides how much of the list it can show; at the smallest
// size that may be none.
QSize QueueList::minimumSizeHint() const { return {0, 0}; }

std::vector<QueueRow*> QueueList::visibleRows() const {
    std::vector<QueueRow*> rows;
    for (QueueRow* row : pool_)
        if (!row->isHidden() && row->job()) rows.push_back(row);
    std::sort(rows.begin(), rows.end(), [](QueueRow* a, QueueRow* b) { return a->y() < b->y(); });
    return rows;
}

void QueueList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    jobsChanged();
}

void QueueList::scrollContentsBy(int, int) {
    if (!moving_) follow_ = false;
    layoutRows();
}

void QueueList::layoutRows() {
    const auto& jobs = desk_.queue().jobs();
    const int offset = verticalScrollBar()->value();
    const int height = viewport()->height();
    const int first = offset / QueueRow::kHeight;
    const int needed = height / QueueRow::kHeight + 2;
    while (static_cast<int>(pool_.size()) < needed) pool_.push_back(new QueueRow(desk_, viewport()));
    for (int i = 0; i < static_cast<int>(pool_.size()); ++i) {
        QueueRow* row = pool_[i];
        const int index = first + i;
        if (i >= needed || index >= static_cast<int>(jobs.size())) {
            row->hide();
            continue;
        }
        // A row keeps its widget (and focus) while it shows the same job.
        if (row->job() != jobs[index]) row->bind(jobs[index]);
        row->setGeometry(0, index * QueueRow::kHeight - offset, viewport()->width(), QueueRow::kHeight);
        row->show();
    }
}

// The panel.

QueuePanel::QueuePanel(ExportDesk& desk, preview::PreviewSession& session, QWidget* parent)
    : QWidget(parent), desk_(desk), session_(session) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    // Narrow, in the sidebar: the title with the actions menu, then the
    // counts, then the time left with the Cancel menu beside it, or under it
    // where the sidebar is too narrow for both (placeCancel).
    auto* header = new QVBoxLayout;
    header->setContentsMargins(8, 6, 8, 8);
    header->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(4);
    expand_ = new QToolButton(this);
    expand_->setAutoRaise(true);
    expand_->setAccessibleName(QStringLiteral("Expand or collapse export queue"));
    titleRow->addWidget(expand_);
    auto* title = new QLabel(QStringLiteral("Exports"), this);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    summary_ = new toolkit::ElidedLabel(this);
    summary_->setMaximumLines(2);
    captionFont(summary_);
    summary_->setToolTipFollowsText(true);
    timeLeft_ = sheets::captionLabel({}, this);
    timeLeft_->setWordWrap(false);
    // Its line stays while idle: work coming and going never moves the rows.
    QSizePolicy keep = timeLeft_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    timeLeft_->setSizePolicy(keep);
    timeLeft_->setText(QStringLiteral("Estimating…"));
    timeLeft_->setFixedHeight(timeLeft_->sizeHint().height());
    timeLeft_->clear();
    // The longest it says in practice: the Cancel menu stands beside it when
    // this fits, so the two never move as the figure changes.
    timeLeftRoom_ = timeLeft_->fontMetrics().horizontalAdvance(QStringLiteral("About 99 min left"));
    // Its own width never widens the sidebar.
    keep.setHorizontalPolicy(QSizePolicy::Ignored);
    timeLeft_->setSizePolicy(keep);
    indent_ = expand_->sizeHint().width() + titleRow->spacing();
    summary_->setContentsMargins(indent_, 0, 0, 0);

    cancelButton_ = new QToolButton(this);
    cancelButton_->setText(QStringLiteral("Cancel"));
    cancelButton_->setPopupMode(QToolButton::InstantPopup);
    auto* cancelMenu = new QMenu(cancelButton_);
    cancelCurrent_ = cancelMenu->addAction(QStringLiteral("Cancel Current"));
    cancelRemaining_ = cancelMenu->addAction(QStringLiteral("Cancel Remaining"));
    cancelAll_ = cancelMenu->addAction(QStringLiteral("Cancel All"));
    cancelButton_->setMenu(cancelMenu);
    cancelButton_->setAccessibleName(QStringLiteral("Cancel"));
    // An instant pop-up draws its arrow inside the button's right edge, over
    // the text unless the button leaves room for it.
    cancelButton_->setMinimumWidth(cancelButton_->sizeHint().width() +
                                   2 * cancelButton_->style()->pixelMetric(QStyle::PM_MenuButtonIndicator));
    QSizePolicy kept = cancelButton_->sizePolicy();
    kept.setRetainSizeWhenHidden(true);
    cancelButton_->setSizePolicy(kept);

    actionsButton_ = new QToolButton(this);
    actionsButton_->setIcon(toolkit::symbolIcon("ellipsis.circle"));
    actionsButton_->setAutoRaise(true);
    actionsButton_->setPopupMode(QToolButton::InstantPopup);
    actionsButton_->setAccessibleName(QStringLiteral("Export queue actions"));
    auto* actionsMenu = new QMenu(actionsButton_);
    addRecordings_ = actionsMenu->addAction(QStringLiteral("Add Recordings…"));
    batchExport_ = actionsMenu->addAction(QStringLiteral("Batch Export Session…"));
    retryFailed_ = actionsMenu->addAction(QStringLiteral("Retry Failed"));
    clearFinished_ = actionsMenu->addAction(QStringLiteral("Clear Finished"));
    actionsButton_->setMenu(actionsMenu);
    titleRow->addWidget(actionsButton_);
    // As tall with the Cancel menu as without it.
    auto* titleBox = new QWidget(this);
    titleBox->setLayout(titleRow);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleBox->setFixedHeight(std::max({expand_->sizeHint().height(), actionsButton_->sizeHint().height(),
                                       title->sizeHint().height()}));
    header->addWidget(titleBox);
    header->addWidget(summary_);
    work_ = new QGridLayout;
    work_->setContentsMargins(indent_, 0, 0, 0);
    work_->setHorizontalSpacing(6);
    work_->setVerticalSpacing(2);
    work_->setColumnStretch(0, 1);
    work_->addWidget(timeLeft_, 0, 0, Qt::AlignVCenter);
    header->addLayout(work_);
    layout->addLayout(header);
    placeCancel();

    list_ = new QueueList(desk_, this);
    layout->addWidget(list_);
    note_ = new QLabel(
        QStringLiteral(
            "Processing continues while minimized. Keep this computer awake; closing the lid may pause work."),
        this);
    note_->setTextFormat(Qt::PlainText);
    note_->setWordWrap(true);
    captionFont(note_, 0.75);
    note_->setContentsMargins(10, 6, 10, 6);
    layout->addWidget(note_);

    const auto working = [this] { return desk_.queue().hasPendingWork() || desk_.isAddingBatch(); };
    binder_.onRefresh([this, working] {
        const bool expanded = desk_.showQueue();
        expand_->setIcon(toolkit::symbolIcon(expanded ? "chevron.down" : "chevron.right"));
        summary_->setText(summaryText());
        timeLeft_->setVisible(working());
        cancelButton_->setVisible(working());
        list_->setVisible(expanded);
        note_->setVisible(expanded);
        // The height is the window's (a row a job, up to three) or the
        // user's, who drags the handle above; the panel's own hints stay the
        // same whatever the jobs. Collapsed, the panel is its header and
        // nothing under it.
        setMaximumHeight(expanded ? QWIDGETSIZE_MAX : collapsedHeight());
    });
    binder_.button(expand_, [this] { desk_.setShowQueue(!desk_.showQueue()); });
    binder_.enabled(cancelCurrent_, [this] { return desk_.queue().currentID().has_value(); });
    binder_.enabled(batchExport_, [this] { return !session_.files().empty() && !desk_.isAddingBatch(); });
    binder_.enabled(retryFailed_, [this] { return counts().failed > 0; });
    binder_.action(cancelCurrent_, [this] { desk_.queue().cancel(); });
    binder_.action(cancelRemaining_, [this] { desk_.cancelRemainingExports(); });
    binder_.action(cancelAll_, [this] { exporting::cancelAll(desk_); });
    binder_.action(addRecordings_, [this] { session_.showOpenPanel(); });
    binder_.action(batchExport_, [this] { desk_.showBatchSheet(); });
    binder_.action(retryFailed_, [this] { desk_.retryFailedExports(); });
    binder_.action(clearFinished_, [this] { desk_.queue().clearFinished(); });
    // Menus are recomputed before they open too, so a stale item never fires.
    connect(cancelMenu, &QMenu::aboutToShow, this, [this] { binder_.refresh(); });
    connect(actionsMenu, &QMenu::aboutToShow, this, [this] { binder_.refresh(); });

    connect(&desk_, &ExportDesk::changed, this, [this](ExportDesk::Fields fields) {
        if (fields.any({ExportDesk::Field::showQueue, ExportDesk::Field::isAddingBatch})) binder_.refresh();
    });
    connect(&session_, &preview::PreviewSession::changed, this, [this](preview::PreviewSession::Fields fields) {
        if (fields.has(preview::PreviewSession::Field::files)) binder_.refresh();
    });
    connect(&desk_.queue(), &ExportQueue::changed, this, [this](ExportQueue::Field field) {
        if (field == ExportQueue::Field::jobs) {
            list_->jobsChanged();
            countsStale_ = true;
        }
        // The list keeps the running job in view.
        if (field == ExportQueue::Field::currentID && desk_.queue().currentID())
            list_->showJob(*desk_.queue().currentID());
        if (desk_.isAddingBatch()) {
            refreshSoon();
            return;
        }
        binder_.refresh();
        tick();
    });
    // The desk's clock moves the queue's figure; its change redraws this
    // text and nothing else.
    connect(&desk_.queue(), &ExportQueue::timeLeftChanged, this, [this] { tick(); });
    connect(&desk_.queue(), &ExportQueue::jobChanged, this, [this](const QUuid& id) {
        list_->jobChanged(id);
        // Counts in the summary and the failed-job test follow job states.
        jobStateChanged(id);
        summary_->setText(summaryText());
        retryFailed_->setEnabled(counts_.failed > 0);
    });

    binder_.refresh();
    tick();
}

namespace {

// A row's height at the panel's width: wrapped texts take more lines there.
int heightAt(QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

}  // namespace

int QueuePanel::collapsedHeight() const {
    // The divider and the header.
    return heightAt(layout()->itemAt(0), width()) + heightAt(layout()->itemAt(1), width());
}

int QueuePanel::oneRowHeight() const {
    return collapsedHeight() + QueueRow::kHeight + (note_->isHidden() ? 0 : heightAt(layout()->itemAt(3), width()));
}

void QueuePanel::placeCancel() {
    const QMargins margins = layout()->itemAt(1)->layout()->contentsMargins();
    const int room = width() - margins.left() - margins.right() - indent_;
    const bool beside = timeLeftRoom_ + work_->horizontalSpacing() + cancelButton_->minimumWidth() <= room;
    if (cancelPlaced_ && beside == cancelBeside_) return;
    cancelPlaced_ = true;
    cancelBeside_ = beside;
    work_->removeWidget(cancelButton_);
    if (beside) work_->addWidget(cancelButton_, 0, 1, Qt::AlignRight | Qt::AlignVCenter);
    else work_->addWidget(cancelButton_, 1, 0, Qt::AlignLeft | Qt::AlignVCenter);
}

void QueuePanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCancel();
    // Narrower, the counts may take another line.
    if (!desk_.showQueue() && maximumHeight() != collapsedHeight()) setMaximumHeight(collapsedHeight());
}

QSize QueuePanel::sizeHint() const {
    // Expanded: the header, the list's three rows and the note, whatever the
    // jobs (the window gives fewer rows to fewer jobs).
    if (!desk_.showQueue()) return {QWidget::sizeHint().width(), collapsedHeight()};
    return {QWidget::sizeHint().width(), collapsedHeight() + list_->sizeHint().height() +
                                             heightAt(layout()->itemAt(3), width())};
}

QueuePanel::Heights QueuePanel::heights() const {
    return {minimumSizeHint().height(), oneRowHeight(), sizeHint().height()};
}

QSize QueuePanel::minimumSizeHint() const {
    // Expanded, the list and the note may give way to the player above;
    // the header with its menus never does.
    return {QWidget::minimumSizeHint().width(), collapsedHeight()};
}

const QueuePanel::Counts& QueuePanel::counts() {
    if (countsStale_) recount();
    return counts_;
}

void QueuePanel::recount() {
    counts_ = {};
    states_.clear();
    for (const auto& job : desk_.queue().jobs()) {
        states_.insert(job->id(), {job.get(), job->state()});
        if (job->state() == ExportJob::State::completed) ++counts_.completed;
        if (job->state() == ExportJob::State::failed) ++counts_.failed;
        if (job->state() == ExportJob::State::canceled) ++counts_.canceled;
    }
    countsStale_ = false;
}

void QueuePanel::jobStateChanged(const QUuid& id) {
    if (countsStale_) return recount();
    const auto found = states_.find(id);
    // A job the counts never saw: the list changed unannounced, so recount.
    if (found == states_.end()) return recount();
    const ExportJob::State now = found->first->state();
    const ExportJob::State before = found->second;
    if (now == before) return;
    const auto add = [this](ExportJob::State state, int delta) {
        if (state == ExportJob::State::completed) counts_.completed += delta;
        if (state == ExportJob::State::failed) counts_.failed += delta;
        if (state == ExportJob::State::canceled) counts_.canceled += delta;
    };
    add(before, -1);
    add(now, 1);
    found->second = now;
}

QString QueuePanel::summaryText() {
    if (desk_.isAddingBatch()) return QStringLiteral("Adding recordings…");
    const Counts& c = counts();
    return sheets::text(ExportQueue::summary(c.completed, c.failed, c.canceled));
}

void QueuePanel::refreshSoon() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshPending_ = false;
        binder_.refresh();
        tick();
    });
}

void QueuePanel::tick() {
    timeLeft_->setText(sheets::text(queueTimeLeftText(desk_.queue().hasPendingWork(), desk_.queue().timeLeft())));
}

}  // namespace bc::exporting
