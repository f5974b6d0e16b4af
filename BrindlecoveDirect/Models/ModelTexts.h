#pragma once
// What the window says of the cleanup models: their names, labels and
// descriptions, and the sentences that tell why a model cannot run in this
// copy of the program. Plain UTF-8, no Qt, so presenters and their tests stay
// Qt-free.

#include <string_view>

#include "BrindlecoveDirect/Models/EnhanceDownloadStrings.h"
#include "Processing/Media/SpeechModel.h"

namespace bc::models {

// "Studio", "Enhance", "Fast".
std::string_view modelShortName(SpeechModel model);
// "Studio · Recommended", "Enhance · For light noise", "Fast": never with a
// download suffix (ModelCatalog::label adds that).
std::string_view modelLabel(SpeechModel model);
// `studioOffered`: this build has Studio (Fast's text compares with it only then).
std::string_view modelDescription(SpeechModel model, bool studioOffered = true);
// "Enhance rebuilds the voice and can occasionally change a word. Listen
// before you publish."
std::string_view enhanceCautionText();

namespace texts {

inline constexpr std::string_view studioMissing =
    "Studio’s files are missing from this copy of Brindlecove. Reinstall the app to restore them.";
inline constexpr std::string_view studioNotInBuild =
    "Studio isn’t included in this build of Brindlecove: it was built without Studio’s model files.";
inline constexpr std::string_view fastNotInBuild =
    "Fast isn’t included in this build of Brindlecove: its model file couldn’t be made when it was built.";
inline constexpr std::string_view enhanceNotInBuild = download_texts::kNotInBuild;
inline constexpr std::string_view studioMissingFromBuild =
    "Studio’s files are missing from this build of Brindlecove. Build it again to restore them.";
inline constexpr std::string_view fastMissingFromBuild =
    "Fast’s model file is missing from this build of Brindlecove. Build it again to restore it.";
// {} = the model's name.
inline constexpr std::string_view labelNotInBuild = "{} · Not in this build";
// {} = the model's label, then the share downloaded (percentText).
inline constexpr std::string_view labelGettingReady = "{} · getting ready…";
inline constexpr std::string_view labelDownloading = "{} · downloading {}";
inline constexpr std::string_view labelConnecting = "{} · downloading…";

}  // namespace texts

}  // namespace bc::models
