#pragma once
// Sentences of the export road shown to the user.

#include <string_view>

namespace bc::strings {

// A movie whose samples reach past its end: a partial download.
inline constexpr std::string_view kExportVideoCutShort =
    "This video file is incomplete (cut short, as a partial download leaves it), so its picture can’t be copied. "
    "Download the whole file again, or choose Audio Only.";
// A movie whose edit list cuts out part of its media (an editor's cut kept
// without rendering the file again).
inline constexpr std::string_view kExportVideoEditCuts =
    "This video skips parts of itself (it was cut in an editor without being saved again as a whole), so its picture "
    "can’t be copied yet. Choose Audio Only.";
inline constexpr std::string_view kExportContainerRefused =
    "These tracks cannot be copied into this container. Choose Audio Only or keep the original video extension.";

}  // namespace bc::strings
