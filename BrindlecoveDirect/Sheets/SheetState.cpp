/*
 * Keeps the one optional sheet and emits changed only when its value differs; setSheetShown acts
 * through setSheet, so both share that check.
 */
#include "BrindlecoveDirect/Sheets/SheetState.h"

#include <array>
#include <cstddef>


namespace bc::sheets {

namespace {
// Indexed by the enum's number, so the order must match WorkspaceSheet: exportOptions is 0 and
// reads "export".
constexpr std::array<std::string_view, 5> kSheetNames = {"export", "batch", "information", "processing", "enhance"};
}  // namespace

std::string_view rawValue(WorkspaceSheet sheet) { return kSheetNames[static_cast<std::size_t>(sheet)]; }

std::optional<WorkspaceSheet> workspaceSheetFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kSheetNames.size(); ++i)
        if (kSheetNames[i] == text) return static_cast<WorkspaceSheet>(i);
    return std::nullopt;
}

void SheetState::setSheet(std::optional<WorkspaceSheet> sheet) {
    if (sheet_ == sheet) return;
    // Stored before the signal, so slots reading sheet() see the new value.
    sheet_ = sheet;
    emit changed(Field::sheet);
}

void SheetState::setSheetShown(WorkspaceSheet sheet, bool shown) {
    if (shown) {
        if (sheet_ != sheet) setSheet(sheet);
    } else if (sheet_ == sheet) {
        setSheet(std::nullopt);
    }
}

}  // namespace bc::sheets
