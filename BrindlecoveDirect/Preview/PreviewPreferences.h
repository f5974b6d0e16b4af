#pragma once
// What the preview keeps in the preferences: the model it starts with, the
// voice polish settings, the Open Recent list and whether the user has heard
// a cleaned preview yet. Reads fall back to the built-in defaults for
// anything missing or unreadable.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "BrindlecoveDirect/Preview/RecentMedia.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishSettings.h"

namespace bc {
class Preferences;
}  // namespace bc

namespace bc::preview {

// The stored default model (Studio when none or an unknown one is stored).
SpeechModel storedCleanupModel(const Preferences& preferences);
PolishSettings storedPolishSettings(const Preferences& preferences);
void storePolishSettings(Preferences& preferences, const PolishSettings& settings);

// The stored list in its normal form (normalRecents), empty while
// remembering is switched off.
std::vector<RecentMedia> storedRecents(const Preferences& preferences);
// `recents` with `url` first, stored; none while remembering is switched off.
std::optional<std::vector<RecentMedia>> rememberRecent(Preferences& preferences, std::vector<RecentMedia> recents,
                                                       const std::filesystem::path& url);
void forgetRecents(Preferences& preferences);

bool storedHasAuditioned(const Preferences& preferences);
void storeHasAuditioned(Preferences& preferences);

}  // namespace bc::preview
