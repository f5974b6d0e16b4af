#pragma once
// Every preference key the window's code stores, in one table. The strings
// are what earlier runs wrote into the preference file: never change one.

#include <string_view>

namespace bc::toolkit::preference_keys {

// The preview session (and Settings).
inline constexpr std::string_view defaultCleanupModel = "defaultCleanupModel";
inline constexpr std::string_view polishEnabled = "polishEnabled";
inline constexpr std::string_view polishStrength = "polishStrength";
inline constexpr std::string_view polishTarget = "polishTarget";
inline constexpr std::string_view rememberRecents = "rememberRecents";
inline constexpr std::string_view recentMedia = "recentMedia";
inline constexpr std::string_view hasAuditioned = "hasAuditionedCleanedPreview";

// The export desk (and Settings).
inline constexpr std::string_view audioFormat = "audioFormat";
inline constexpr std::string_view revealAfterExport = "revealAfterExport";
inline constexpr std::string_view opusQuality = "opusQuality";
inline constexpr std::string_view reviewPromptPolicy = "reviewPromptPolicy";

// Housekeeping (and Settings).
inline constexpr std::string_view idleModelUnload = "idleModelUnload";
inline constexpr std::string_view notifyWhenFinished = "notifyWhenFinished";

// The Enhance download: the user asked for it, so a later run resumes it.
inline constexpr std::string_view enhanceDownloadWanted = "enhanceDownloadWanted";

// Keys an earlier release stored that nothing reads any more; start-up
// removes them.
inline constexpr std::string_view legacyStudioDownloadWanted = "studioDownloadWanted";
inline constexpr std::string_view legacyStudioIntroShown = "studioIntroShown";

}  // namespace bc::toolkit::preference_keys
