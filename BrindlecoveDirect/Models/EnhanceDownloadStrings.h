#pragma once
// Sentences of the Enhance download state shown to the user.

namespace bc::models::download_texts {

inline constexpr const char* kModelDamaged =
    "Enhance couldn’t be prepared on this computer. Try again; the download will start over.";
// A build with no Enhance release or no model service to download it from.
inline constexpr const char* kNotInBuild =
    "Enhance isn’t available in this build of Brindlecove: it has no Enhance release to download.";
// {} = a byte count (formatByteCount); {} = whole minutes.
inline constexpr const char* kPerSecond = "{}/s";
inline constexpr const char* kUnderAMinute = "under a minute left";
inline constexpr const char* kAboutAMinute = "about a minute left";
inline constexpr const char* kAboutMinutesLeft = "about {} min left";

}  // namespace bc::models::download_texts
