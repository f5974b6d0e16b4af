/*
 * Shows running work in a sheet and a banner, and carries the user's cancel requests back to the
 * desk, the queue or the preview. Changes in those three reach both views through
 * followProcessing, which runs the view's binder; the refresh takes a new snapshot and hands it to
 * the text presenters. The sheet's two time labels have a lighter path of their own, showClock,
 * driven by the desk's clock and the queue's estimate. Both views hold references to the desk and
 * the session, which must outlive them.
 */
#include "BrindlecoveDirect/Export/ProcessingViews.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "BrindlecoveDirect/Sheets/SheetWidgets.h"
#include "BrindlecoveDirect/Toolkit/ProgressBars.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetState.h"
#include "Processing/ExportQueue/ExportQueue.h"

namespace bc::exporting {

// Fields that belong to the preview or to job counts keep their defaults here, so pass this
// snapshot only to presenters that do not read them.
ProcessingSnapshot exportSnapshot(const ExportDesk& desk) {
    ProcessingSnapshot s;
    const ExportQueue& queue = desk.queue();
    // A current ID may be absent, and looking it up may find no job. Either way `s.job` stays
    // empty and the presenters fall back to the pending and batch flags.
    if (queue.currentID()) {
        if (auto job = queue.job(*queue.currentID()))
            s.job = CurrentJob{job->state(), job->fraction(), toolkit::stdText(toolkit::fileNameText(job->request().source))};
    }
    s.hasPendingWork = queue.hasPendingWork();
    s.isAddingBatch = desk.isAddingBatch();
    return s;
}

// Extends exportSnapshot with the preview's state and a walk over the queue's jobs, so its cost
// grows with the queue.
ProcessingSnapshot processingSnapshot(const ExportDesk& desk, const preview::PreviewSession& session) {
    ProcessingSnapshot s = exportSnapshot(desk);
    const ExportQueue& queue = desk.queue();
    s.isCancelingPreview = session.isCancelingPreview();
    s.stage = session.stage();
    s.progress = session.progress();
    s.hasPrepared = session.prepared() != nullptr;
    if (session.selected()) s.selectedName = toolkit::stdText(toolkit::fileNameText(*session.selected()));
    // The two results differ in kind: a count for the queue line, and a plain yes or no that
    // decides whether "Cancel All Exports" is offered.
    for (const auto& job : queue.jobs()) {
        if (!job->isFinished()) ++s.unfinishedJobs;
        if (job->state() == ExportJob::State::queued) s.anyQueued = true;
    }
    s.completedJobs = queue.completedJobs();
    return s;
}

// Reads the live objects directly because `isPreparing` is not among the fields the snapshots
// fill. The banner does not call this itself; its refresh leaves its own visibility alone.
bool showsProcessingBanner(const ExportDesk& desk, const preview::PreviewSession& session) {
    return session.isPreparing() || desk.queue().hasPendingWork() || desk.isAddingBatch();
}

namespace {

// Calls `refresh` whenever the session, the desk or the queue changes what
// the processing views show.
void followProcessing(QObject* view, const ExportDesk& desk, const preview::PreviewSession& session,
                      std::function<void()> refresh) {
    using F = preview::PreviewSession::Field;
    // Passing `view` as the context makes Qt drop the connection when the view is destroyed, so
    // the `this` captured in `refresh` is not used afterwards. The listed fields are those the
    // snapshot or showsProcessingBanner reads; a new session field in the snapshot has to be added
    // here, or the views go stale.
    QObject::connect(&session, &preview::PreviewSession::changed, view, [refresh](preview::PreviewSession::Fields fields) {
        if (fields.any({F::isPreparing, F::isCancelingPreview, F::stage, F::progress, F::prepared, F::selected}))
            refresh();
    });
    QObject::connect(&desk, &ExportDesk::changed, view, [refresh](ExportDesk::Fields fields) {
        if (fields.has(ExportDesk::Field::isAddingBatch)) refresh();
    });
    // The queue's signals are not filtered, so each one causes a full refresh. Its
    // `timeLeftChanged` is left out because only the sheet shows the estimate.
    QObject::connect(&desk.queue(), &ExportQueue::changed, view, [refresh] { refresh(); });
    QObject::connect(&desk.queue(), &ExportQueue::jobChanged, view, [refresh] { refresh(); });
}

}  // namespace

ProcessingBar::ProcessingBar(QWidget* parent) : QProgressBar(parent) {
    setAccessibleName(QStringLiteral("Processing progress"));
    setTextVisible(false);
    setRange(0, 1000);
}

// Without a fraction, minimum and maximum are both 0, which QProgressBar draws as a busy
// indicator. Returning early keeps that range.
void ProcessingBar::setFraction(std::optional<double> fraction) {
    if (!fraction) {
        setRange(0, 0);  // indeterminate
        return;
    }
    toolkit::showFraction(this, *fraction);
}

// The order of these tests must match cancelAction in ProgressTexts.cpp, which names the button;
// otherwise a click would do something other than the label says. With exports pending while a
// batch is being added, only the queue's cancel() is called.
void cancelCurrent(ExportDesk& desk, preview::PreviewSession& session) {
    // Decided at the moment of the click.
    if (desk.queue().hasPendingWork()) {
        desk.queue().cancel();
    } else if (desk.isAddingBatch()) {
        desk.cancelRemainingExports();
    } else {
        session.cancelPreview();
    }
}

// Makes both export calls without testing the state, the remaining exports first and then the
// queue. The preview is not touched.
void cancelAll(ExportDesk& desk) {
    desk.cancelRemainingExports();
    desk.queue().cancel();
}

// Wraps the fixed moment in a function that returns it each time, so both constructors share one
// way of reading the start.
ProcessingSheet::ProcessingSheet(ExportDesk& desk, preview::PreviewSession& session,
                                 std::chrono::system_clock::time_point started, QWidget* parent, WallClock now)
    : ProcessingSheet(desk, session, WallClock([started] { return started; }), parent, std::move(now)) {}

// `started` and `now` are called on every clock update, so both must hold a callable; an empty
// std::function would throw.
ProcessingSheet::ProcessingSheet(ExportDesk& desk, preview::PreviewSession& session, WallClock started, QWidget* parent,
                                 WallClock now)
    : QDialog(parent), desk_(desk), session_(session), started_(std::move(started)), now_(std::move(now)) {
    toolkit::prepareSheet(this, QStringLiteral("Processing"));
    setFixedWidth(510);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(18);
    title_ = sheets::headingLabel({}, this);
    layout->addWidget(title_);
    subject_ = new QLabel(this);
    // File names may contain characters that look like markup, and QLabel would otherwise guess
    // the format and could render them as rich text.
    subject_->setTextFormat(Qt::PlainText);
    subject_->setWordWrap(true);
    subject_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(subject_);

    auto* progress = new QVBoxLayout;
    progress->setSpacing(10);
    auto* stageRow = new QHBoxLayout;
    stage_ = new QLabel(this);
    stage_->setTextFormat(Qt::PlainText);
    QFont medium = stage_->font();
    medium.setWeight(QFont::Medium);
    stage_->setFont(medium);
    percent_ = sheets::secondaryLabel({}, this);
    percent_->setWordWrap(false);
    stageRow->addWidget(stage_, 1);
    stageRow->addWidget(percent_);
    progress->addLayout(stageRow);
    bar_ = new ProcessingBar(this);
    progress->addWidget(bar_);
    auto* timeRow = new QHBoxLayout;
    elapsed_ = sheets::captionLabel({}, this);
    elapsed_->setWordWrap(false);
    remaining_ = sheets::captionLabel({}, this);
    remaining_->setWordWrap(false);
    timeRow->addWidget(elapsed_);
    timeRow->addStretch(1);
    timeRow->addWidget(remaining_);
    progress->addLayout(timeRow);
    layout->addLayout(progress);

    queueLine_ = sheets::secondaryLabel({}, this);
    layout->addWidget(queueLine_);
    note_ = sheets::secondaryLabel({}, this);
    layout->addWidget(note_);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    // The stopping buttons are destructive; "Keep Working" closes the sheet
    // and stands where the desktop puts a sheet's closing button.
    auto* buttons = new QDialogButtonBox(this);
    cancel_ = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::DestructiveRole);
    cancelAll_ = buttons->addButton(QStringLiteral("Cancel All Exports"), QDialogButtonBox::DestructiveRole);
    keepWorking_ = buttons->addButton(QStringLiteral("Keep Working"), QDialogButtonBox::RejectRole);
    keepWorking_->setToolTip(QStringLiteral("Close this panel while processing continues"));
    layout->addWidget(buttons);
    layout->addWidget(
        sheets::captionLabel(QStringLiteral("Processing stays on this computer. Original files are kept unchanged."), this));
    // Return must never press a cancel button here: the sheet has no
    // default action at all.
    toolkit::setReturnButton(this, nullptr);

    // All labels are filled from one snapshot, so the title, stage, percentage and buttons
    // describe the same moment.
    binder_.onRefresh([this] {
        const ProcessingSnapshot s = processingSnapshot(desk_, session_);
        title_->setText(sheets::text(processingTitle(s)));
        subject_->setText(toolkit::oneLine(sheets::text(processingSubject(s))));
        stage_->setText(sheets::text(processingStage(s)));
        const auto fraction = processingFraction(s);
        percent_->setVisible(fraction.has_value());
        percent_->setText(sheets::text(processingPercentText(s)));
        bar_->setFraction(fraction);
        // Has to come before showClock, which skips this label while it is hidden. The time left
        // is shown only while a job is current, not for a preview or a batch being built.
        remaining_->setVisible(s.job.has_value());
        showClock();
        queueLine_->setVisible(s.hasPendingWork);
        queueLine_->setText(sheets::text(queueLine(s)));
        note_->setText(sheets::text(processingNote(s)));
        cancel_->setText(sheets::text(cancelTitle(s)));
        // Once the cancellation is under way the button is disabled, so the same request is not
        // sent again.
        cancel_->setEnabled(!processingIsCanceling(s));
        cancelAll_->setVisible(offersCancelAll(s));
    });
    binder_.button(cancel_, [this] { cancelCurrent(desk_, session_); });
    binder_.button(cancelAll_, [this] { exporting::cancelAll(desk_); });
    // Only closes the dialog. QDialog sends Escape to reject() as well, so that key also leaves
    // the work running.
    binder_.button(keepWorking_, [this] { reject(); });

    // The desk's clock, the queue panel's too: each second moves the two
    // times and nothing else.
    connect(&desk_, &exporting::ExportDesk::secondPassed, this, [this] { showClock(); });
    // A new estimate affects just the remaining time, so a full refresh is not needed.
    connect(&desk_.queue(), &ExportQueue::timeLeftChanged, this, [this] { showClock(); });
    followProcessing(this, desk_, session_, [this] { binder_.refresh(); });
    // The labels were created empty; this first refresh fills them before the sheet is shown.
    binder_.refresh();
}

// The wall clock can be set back while work runs, which makes the difference negative; elapsedText
// then shows 0:00.
void ProcessingSheet::showClock() {
    const double seconds = std::chrono::duration<double>(now_() - started_()).count();
    elapsed_->setText(sheets::text(elapsedText(seconds)));
    // isHidden tells whether the label itself was hidden. isVisible would also be false while the
    // sheet is not yet on screen, and the first refresh would leave the text empty.
    if (!remaining_->isHidden()) remaining_->setText(sheets::text(timeLeftText(desk_.queue().timeLeft())));
}

ProcessingBanner::ProcessingBanner(ExportDesk& desk, preview::PreviewSession& session, sheets::SheetState& sheets, QWidget* parent)
    : QWidget(parent), desk_(desk), session_(session), sheets_(sheets) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Button);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 12, 20, 12);
    layout->setSpacing(8);
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    QFont bold = title_->font();
    bold.setWeight(QFont::DemiBold);
    title_->setFont(bold);
    detail_ = new toolkit::ElidedLabel(this);
    // Cutting in the middle keeps the start of the file name and the end of the stage text
    // readable.
    detail_->setElideMode(Qt::ElideMiddle);
    {
        // The caption label is made only to copy its font and palette. It has no parent to delete
        // it, so it is deleted here.
        const QLabel* caption = sheets::captionLabel();
        detail_->setFont(caption->font());
        detail_->setPalette(caption->palette());
        delete caption;
    }
    texts->addWidget(title_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    row->addSpacing(8);
    showProgress_ = new QPushButton(QStringLiteral("Show Progress"), this);
    showProgress_->setAutoDefault(false);
    row->addWidget(showProgress_);
    layout->addLayout(row);
    bar_ = new ProcessingBar(this);
    layout->addWidget(bar_);

    binder_.onRefresh([this] {
        const ProcessingSnapshot s = processingSnapshot(desk_, session_);
        title_->setText(sheets::text(processingTitle(s)));
        detail_->setText(sheets::text(processingSubject(s)) + QStringLiteral(" · ") + sheets::text(processingStage(s)));
        bar_->setFraction(processingFraction(s));
    });
    // Only asks the shared sheet state for the processing sheet; the banner does not create one.
    binder_.button(showProgress_, [this] { sheets_.setSheet(sheets::WorkspaceSheet::processing); });
    // Disabled while any sheet is open, so the request cannot replace that sheet.
    binder_.enabled(showProgress_, [this] { return !sheets_.sheet().has_value(); });
    // The button's enabled state depends on the sheet state, which followProcessing does not
    // watch. Without this connection it would stay disabled after a sheet closes.
    connect(&sheets_, &sheets::SheetState::changed, this, [this] { binder_.refresh(); });

    followProcessing(this, desk_, session_, [this] { binder_.refresh(); });
    binder_.refresh();
}

}  // namespace bc::exporting
