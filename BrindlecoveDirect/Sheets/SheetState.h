#pragma once
// Which sheet the main window presents: at most one at a time, named here by
// whichever part of the workspace asks for it (the export desk, the preview
// session, housekeeping) and shown by the window's sheet host.

#include <QObject>

#include <optional>
#include <string_view>

#include "BrindlecoveDirect/Toolkit/FieldSet.h"

namespace bc::sheets {

// The sheet the main window presents; raw values "export", "batch",
// "information", "processing", "enhance".
enum class WorkspaceSheet { exportOptions, batch, information, processing, enhance };
std::string_view rawValue(WorkspaceSheet sheet);
std::optional<WorkspaceSheet> workspaceSheetFromRawValue(std::string_view text);

class SheetState : public QObject {
    Q_OBJECT

public:
    enum class Field { sheet };
    using Fields = toolkit::FieldSet<Field>;

    explicit SheetState(QObject* parent = nullptr) : QObject(parent) {}

    const std::optional<WorkspaceSheet>& sheet() const { return sheet_; }
    void setSheet(std::optional<WorkspaceSheet> sheet);
    // Switch for the export, batch and information sheets: on presents it
    // unless shown; off dismisses it only while it is the one shown.
    void setSheetShown(WorkspaceSheet sheet, bool shown);

signals:
    void changed(bc::sheets::SheetState::Fields fields);

private:
    std::optional<WorkspaceSheet> sheet_;
};

}  // namespace bc::sheets
