/*
 * Builds labelled pop-up rows and ties the pop-ups and a switch to the export state through a
 * Binder. Each binding pairs a function that reads the current value with one that hands on the
 * user's choice, so nothing is stored here. The pop-ups speak in row numbers: the item lists and
 * the bindings must keep the same order, or a row would choose something other than its text says.
 */
#include "BrindlecoveDirect/Export/ExportChoiceRows.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QStandardItemModel>

#include "BrindlecoveDirect/Export/ExportChoiceTexts.h"
#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetWidgets.h"
#include "BrindlecoveDirect/Toolkit/Binding.h"

namespace bc::exporting {

QComboBox* addChoiceRow(QFormLayout* form, QWidget* host, const QString& title, const QStringList& items,
                        QLabel** label) {
    auto* box = new QComboBox(host);
    box->addItems(items);
    box->setAccessibleName(title);
    auto* rowLabel = new QLabel(title, host);
    // The buddy ties the label to the pop-up, so a mnemonic in the title would move the focus
    // there.
    rowLabel->setBuddy(box);
    form->addRow(rowLabel, box);
    if (label) *label = rowLabel;
    return box;
}

QStringList audioFormatItems() {
    QStringList items;
    for (const AudioFormatChoice& choice : audioFormatChoices()) items << sheets::text(choice.label);
    return items;
}

QStringList cleanupModelItems() {
    QStringList items;
    for (auto value : SpeechModel::allCases()) items << sheets::text(models::modelLabel(value));
    return items;
}

void bindAudioFormat(toolkit::Binder& binder, QComboBox* box, std::function<std::string()> current,
                     std::function<void(std::string)> choose) {
    binder.combo(
        box,
        [current = std::move(current)] {
            // A stored value outside the list gives -1, a combo box's index for no selection:
            // "opus" gives 2, "flac" gives -1.
            const auto index = audioFormatIndex(current());
            return index ? static_cast<int>(*index) : -1;
        },
        [choose = std::move(choose)](int index) {
            // The bounds drop -1 as well, so losing the selection stores nothing.
            if (index >= 0 && index < static_cast<int>(audioFormatChoices().size()))
                choose(std::string(audioFormatChoices()[index].value));
        });
}

void bindOpusQuality(toolkit::Binder& binder, QComboBox* box, ExportDesk& desk) {
    // The enum's number serves as the row, so it must equal the quality's place in
    // kOpusQualityAllCases, which the setter indexes.
    binder.combo(box, [&desk] { return static_cast<int>(desk.opusQuality()); },
                 [&desk](int index) {
                     if (index >= 0 && index < static_cast<int>(kOpusQualityAllCases.size()))
                         desk.setOpusQuality(kOpusQualityAllCases[index]);
                 });
}

void markModelChoices(QComboBox* box, const models::ModelCatalog& models) {
    auto* items = qobject_cast<QStandardItemModel*>(box->model());
    // Without a standard item model there are no items to disable, and the rows stay as they are.
    if (items == nullptr) return;
    const auto choices = SpeechModel::allCases();
    for (int i = 0; i < static_cast<int>(choices.size()) && i < items->rowCount(); ++i) {
        QStandardItem* item = items->item(i);
        const models::ModelAvailability here = models.availability(choices[i]);
        const QString label = here.offered() ? sheets::text(models::modelLabel(choices[i])) : sheets::text(models.label(choices[i]));
        // Written only when it differs, so a refresh with nothing new does not touch the text.
        if (item->text() != label) item->setText(label);
        item->setEnabled(here.offered());
        item->setToolTip(here.offered() ? QString() : sheets::text(here.reason));
    }
}

void bindCleanupModel(toolkit::Binder& binder, QComboBox* box, ExportDesk& desk, const preview::PreviewSession& session) {
    // Marked again at each refresh, since availability can differ from the last one. The box and
    // the session are captured unowned and must outlive the binding.
    binder.onRefresh([box, &session] { markModelChoices(box, session.models()); });
    binder.combo(box, [&session] { return static_cast<int>(session.activeModel()); },
                 [&desk](int index) {
                     if (index >= 0 && index < static_cast<int>(SpeechModel::allCases().size()))
                         desk.chooseModel(SpeechModel::allCases()[index]);
                 });
}

void bindVoicePolish(toolkit::Binder& binder, QCheckBox* polish, ExportDesk& desk, const preview::PreviewSession& session) {
    binder.toggle(polish, [&session] { return session.polishSettings().enabled; },
                  [&desk](bool on) { desk.setPolishEnabled(on); });
}

}  // namespace bc::exporting
