#pragma once
// The sheet in which the user confirms how the selected recording is
// exported, ending in "Choose Destination…". It keeps no export state: each
// control shows a field of the export desk or the preview session and hands
// the user's choice to the desk, so a refused choice snaps back.

#include "BrindlecoveDirect/Export/ExportSheet.h"
#include "BrindlecoveDirect/Export/ExportSheetTexts.h"

class QButtonGroup;

namespace bc::exporting {
class ExportDesk;
}  // namespace bc::exporting
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::exporting {

class ExportOptionsSheet : public ExportSheet {
    Q_OBJECT

public:
    ExportOptionsSheet(ExportDesk& desk, const preview::PreviewSession& session, QWidget* parent = nullptr);

    QButtonGroup* outputGroup() const { return output_; }
    QPushButton* chooseDestinationButton() const { return choose_; }

private:
    QButtonGroup* output_ = nullptr;
};

// The prepared track's channel count, 1 when nothing is prepared or no
// track matches (the label then names the mono rate).
int preparedChannels(const preview::PreviewSession& session);

ExportSheetInputs exportSheetInputs(const ExportDesk& desk, const preview::PreviewSession& session);

}  // namespace bc::exporting
