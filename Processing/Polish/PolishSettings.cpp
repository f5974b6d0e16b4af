/*
 * Turns polish strengths and targets into text and back, and gives a strength its index and a
 * target its loudness. rawValue() is the single source of the names: the cache key is built from
 * them and the two FromRaw functions search by them, so changing a name changes both.
 */
#include "Processing/Polish/PolishSettings.h"

namespace bc {

std::string PolishSettings::cacheKey() const {
    return std::string(rawValue(strength)) + "-" + std::string(rawValue(target));
}

std::string_view rawValue(PolishSettings::Strength strength) {
    switch (strength) {
        case PolishSettings::Strength::light: return "light";
        case PolishSettings::Strength::standard: return "standard";
        case PolishSettings::Strength::strong: return "strong";
    }
    // Reached only by a value outside the enum, which counts as standard, as in strengthIndex().
    return "standard";
}

std::string_view rawValue(PolishSettings::Target target) {
    switch (target) {
        case PolishSettings::Target::podcast: return "podcast";
        case PolishSettings::Target::video: return "video";
        case PolishSettings::Target::broadcast: return "broadcast";
        case PolishSettings::Target::keepLevel: return "keepLevel";
    }
    return "podcast";
}

std::optional<PolishSettings::Strength> polishStrengthFromRaw(std::string_view raw) {
    // Only strengths in this list can be read back, so a new one must be added there as well. The
    // match is exact, including case.
    for (auto s : kAllPolishStrengths)
        if (rawValue(s) == raw) return s;
    return std::nullopt;
}

std::optional<PolishSettings::Target> polishTargetFromRaw(std::string_view raw) {
    for (auto t : kAllPolishTargets)
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

int strengthIndex(PolishSettings::Strength strength) {
    switch (strength) {
        case PolishSettings::Strength::light: return 0;
        case PolishSettings::Strength::standard: return 1;
        case PolishSettings::Strength::strong: return 2;
    }
    return 1;
}

std::optional<double> targetLUFS(PolishSettings::Target target) {
    switch (target) {
        case PolishSettings::Target::podcast: return -16.0;
        case PolishSettings::Target::video: return -14.0;
        case PolishSettings::Target::broadcast: return -23.0;
        // No fixed figure: the loudness to keep depends on the recording.
        case PolishSettings::Target::keepLevel: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace bc
