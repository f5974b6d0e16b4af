#pragma once
// The sheet in which the user confirms how the selected recording is
// exported, ending in "Choose Destination…". It keeps no export state: each
// control shows a field of the export desk or the preview session and hands
// the user's choice to the desk, so a refused choice snaps back.

#include <QDialog>

#include "BrindlecoveDirect/Export/ExportSheetTexts.h"
#include "BrindlecoveDirect/Toolkit/Binding.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace bc {
class ExportDesk;
class PreviewSession;
}  // namespace bc

namespace bc::views {

class ExportOptionsSheet : public QDialog {
    Q_OBJECT

public:
    ExportOptionsSheet(ExportDesk& desk, const PreviewSession& session, QWidget* parent = nullptr);

    // For tests and the window: the controls by role.
    QButtonGroup* outputGroup() const { return output_; }
    QComboBox* formatBox() const { return format_; }
    QComboBox* opusQualityBox() const { return opusQuality_; }
    QComboBox* modelBox() const { return modelBox_; }
    QCheckBox* polishToggle() const { return polish_; }
    QLabel* cleanupValue() const { return cleanup_; }
    QPushButton* chooseDestinationButton() const { return choose_; }
    QPushButton* cancelButton() const { return cancel_; }

    void refresh() { binder_.refresh(); }

private:
    ExportDesk& desk_;
    const PreviewSession& session_;
    ui::Binder binder_;
    QButtonGroup* output_ = nullptr;
    QComboBox* format_ = nullptr;
    QComboBox* opusQuality_ = nullptr;
    QComboBox* modelBox_ = nullptr;
    QCheckBox* polish_ = nullptr;
    QLabel* cleanup_ = nullptr;
    QPushButton* choose_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The prepared track's channel count, 1 when nothing is prepared or no
// track matches (the label then names the mono rate).
int preparedChannels(const PreviewSession& session);

ExportSheetInputs exportSheetInputs(const ExportDesk& desk, const PreviewSession& session);

}  // namespace bc::views
