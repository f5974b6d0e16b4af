#pragma once
// The sheet that sends every recording of the session to the queue with one
// set of settings, ending in "Choose Output Folder…". Every control is a
// field of the export desk or the preview session; the sheet keeps nothing
// of its own.

#include <cstddef>
#include <string>

#include "BrindlecoveDirect/Export/ExportSheet.h"

namespace bc::exporting {

class BatchExportSheet : public ExportSheet {
    Q_OBJECT

public:
    BatchExportSheet(ExportDesk& desk, const preview::PreviewSession& session, QWidget* parent = nullptr);

    QLabel* intro() const { return intro_; }
    QCheckBox* skipToggle() const { return skip_; }
    QCheckBox* keepVideoToggle() const { return keepVideo_; }
    QPushButton* chooseFolderButton() const { return choose_; }

private:
    QLabel* intro_ = nullptr;
    QCheckBox* skip_ = nullptr;
    QCheckBox* keepVideo_ = nullptr;
};

// "Add 3 session recordings to the queue. Each file keeps these settings,
// even while you work on another recording."
std::string batchIntroText(std::size_t candidates);

}  // namespace bc::exporting
