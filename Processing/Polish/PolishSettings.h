#pragma once
// What the user chose for voice polish: on or off, a strength, a target.

#include <optional>
#include <string>
#include <string_view>

namespace bc {

struct PolishSettings {
    enum class Strength { light, standard, strong };
    enum class Target { podcast, video, broadcast, keepLevel };

    // The true-peak ceiling in dBTP that every plan uses.
    static constexpr double defaultCeilingDB = -1.2;

    bool enabled = false;
    Strength strength = Strength::standard;
    Target target = Target::podcast;

    bool operator==(const PolishSettings&) const = default;

    // "<strength>-<target>", e.g. "standard-podcast"; `enabled` takes no part.
    std::string cacheKey() const;
};

inline constexpr PolishSettings::Strength kAllPolishStrengths[] = {
    PolishSettings::Strength::light, PolishSettings::Strength::standard, PolishSettings::Strength::strong};
inline constexpr PolishSettings::Target kAllPolishTargets[] = {
    PolishSettings::Target::podcast, PolishSettings::Target::video, PolishSettings::Target::broadcast,
    PolishSettings::Target::keepLevel};

std::string_view rawValue(PolishSettings::Strength strength);
std::string_view rawValue(PolishSettings::Target target);
std::optional<PolishSettings::Strength> polishStrengthFromRaw(std::string_view raw);
std::optional<PolishSettings::Target> polishTargetFromRaw(std::string_view raw);

// 0, 1, 2 for light, standard, strong: the column of the tuning table.
int strengthIndex(PolishSettings::Strength strength);

// LUFS of the target; none for keepLevel (no loudness normalisation).
std::optional<double> targetLUFS(PolishSettings::Target target);

}  // namespace bc
