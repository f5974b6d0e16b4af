#pragma once
// The sheet that sends every recording of the session to the queue with one
// set of settings, ending in "Choose Output Folder…". Every control is a
// field of the export desk or the preview session; the sheet keeps nothing
// of its own.

#include <QDialog>

#include "BrindlecoveDirect/Toolkit/Binding.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace bc {
class ExportDesk;
class PreviewSession;
}  // namespace bc

namespace bc::views {

class BatchExportSheet : public QDialog {
    Q_OBJECT

public:
    BatchExportSheet(ExportDesk& desk, const PreviewSession& session, QWidget* parent = nullptr);

    QLabel* intro() const { return intro_; }
    QCheckBox* skipToggle() const { return skip_; }
    QCheckBox* keepVideoToggle() const { return keepVideo_; }
    QComboBox* formatBox() const { return format_; }
    QComboBox* opusQualityBox() const { return opusQuality_; }
    QComboBox* modelBox() const { return modelBox_; }
    QCheckBox* polishToggle() const { return polish_; }
    QLabel* cleanupValue() const { return cleanup_; }
    QPushButton* chooseFolderButton() const { return choose_; }
    QPushButton* cancelButton() const { return cancel_; }

    void refresh() { binder_.refresh(); }

private:
    ExportDesk& desk_;
    const PreviewSession& session_;
    ui::Binder binder_;
    QLabel* intro_ = nullptr;
    QCheckBox* skip_ = nullptr;
    QCheckBox* keepVideo_ = nullptr;
    QComboBox* format_ = nullptr;
    QComboBox* opusQuality_ = nullptr;
    QComboBox* modelBox_ = nullptr;
    QCheckBox* polish_ = nullptr;
    QLabel* cleanup_ = nullptr;
    QPushButton* choose_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// "Add 3 session recordings to the queue. Each file keeps these settings,
// even while you work on another recording."
std::string batchIntroText(std::size_t candidates);

}  // namespace bc::views
