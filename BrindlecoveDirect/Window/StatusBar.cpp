/*
 * Builds one row of icons, progress bars, text and two buttons, and keeps it current by pulling.
 * Signals of the session, the player, the export desk and its queue end in refresh(), which runs
 * the callbacks registered with binder_. The main callback gathers the present state into a
 * StatusLineState and lets statusShown choose the text, the indicator and the fraction. The first
 * refresh() must stay after the registrations: it fills in the row before any signal has come.
 */
#include "BrindlecoveDirect/Window/StatusBar.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <cmath>

#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Export/ProcessingViews.h"
#include "BrindlecoveDirect/Export/ProgressTexts.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Toolkit/ProgressBars.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Window/WindowPresenter.h"
#include "Processing/ExportQueue/ExportQueue.h"

namespace bc::window {

// The session and the desk are held by reference, so both must outlive the bar. The connections
// below name the bar as their context, so Qt drops them when it is destroyed.
StatusBar::StatusBar(preview::PreviewSession& session, const exporting::ExportDesk& desk, QWidget* parent)
    : QWidget(parent), session_(session), desk_(desk) {
    setMinimumHeight(42);
    auto* items = new QHBoxLayout(this);
    items->setContentsMargins(16, 12, 16, 12);
    items->setSpacing(10);
    check_ = new QLabel(this);
    check_->setPixmap(toolkit::symbolIcon("checkmark.circle", palette().color(QPalette::PlaceholderText)).pixmap(16, 16));
    check_->setAccessibleName(QStringLiteral("Ready"));
    failed_ = new QLabel(this);
    failed_->setPixmap(toolkit::symbolIcon("exclamationmark.triangle", QColor(0xE6, 0x7E, 0x00)).pixmap(16, 16));
    failed_->setAccessibleName(QStringLiteral("Failed"));
    bar_ = new QProgressBar(this);
    bar_->setFixedWidth(70);
    bar_->setMaximumHeight(8);
    bar_->setTextVisible(false);
    // QProgressBar counts in whole numbers; a thousand steps let the bar move by a tenth of a
    // percent.
    bar_->setRange(0, 1000);
    bar_->setAccessibleName(QStringLiteral("Progress"));
    spinner_ = new QProgressBar(this);
    spinner_->setFixedWidth(24);
    spinner_->setMaximumHeight(8);
    spinner_->setTextVisible(false);
    // A range of 0 to 0 puts QProgressBar in its busy state, which shows activity without a value.
    spinner_->setRange(0, 0);
    spinner_->setAccessibleName(QStringLiteral("Working"));
    status_ = new toolkit::ElidedLabel(this);
    status_->setMaximumLines(2);
    QFont small = status_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    status_->setFont(small);
    clean_ = new QPushButton(QStringLiteral("Clean Recording"), this);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    for (QPushButton* button : {clean_, cancel_}) {
        button->setAutoDefault(false);
        button->setFont(small);
    }
    items->addWidget(check_);
    items->addWidget(failed_);
    items->addWidget(bar_);
    items->addWidget(spinner_);
    // Only the text stretches, so it takes the spare width and keeps the buttons at the right
    // edge.
    items->addWidget(status_, 1);
    items->addSpacing(8);
    items->addWidget(clean_);
    items->addWidget(cancel_);

    binder_.onRefresh([this] {
        StatusLineState state;
        state.kind = session_.statusLine().kind();
        state.text = session_.status();
        state.onlyWhilePaused = session_.statusLine().onlyWhilePaused();
        state.isPreparing = session_.isPreparing();
        state.stage = session_.stage();
        state.progress = session_.progress();
        state.failed = session_.failure().has_value();
        state.playing = session_.playback().isPlaying() || session_.playback().isStarting();
        // One snapshot gives both the text and the fraction, so the two describe the same moment
        // of the export. Without a text, exporting stays empty and the session's own sentence
        // shows.
        const exporting::ProcessingSnapshot snapshot = exporting::exportSnapshot(desk_);
        if (auto text = exporting::exportStatusText(snapshot))
            state.exporting = ExportProgressLine{std::move(*text), exporting::processingFraction(snapshot)};
        const StatusShown shown = statusShown(state);
        // The indicator holds one value, so at most one of these four widgets shows;
        // StatusIndicator::none hides them all.
        check_->setVisible(shown.indicator == StatusIndicator::check);
        failed_->setVisible(shown.indicator == StatusIndicator::failed);
        spinner_->setVisible(shown.indicator == StatusIndicator::spinner);
        bar_->setVisible(shown.indicator == StatusIndicator::bar);
        toolkit::showFraction(bar_, shown.fraction);
        status_->setText(toolkit::qtText(shown.text));
    });
    binder_.visible(clean_, [this] {
        return showsCleanRecording(session_.isPreparing(), session_.prepared() != nullptr, session_.playback().ready());
    });
    binder_.button(clean_, [this] {
        // The button follows the last refresh, so whether a prepared recording is still there is
        // asked again at the click.
        if (!session_.prepared()) return;
        session_.startWork("Couldn’t process this recording.", std::nullopt,
                           [this](QUuid generation) { return session_.loadPrepared(session_.prepared(), generation); });
    });
    // Escape in WorkspaceWindow clicks this button only while it is visible, so this condition
    // also decides when that key cancels.
    binder_.visible(cancel_, [this] { return session_.isPreparing(); });
    binder_.button(cancel_, [this] { session_.cancelPreview(); });

    using F = preview::PreviewSession::Field;
    // A new session value read by a callback above needs its field in this list, or the row goes
    // stale until something else refreshes it.
    connect(&session_, &preview::PreviewSession::changed, this, [this](preview::PreviewSession::Fields fields) {
        if (fields.any({F::isPreparing, F::stage, F::progress, F::failure, F::status, F::prepared})) refresh();
    });
    using P = playback::PreviewPlayback::Field;
    // The ready field decides on Clean Recording; the other two decide whether a sentence meant
    // for a paused player is left out.
    connect(&session_.playback(), &playback::PreviewPlayback::changed, this, [this](P field) {
        if (field == P::ready || field == P::isPlaying || field == P::isStarting) refresh();
    });
    connect(&desk_, &exporting::ExportDesk::changed, this, [this](exporting::ExportDesk::Fields fields) {
        if (fields.has(exporting::ExportDesk::Field::isAddingBatch)) refresh();
    });
    // Neither queue signal is filtered, so a change in a single job renews the export text too.
    connect(&desk_.queue(), &ExportQueue::changed, this, [this] { refresh(); });
    connect(&desk_.queue(), &ExportQueue::jobChanged, this, [this] { refresh(); });
    refresh();
}

}  // namespace bc::window
