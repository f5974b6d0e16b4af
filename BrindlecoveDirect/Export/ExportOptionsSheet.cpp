/*
 * Builds the sheet that sets up one export and keeps its rows in step with the desk and the
 * preview session. The sheet holds no choices of its own: a control writes to the desk, a change
 * signal from the desk, session, playback or downloads calls binder_.refresh(), and the refresh
 * reads everything again through exportSheetInputs and applies one presentation to the rows. What
 * is visible or enabled is decided in presentExportSheet, not in the widgets. The constructor
 * therefore creates the widgets first, then binds and connects them, and refreshes last.
 */
#include "BrindlecoveDirect/Export/ExportOptionsSheet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "BrindlecoveDirect/Export/ExportChoiceRows.h"
#include "BrindlecoveDirect/Export/ExportChoiceTexts.h"
#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Export/ExportSheetTexts.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetWidgets.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "platform/text/Format.h"

namespace bc::exporting {

// Channels of the audio track that the preview prepared, found by its ID among the recording's
// tracks. With nothing prepared, or an ID that is not in the list, the answer is 1, so callers get
// a usable count either way.
int preparedChannels(const preview::PreviewSession& session) {
    const auto& prepared = session.prepared();
    if (!prepared) return 1;
    for (const MediaTrack& track : prepared->info().audioTracks)
        if (track.id == prepared->trackID()) return track.channels;
    return 1;
}

// A snapshot of what the presentation depends on, taken from the live objects at each refresh.
// Without a prepared recording the three fields set in the first block keep their defaults. A
// value added here also needs a signal in the constructor that triggers a refresh, or the sheet
// shows it late.
ExportSheetInputs exportSheetInputs(const ExportDesk& desk, const preview::PreviewSession& session) {
    ExportSheetInputs in;
    if (const auto& prepared = session.prepared()) {
        in.prepared = true;
        in.hasVideo = prepared->info().hasVideo;
        in.videoExportIssue = prepared->info().videoExportIssue;
    }
    in.channels = preparedChannels(session);
    in.exportVideo = desk.exportVideo();
    in.audioFormat = desk.audioFormat();
    in.model = session.activeModel();
    in.studioOffered = session.models().availability(SpeechModel::studio).offered();
    in.polish = session.polishSettings();
    in.amount = session.playback().amount();
    return in;
}

ExportOptionsSheet::ExportOptionsSheet(ExportDesk& desk, const preview::PreviewSession& session, QWidget* parent)
    : ExportSheet(desk, session, parent) {
    toolkit::prepareSheet(this, QStringLiteral("Export Cleaned Recording"));
    // Rows appear and disappear with the choices while the sheet keeps this size, so the form goes
    // into a scrolling host.
    setFixedSize(540, 580);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(20);
    layout->addWidget(sheets::headingLabel(QStringLiteral("Export Cleaned Recording"), this));
    layout->addWidget(
        sheets::secondaryLabel(QStringLiteral("The entire recording will be processed with the settings below."), this));

    QWidget* formHost = nullptr;
    QFormLayout* form = addScrollingForm(layout, &formHost);

    // Output: only for recordings with a picture.
    auto* outputBox = new QWidget(formHost);
    auto* outputLayout = new QVBoxLayout(outputBox);
    outputLayout->setContentsMargins(0, 0, 0, 0);
    auto* videoChoice = new QRadioButton(QStringLiteral("Video with cleaned audio"), outputBox);
    auto* audioChoice = new QRadioButton(QStringLiteral("Audio only"), outputBox);
    output_ = new QButtonGroup(this);
    // The ids 1 for video and 0 for audio are the values the binding of output_ translates to and
    // from exportVideo; change them together.
    output_->addButton(videoChoice, 1);
    output_->addButton(audioChoice, 0);
    outputLayout->addWidget(videoChoice);
    outputLayout->addWidget(audioChoice);
    // Created empty: the refresh supplies the text when there is an issue and hides the line
    // otherwise.
    auto* issue = sheets::captionLabel({}, outputBox);
    auto* keepNote = sheets::captionLabel(
        QStringLiteral("Keep original picture without reencoding. Other supported audio tracks stay unchanged."),
        outputBox);
    outputLayout->addWidget(issue);
    outputLayout->addWidget(keepNote);
    auto* outputLabel = new QLabel(QStringLiteral("Output"), formHost);
    outputLabel->setBuddy(videoChoice);
    form->addRow(outputLabel, outputBox);
    videoChoice->setAccessibleName(QStringLiteral("Video with cleaned audio"));
    audioChoice->setAccessibleName(QStringLiteral("Audio only"));

    // Audio: whenever the output is audio.
    QLabel* formatLabel = nullptr;
    // addChoiceRow hands back the row's label through this pointer. The refresh needs it because
    // hiding only the combo box would leave its label standing in the form.
    QLabel* opusLabel = nullptr;
    format_ = addChoiceRow(form, formHost, QStringLiteral("Audio format"), audioFormatItems(), &formatLabel);
    QStringList qualities;
    // Items follow the order of kOpusQualityAllCases. The labels made here, for one channel, are
    // only a start: the refresh rewrites them by index, so the presentation's labels must keep the
    // same order.
    for (OpusQuality quality : kOpusQualityAllCases) qualities << sheets::text(opusQualityLabel(quality, 1));
    opusQuality_ = addChoiceRow(form, formHost, QStringLiteral("Opus quality"), qualities, &opusLabel);
    modelBox_ = addChoiceRow(form, formHost, QStringLiteral("Model"), cleanupModelItems());
    auto* description = sheets::captionLabel({}, formHost);
    form->addRow(description);

    polish_ = new QCheckBox(QStringLiteral("Voice polish"), formHost);
    polish_->setAccessibleName(QStringLiteral("Voice polish"));
    form->addRow(polish_);
    auto* summary = sheets::captionLabel({}, formHost);
    form->addRow(summary);

    cleanup_ = new QLabel(formHost);
    // QLabel otherwise guesses whether a text is rich text; this shows it literally.
    cleanup_->setTextFormat(Qt::PlainText);
    cleanup_->setAccessibleName(QStringLiteral("Cleanup"));
    form->addRow(QStringLiteral("Cleanup"), cleanup_);

    auto* caution = sheets::warningLine(sheets::text(models::enhanceCautionText()), formHost);
    form->addRow(caution);
    auto* blend = sheets::warningLine(sheets::text(blendWarningText()), formHost);
    form->addRow(blend);

    auto* bar = new QHBoxLayout;
    bar->addWidget(sheets::captionLabel(QStringLiteral("Your original is never overwritten."), this), 1);
    // The desktop's own order of Cancel and the confirming button.
    auto* box = new QDialogButtonBox(this);
    cancel_ = box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    choose_ = box->addButton(QStringLiteral("Choose Destination…"), QDialogButtonBox::AcceptRole);
    bar->addWidget(box);
    layout->addLayout(bar);
    toolkit::setReturnButton(this, choose_);

    // Bindings: one presentation per refresh, applied to every row.
    const auto present = [this] { return presentExportSheet(exportSheetInputs(desk_, session_)); };
    // The captured pointers are copies, and the widgets belong to the sheet's widget tree, so they
    // stay valid as long as the sheet does. The presentation is computed once per run, so that all
    // rows reflect the same state; calling present() for each row could mix two.
    binder_.onRefresh([this, present, outputBox, outputLabel, issue, keepNote, formatLabel, opusLabel, description,
                       summary, caution, blend] {
        const ExportSheetPresentation p = present();
        outputBox->setVisible(p.outputSection);
        outputLabel->setVisible(p.outputSection);
        issue->setVisible(p.issueText.has_value());
        // The text is cleared as well as hidden, so an old issue does not linger in the label.
        issue->setText(p.issueText ? sheets::text(*p.issueText) : QString());
        keepNote->setVisible(p.keepPictureNote);
        format_->setVisible(p.audioSection);
        formatLabel->setVisible(p.audioSection);
        opusQuality_->setVisible(p.opusQuality);
        opusLabel->setVisible(p.opusQuality);
        // Renaming items in place keeps the current selection, which clearing and refilling the
        // box would lose. The presentation must supply at least as many labels as the box has
        // items, as the index is not checked.
        for (int i = 0; i < opusQuality_->count(); ++i) opusQuality_->setItemText(i, sheets::text(p.opusQualityLabels[i]));
        description->setText(sheets::text(p.description));
        summary->setVisible(p.polishSummary.has_value());
        summary->setText(p.polishSummary ? sheets::text(*p.polishSummary) : QString());
        cleanup_->setText(sheets::text(p.cleanup));
        caution->setVisible(p.caution);
        blend->setVisible(p.blendWarning);
        choose_->setEnabled(p.canChooseDestination);
    });
    // The first function reads the desk's value for the group, the second stores the user's pick.
    binder_.choice(output_, [this] { return desk_.exportVideo() ? 1 : 0; },
                   [this](int id) { desk_.setExportVideo(id == 1); });
    bindAudioFormat(binder_, format_, [this] { return desk_.audioFormat(); },
                    [this](std::string format) { desk_.setAudioFormat(std::move(format)); });
    // Opus quality is an export choice kept by the desk. The two bindings after it also take the
    // session, because the model and voice polish belong to the preview and a change here alters
    // what is heard there.
    bindOpusQuality(binder_, opusQuality_, desk_);
    bindCleanupModel(binder_, modelBox_, desk_, session_);
    bindVoicePolish(binder_, polish_, desk_, session_);
    binder_.button(cancel_, [this] { reject(); });
    // The click itself does not close the sheet; exportRecording starts the save panel and what
    // follows.
    binder_.button(choose_, [this] { desk_.exportRecording(); });

    // What the rows show: the desk's export choices, the recording, the
    // model (its availability and download progress included) and polish.
    using D = ExportDesk::Field;
    using P = preview::PreviewSession::Field;
    connect(&desk_, &ExportDesk::changed, this, [this](ExportDesk::Fields fields) {
        // Only the desk fields this sheet displays cause a refresh; queue and batch changes arrive
        // through the same signal and are ignored. With `this` as context, the connection ends
        // when the sheet is destroyed.
        if (fields.any({D::exportVideo, D::audioFormat, D::opusQuality})) binder_.refresh();
    });
    connect(&session_, &preview::PreviewSession::changed, this, [this](preview::PreviewSession::Fields fields) {
        // A newly prepared recording can change the picture, the channel count and the video issue
        // at once, so it refreshes everything.
        if (fields.any({P::prepared, P::activeModel, P::polishSettings})) binder_.refresh();
    });
    connect(&session_.playback(), &playback::PreviewPlayback::changed, this, [this](playback::PreviewPlayback::Field field) {
        // This signal carries a single field, not a set. The amount is the one playback value that
        // exportSheetInputs reads, so other playback changes cost no refresh.
        if (field == playback::PreviewPlayback::Field::amount) binder_.refresh();
    });
    // Unfiltered, since a download can change whether the studio model is offered.
    connect(&session_.models().downloads(), &models::DownloadState::changed, this, [this] { binder_.refresh(); });
    // Must stay last: until this first run the captions are empty and rows that do not apply are
    // still visible.
    binder_.refresh();
}

}  // namespace bc::exporting
