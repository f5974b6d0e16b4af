/*
 * Keeps the preview's choices in the `Preferences` object passed to each call and holds no state
 * of its own. Settings are stored as raw texts and booleans, and each read turns a missing or
 * unknown value into a usable one. The recents pass through an encoded blob, and both reading and
 * adding to them first ask the same switch.
 */
#include "BrindlecoveDirect/Preview/PreviewPreferences.h"

#include <string_view>
#include <utility>

#include "BrindlecoveDirect/Toolkit/PreferenceKeys.h"
#include "platform/desktop/Preferences.h"

namespace bc::preview {

namespace {

namespace K = toolkit::preference_keys;

bool remembersRecents(const Preferences& preferences) {
    // An unset switch is an empty optional, which differs from a stored false, so remembering is
    // on until false is stored.
    return preferences.boolValue(K::rememberRecents) != std::optional<bool>(false);
}

}  // namespace

SpeechModel storedCleanupModel(const Preferences& preferences) {
    const auto stored = preferences.text(K::defaultCleanupModel);
    if (!stored) return SpeechModel::studio;
    return SpeechModel::fromRawValue(*stored).value_or(SpeechModel::studio);
}

PolishSettings storedPolishSettings(const Preferences& preferences) {
    PolishSettings settings;
    settings.enabled = preferences.boolValue(K::polishEnabled).value_or(true);
    const auto strength = preferences.text(K::polishStrength);
    // Strength and target fall back separately: an unknown strength becomes standard without
    // disturbing a target that is still readable.
    settings.strength = strength ? polishStrengthFromRaw(*strength).value_or(PolishSettings::Strength::standard)
                                 : PolishSettings::Strength::standard;
    const auto target = preferences.text(K::polishTarget);
    settings.target = target ? polishTargetFromRaw(*target).value_or(PolishSettings::Target::podcast)
                             : PolishSettings::Target::podcast;
    return settings;
}

void storePolishSettings(Preferences& preferences, const PolishSettings& settings) {
    preferences.setBool(K::polishEnabled, settings.enabled);
    preferences.setText(K::polishStrength, rawValue(settings.strength));
    preferences.setText(K::polishTarget, rawValue(settings.target));
}

std::vector<RecentMedia> storedRecents(const Preferences& preferences) {
    if (!remembersRecents(preferences)) return {};
    // A blob that cannot be decoded reads like a missing one and gives an empty list.
    if (const auto stored = preferences.data(K::recentMedia))
        if (auto decoded = decodeRecents(*stored)) return normalRecents(std::move(*decoded));
    return {};
}

std::optional<std::vector<RecentMedia>> rememberRecent(Preferences& preferences, std::vector<RecentMedia> recents,
                                                       const std::filesystem::path& url) {
    if (!remembersRecents(preferences)) return std::nullopt;
    RecentMedia entry{fileURLText(url), makeBookmark(url)};
    // Reopening moves a recording instead of doubling it: A, B, C with B opened becomes B, A, C.
    // This has to come before the insertion, which moves `entry` away.
    std::erase_if(recents, [&](const RecentMedia& old) { return old.url == entry.url; });
    recents.insert(recents.begin(), std::move(entry));
    // The newest stands first, so cutting the tail drops the oldest.
    if (recents.size() > kRecentMediaLimit) recents.resize(kRecentMediaLimit);
    preferences.setData(K::recentMedia, encodeRecents(recents));
    return recents;
}

// Removes only the list; the switch for remembering stays as it was.
void forgetRecents(Preferences& preferences) { preferences.remove(K::recentMedia); }

bool storedHasAuditioned(const Preferences& preferences) {
    return preferences.boolValue(K::hasAuditioned).value_or(false);
}

void storeHasAuditioned(Preferences& preferences) { preferences.setBool(K::hasAuditioned, true); }

}  // namespace bc::preview
