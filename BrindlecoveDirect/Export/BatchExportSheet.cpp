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
#include "BrindlecoveDirect/Sheets/SheetWidgets.h"
#include "BrindlecoveDirect/Sheets/ViewTexts.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "platform/text/Format.h"

namespace bc::views {

std::string batchIntroText(std::size_t candidates) {
    return fmt::format("Add {} session recordings to the queue. Each file keeps these settings, even while you work on "
                       "another recording.",
                       formatInteger(static_cast<std::int64_t>(candidates)));
}

BatchExportSheet::BatchExportSheet(WorkspaceModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    ui::prepareSheet(this, QStringLiteral("Batch Export"));
    setFixedSize(540, 560);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(18);
    layout->addWidget(headingLabel(QStringLiteral("Batch Export"), this));
    intro_ = secondaryLabel({}, this);
    layout->addWidget(intro_);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* formHost = new QWidget(scroll);
    auto* form = new QFormLayout(formHost);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    scroll->setWidget(formHost);
    layout->addWidget(scroll, 1);

    skip_ = new QCheckBox(QStringLiteral("Skip recordings already queued or completed"), formHost);
    keepVideo_ = new QCheckBox(QStringLiteral("Keep original picture for supported videos"), formHost);
    form->addRow(skip_);
    form->addRow(keepVideo_);

    QLabel* opusLabel = nullptr;
    format_ = addChoiceRow(form, formHost, QStringLiteral("Audio-only format"), audioFormatItems());
    QStringList qualities;
    for (OpusQuality quality : kOpusQualityAllCases) qualities << text(opusQualityLabel(quality, std::nullopt));
    opusQuality_ = addChoiceRow(form, formHost, QStringLiteral("Opus quality"), qualities, &opusLabel);
    modelBox_ = addChoiceRow(form, formHost, QStringLiteral("Model"), cleanupModelItems());

    polish_ = new QCheckBox(QStringLiteral("Voice polish"), formHost);
    form->addRow(polish_);
    cleanup_ = new QLabel(formHost);
    cleanup_->setTextFormat(Qt::PlainText);
    cleanup_->setAccessibleName(QStringLiteral("Cleanup"));
    form->addRow(QStringLiteral("Cleanup"), cleanup_);

    // Below the options, outside the scrolling form.
    auto* description = captionLabel({}, this);
    layout->addWidget(description);
    auto* caution = warningLine(text(enhanceCautionText()), this);
    layout->addWidget(caution);
    auto* summary = captionLabel({}, this);
    layout->addWidget(summary);
    auto* blend = warningLine(QStringLiteral("Below 100% blends original audio back in and can bring noise back."), this);
    layout->addWidget(blend);
    layout->addWidget(captionLabel(
        QStringLiteral("Videos with unsupported picture/extra tracks will fail individually; choose audio-only for "
                       "those files. Audio selection uses your chosen track for the current file and the first "
                       "supported track for other files. Existing files are never overwritten."),
        this));

    // The desktop's own order of Cancel and the confirming button.
    auto* bar = new QDialogButtonBox(this);
    cancel_ = bar->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    choose_ = bar->addButton(QStringLiteral("Choose Output Folder…"), QDialogButtonBox::AcceptRole);
    layout->addWidget(bar);
    ui::setReturnButton(this, choose_);

    binder_.onRefresh([this] { intro_->setText(text(batchIntroText(model_.batchCandidates().size()))); });
    binder_.toggle(skip_, [this] { return model_.batchSkipExisting(); },
                   [this](bool on) { model_.setBatchSkipExisting(on); });
    binder_.toggle(keepVideo_, [this] { return model_.batchKeepVideo(); },
                   [this](bool on) { model_.setBatchKeepVideo(on); });
    bindAudioFormat(binder_, format_, [this] { return model_.batchFormat(); },
                    [this](std::string format) { model_.setBatchFormat(std::move(format)); });
    const auto opusShown = [this] { return AudioExportFormat::isOpus(model_.batchFormat()); };
    binder_.visible(opusQuality_, opusShown);
    binder_.visible(opusLabel, opusShown);
    bindOpusQuality(binder_, opusQuality_, model_);
    bindCleanupModel(binder_, modelBox_, model_);
    bindVoicePolish(binder_, polish_, model_);
    binder_.onRefresh([this, description, summary] {
        cleanup_->setText(QString::number(cleanupPercent(model_.activeModel(), model_.playback().amount())) + "%");
        description->setText(
            text(modelDescription(model_.activeModel(), model_.availability(SpeechModel::studio).offered())));
        const PolishSettings& polish = model_.polishSettings();
        summary->setVisible(polish.enabled);
        summary->setText(text(voicePolishSummary(polish.strength, polish.target)));
    });
    binder_.visible(caution, [this] { return model_.activeModel() == SpeechModel::enhance; });
    binder_.visible(blend, [this] { return blendsOriginal(model_.activeModel(), model_.playback().amount()); });

    binder_.button(cancel_, [this] { reject(); });
    binder_.button(choose_, [this] { model_.exportBatch(); });
    binder_.enabled(choose_, [this] { return !model_.batchCandidates().empty(); });

    connect(&model_, &WorkspaceModel::changed, this, [this] { binder_.refresh(); });
    connect(&model_.playback(), &PreviewPlayback::changed, this, [this] { binder_.refresh(); });
    // The candidate count follows the queue's jobs and their states.
    connect(&model_.queue(), &ExportQueue::changed, this, [this] { binder_.refresh(); });
    connect(&model_.queue(), &ExportQueue::jobChanged, this, [this] { binder_.refresh(); });
    binder_.refresh();
}

}  // namespace bc::views
