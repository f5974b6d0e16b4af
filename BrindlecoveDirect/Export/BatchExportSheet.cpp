/*
 * Builds the Batch Export dialog and keeps it in step with the desk, the session and the queue.
 * The constructor lays out the widgets, binds them through binder_ to getters and setters, and
 * connects the change signals to binder_.refresh(). A changed row goes through a setter, and the
 * resulting change signal has the rows read again. The closing refresh fills in the texts, so it
 * has to follow all the bindings.
 */
#include "BrindlecoveDirect/Export/BatchExportSheet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "BrindlecoveDirect/Export/ExportChoiceRows.h"
#include "BrindlecoveDirect/Export/ExportChoiceTexts.h"
#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetWidgets.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "platform/text/Format.h"

namespace bc::exporting {

std::string batchIntroText(std::size_t candidates) {
    return fmt::format("Add {} session recordings to the queue. Each file keeps these settings, even while you work on "
                       "another recording.",
                       formatInteger(static_cast<std::int64_t>(candidates)));
}

BatchExportSheet::BatchExportSheet(ExportDesk& desk, const preview::PreviewSession& session, QWidget* parent)
    : ExportSheet(desk, session, parent) {
    toolkit::prepareSheet(this, QStringLiteral("Batch Export"));
    setFixedSize(540, 560);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(18);
    layout->addWidget(sheets::headingLabel(QStringLiteral("Batch Export"), this));
    // Empty until the first refresh writes the number of candidates into it.
    intro_ = sheets::secondaryLabel({}, this);
    layout->addWidget(intro_);

    // Receives the widget that carries the form; the rows are made as its children so that they
    // scroll with it.
    QWidget* formHost = nullptr;
    QFormLayout* form = addScrollingForm(layout, &formHost);

    skip_ = new QCheckBox(QStringLiteral("Skip recordings already queued or completed"), formHost);
    keepVideo_ = new QCheckBox(QStringLiteral("Keep original picture for supported videos"), formHost);
    form->addRow(skip_);
    form->addRow(keepVideo_);

    QLabel* opusLabel = nullptr;
    format_ = addChoiceRow(form, formHost, QStringLiteral("Audio-only format"), audioFormatItems());
    QStringList qualities;
    // One item for each case, in the order of kOpusQualityAllCases, so a quality added there shows
    // up here too.
    for (OpusQuality quality : kOpusQualityAllCases) qualities << sheets::text(opusQualityLabel(quality, std::nullopt));
    // The row's label is kept because it must be hidden together with the box; hiding the box
    // alone would leave the label standing.
    opusQuality_ = addChoiceRow(form, formHost, QStringLiteral("Opus quality"), qualities, &opusLabel);
    modelBox_ = addChoiceRow(form, formHost, QStringLiteral("Model"), cleanupModelItems());

    polish_ = new QCheckBox(QStringLiteral("Voice polish"), formHost);
    form->addRow(polish_);
    cleanup_ = new QLabel(formHost);
    cleanup_->setTextFormat(Qt::PlainText);
    // The text is only a percentage, so the accessible name tells a screen reader what the number
    // means.
    cleanup_->setAccessibleName(QStringLiteral("Cleanup"));
    form->addRow(QStringLiteral("Cleanup"), cleanup_);

    // Below the options, outside the scrolling form.
    auto* description = sheets::captionLabel({}, this);
    // Stays a local, like the lines below it: the layout makes the sheet its parent, and the
    // refresh code further down keeps the pointer.
    layout->addWidget(description);
    auto* caution = sheets::warningLine(sheets::text(models::enhanceCautionText()), this);
    layout->addWidget(caution);
    auto* summary = sheets::captionLabel({}, this);
    layout->addWidget(summary);
    auto* blend =
        sheets::warningLine(QStringLiteral("Below 100% blends original audio back in and can bring noise back."), this);
    layout->addWidget(blend);
    layout->addWidget(sheets::captionLabel(
        QStringLiteral("Videos whose picture can’t be kept (AVI, MPEG-TS and other formats) are exported as "
                       "audio only. Audio selection uses your chosen track for the current file and the first "
                       "supported track for other files. Existing files are never overwritten."),
        this));

    // The desktop's own order of Cancel and the confirming button.
    auto* bar = new QDialogButtonBox(this);
    // The roles place the buttons. The box's accepted and rejected signals are not connected here;
    // the clicks are bound through binder_ below.
    cancel_ = bar->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    choose_ = bar->addButton(QStringLiteral("Choose Output Folder…"), QDialogButtonBox::AcceptRole);
    layout->addWidget(bar);
    toolkit::setReturnButton(this, choose_);

    binder_.onRefresh([this] { intro_->setText(sheets::text(batchIntroText(desk_.batchCandidateCount()))); });
    binder_.toggle(skip_, [this] { return desk_.batchSkipExisting(); },
                   [this](bool on) { desk_.setBatchSkipExisting(on); });
    binder_.toggle(keepVideo_, [this] { return desk_.batchKeepVideo(); },
                   [this](bool on) { desk_.setBatchKeepVideo(on); });
    bindAudioFormat(binder_, format_, [this] { return desk_.batchFormat(); },
                    [this](std::string format) { desk_.setBatchFormat(std::move(format)); });
    // Used for both the box and its label, so the two appear and vanish together when the audio
    // format changes.
    const auto opusShown = [this] { return AudioExportFormat::isOpus(desk_.batchFormat()); };
    binder_.visible(opusQuality_, opusShown);
    binder_.visible(opusLabel, opusShown);
    bindOpusQuality(binder_, opusQuality_, desk_);
    bindCleanupModel(binder_, modelBox_, desk_, session_);
    bindVoicePolish(binder_, polish_, desk_, session_);
    // The two labels are captured as pointer copies. A capture by reference would dangle, since
    // this runs long after the constructor's locals are gone.
    binder_.onRefresh([this, description, summary] {
        cleanup_->setText(QString::number(cleanupPercent(session_.activeModel(), session_.playback().amount())) + "%");
        description->setText(sheets::text(
            models::modelDescription(session_.activeModel(), session_.models().availability(SpeechModel::studio).offered())));
        const PolishSettings& polish = session_.polishSettings();
        summary->setVisible(polish.enabled);
        summary->setText(sheets::text(preview::voicePolishSummary(polish.strength, polish.target)));
    });
    binder_.visible(caution, [this] { return session_.activeModel() == SpeechModel::enhance; });
    // Asks with the model as well as the amount, so the percentage alone does not decide whether
    // the warning shows.
    binder_.visible(blend, [this] { return blendsOriginal(session_.activeModel(), session_.playback().amount()); });

    binder_.button(cancel_, [this] { reject(); });
    binder_.button(choose_, [this] { desk_.exportBatch(); });
    // Uses the same count as the introduction, so the button is off exactly when that text speaks
    // of 0 recordings.
    binder_.enabled(choose_, [this] { return desk_.batchCandidateCount() > 0; });

    // What the rows show: the batch's choices, the session's files (the
    // candidates), the model (its availability and download progress
    // included), polish, the cleanup amount, and the queue's jobs.
    using D = ExportDesk::Field;
    using P = preview::PreviewSession::Field;
    // Only fields that the sheet shows cause a refresh. A new row that reads another field needs
    // that field in this list or in the session's below, or it keeps showing an old value. Having
    // this as the context ends the connection with the sheet.
    connect(&desk_, &ExportDesk::changed, this, [this](ExportDesk::Fields fields) {
        if (fields.any({D::batchSkipExisting, D::batchKeepVideo, D::batchFormat, D::opusQuality})) binder_.refresh();
    });
    connect(&session_, &preview::PreviewSession::changed, this, [this](preview::PreviewSession::Fields fields) {
        if (fields.any({P::files, P::activeModel, P::polishSettings})) binder_.refresh();
    });
    connect(&session_.playback(), &playback::PreviewPlayback::changed, this, [this](playback::PreviewPlayback::Field field) {
        // Of the playback's fields only the amount matters here, for the cleanup percentage and
        // the blend warning; the others would refresh the whole sheet for nothing.
        if (field == playback::PreviewPlayback::Field::amount) binder_.refresh();
    });
    // Unfiltered, because a download can change what the studio model's availability offers, and
    // the description depends on that.
    connect(&session_.models().downloads(), &models::DownloadState::changed, this, [this] { binder_.refresh(); });
    // The candidate count follows the queue's jobs and their states.
    connect(&desk_.queue(), &ExportQueue::changed, this, [this] { binder_.refresh(); });
    // Connected besides changed, so a change to a single job also brings the count, the
    // introduction and the button up to date.
    connect(&desk_.queue(), &ExportQueue::jobChanged, this, [this] { binder_.refresh(); });
    // Until this call the introduction and the cleanup percentage have no text.
    binder_.refresh();
}

}  // namespace bc::exporting
