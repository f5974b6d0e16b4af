/*
 * Maps the workspace enums to their text through tables indexed by enumerator value, so table
 * order must match the enum's, and gives a listening its identity text.
 */
#include "BrindlecoveDirect/WorkspaceModel/WorkspaceTypes.h"

#include <array>

namespace bc {

namespace {
constexpr std::array<std::string_view, 5> kSheetNames = {"export", "batch", "information", "processing", "enhance"};
constexpr std::array<std::string_view, 3> kTopicNames = {"Privacy", "Notices", "Diagnostics"};
}  // namespace

std::string_view rawValue(WorkspaceSheet sheet) { return kSheetNames[static_cast<std::size_t>(sheet)]; }

// The matching index becomes the enumerator, so "batch" gives the sheet with value 1; unknown text
// gives nullopt.
std::optional<WorkspaceSheet> workspaceSheetFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < kSheetNames.size(); ++i)
        if (kSheetNames[i] == text) return static_cast<WorkspaceSheet>(i);
    return std::nullopt;
}

std::string_view rawValue(InformationTopic topic) { return kTopicNames[static_cast<std::size_t>(topic)]; }

std::string Listening::identity() const { return model ? std::string(model->rawValue()) : std::string("original"); }

}  // namespace bc
