#include "BrindlecoveDirect/Export/ExportChoiceRows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QStandardItemModel>

#include "BrindlecoveDirect/Sheets/SheetWidgets.h"
#include "BrindlecoveDirect/Sheets/ViewTexts.h"
#include "BrindlecoveDirect/Toolkit/Binding.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"

namespace bc::views {

QComboBox* addChoiceRow(QFormLayout* form, QWidget* host, const QString& title, const QStringList& items,
                        QLabel** label) {
    auto* box = new QComboBox(host);
    box->addItems(items);
    box->setAccessibleName(title);
    auto* rowLabel = new QLabel(title, host);
    rowLabel->setBuddy(box);
    form->addRow(rowLabel, box);
    if (label) *label = rowLabel;
    return box;
}

QStringList audioFormatItems() {
    QStringList items;
    for (const AudioFormatChoice& choice : audioFormatChoices()) items << text(choice.label);
    return items;
}

QStringList cleanupModelItems() {
    QStringList items;
    for (auto value : SpeechModel::allCases()) items << text(modelLabel(value));
    return items;
}

void bindAudioFormat(ui::Binder& binder, QComboBox* box, std::function<std::string()> current,
                     std::function<void(std::string)> choose) {
    binder.combo(
        box,
        [current = std::move(current)] {
            const auto index = audioFormatIndex(current());
            return index ? static_cast<int>(*index) : -1;
        },
        [choose = std::move(choose)](int index) {
            if (index >= 0 && index < static_cast<int>(audioFormatChoices().size()))
                choose(std::string(audioFormatChoices()[index].value));
        });
}

void bindOpusQuality(ui::Binder& binder, QComboBox* box, WorkspaceModel& model) {
    binder.combo(box, [&model] { return static_cast<int>(model.opusQuality()); },
                 [&model](int index) {
                     if (index >= 0 && index < static_cast<int>(kOpusQualityAllCases.size()))
                         model.setOpusQuality(kOpusQualityAllCases[index]);
                 });
}

void markModelChoices(QComboBox* box, const WorkspaceModel& model) {
    auto* items = qobject_cast<QStandardItemModel*>(box->model());
    if (items == nullptr) return;
    const auto models = SpeechModel::allCases();
    for (int i = 0; i < static_cast<int>(models.size()) && i < items->rowCount(); ++i) {
        QStandardItem* item = items->item(i);
        const ModelAvailability here = model.availability(models[i]);
        const QString label = here.offered() ? text(modelLabel(models[i])) : text(model.modelLabel(models[i]));
        if (item->text() != label) item->setText(label);
        item->setEnabled(here.offered());
        item->setToolTip(here.offered() ? QString() : text(here.reason));
    }
}

void bindCleanupModel(ui::Binder& binder, QComboBox* box, WorkspaceModel& model) {
    binder.onRefresh([box, &model] { markModelChoices(box, model); });
    binder.combo(box, [&model] { return static_cast<int>(model.activeModel()); },
                 [&model](int index) {
                     if (index >= 0 && index < static_cast<int>(SpeechModel::allCases().size()))
                         model.chooseModel(SpeechModel::allCases()[index]);
                 });
}

void bindVoicePolish(ui::Binder& binder, QCheckBox* polish, WorkspaceModel& model) {
    binder.toggle(polish, [&model] { return model.polishSettings().enabled; },
                  [&model](bool on) { model.setPolishEnabled(on); });
}

}  // namespace bc::views
