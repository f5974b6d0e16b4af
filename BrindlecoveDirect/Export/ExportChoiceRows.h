#pragma once
// The rows both export sheets hold, with their bindings: an audio format
// pop-up, the Opus quality pop-up, the cleanup model pop-up and the voice
// polish switch. Each pop-up is a labelled form row; choices reach the
// export desk, which hands the model and polish to the preview session.

#include <QString>
#include <QStringList>

#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QWidget;

namespace bc::exporting {
class ExportDesk;
}  // namespace bc::exporting
namespace bc::models {
class ModelCatalog;
}  // namespace bc::models
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::toolkit {
class Binder;
}  // namespace bc::toolkit
namespace bc::exporting {

// A pop-up of `items` named `title`, added to `form` beside a label of the
// same title (returned in `label` when asked for).
QComboBox* addChoiceRow(QFormLayout* form, QWidget* host, const QString& title, const QStringList& items,
                        QLabel** label = nullptr);

// The audio formats and the cleanup models in their order, by their labels.
QStringList audioFormatItems();
QStringList cleanupModelItems();

// Binds a format pop-up to a stored format value ("wav", "opus", ...).
void bindAudioFormat(toolkit::Binder& binder, QComboBox* box, std::function<std::string()> current,
                     std::function<void(std::string)> choose);
void bindOpusQuality(toolkit::Binder& binder, QComboBox* box, ExportDesk& desk);
// Binds a model pop-up (items in SpeechModel::allCases() order) to the
// session's active model; models this copy cannot offer are marked
// (markModelChoices).
void bindCleanupModel(toolkit::Binder& binder, QComboBox* box, ExportDesk& desk, const preview::PreviewSession& session);
// A model this build does not have reads "<name> · Not in this build", is
// not selectable and says why in its tooltip; the others keep their labels.
void markModelChoices(QComboBox* box, const models::ModelCatalog& models);
void bindVoicePolish(toolkit::Binder& binder, QCheckBox* polish, ExportDesk& desk, const preview::PreviewSession& session);

}  // namespace bc::exporting
