#pragma once
// What both export sheets hold (one recording's, the batch's): the export
// desk and a read-only preview session they show, and the rows they share
// (audio format, Opus quality, model, voice polish, cleanup, the confirming
// and the cancel button). Each sheet builds and binds its own rows.

#include <QDialog>

#include "BrindlecoveDirect/Toolkit/Binding.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bc::exporting {
class ExportDesk;
}  // namespace bc::exporting
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::exporting {

class ExportSheet : public QDialog {
public:
    // For tests and the window: the shared controls by role.
    QComboBox* formatBox() const { return format_; }
    QComboBox* opusQualityBox() const { return opusQuality_; }
    QComboBox* modelBox() const { return modelBox_; }
    QCheckBox* polishToggle() const { return polish_; }
    QLabel* cleanupValue() const { return cleanup_; }
    QPushButton* cancelButton() const { return cancel_; }

    void refresh() { binder_.refresh(); }

protected:
    ExportSheet(ExportDesk& desk, const preview::PreviewSession& session, QWidget* parent)
        : QDialog(parent), desk_(desk), session_(session) {}

    // The sheet's rows: a form in a frameless scroll area that takes the
    // sheet's spare height, added to `layout`; `host` is the form's widget.
    QFormLayout* addScrollingForm(QVBoxLayout* layout, QWidget** host);

    ExportDesk& desk_;
    const preview::PreviewSession& session_;
    toolkit::Binder binder_;
    QComboBox* format_ = nullptr;
    QComboBox* opusQuality_ = nullptr;
    QComboBox* modelBox_ = nullptr;
    QCheckBox* polish_ = nullptr;
    QLabel* cleanup_ = nullptr;
    QPushButton* choose_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace bc::exporting
