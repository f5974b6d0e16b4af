#pragma once
// A point on a media timeline as a rational number of seconds: `value` ticks
// of 1/`timescale` s. Compares exactly (1/2 equals 24000/48000), so times of
// streams with different timescales can be ordered without rounding.

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

namespace bc::media {

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1;  // ticks per second; a valid time has one above 0

    constexpr bool isValid() const { return timescale > 0; }

    double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }

    // The nearest tick of `timescale` to `seconds`; not-a-number becomes 0 and
    // values beyond the 64-bit range saturate.
    static MediaTime fromSeconds(double seconds, std::int32_t timescale) {
        if (timescale <= 0) timescale = 1;
        if (std::isnan(seconds)) return {0, timescale};
        const double ticks = std::round(seconds * double(timescale));
        constexpr double limit = 9.2e18;  // just inside the int64 range
        if (ticks >= limit) return {std::numeric_limits<std::int64_t>::max(), timescale};
        if (ticks <= -limit) return {std::numeric_limits<std::int64_t>::min(), timescale};
        return {std::int64_t(ticks), timescale};
    }

    // This time in ticks of `timescale`, rounded to the nearest, halves away from zero.
    constexpr std::int64_t ticksIn(std::int32_t otherScale) const {
        if (!isValid() || otherScale <= 0) return 0;
        const __int128 scaled = __int128(value) * otherScale;
        const __int128 half = timescale / 2;
        const __int128 rounded = scaled >= 0 ? (scaled + half) / timescale : (scaled - half) / timescale;
        return std::int64_t(rounded);
    }

    friend constexpr std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
        return __int128(a.value) * b.timescale <=> __int128(b.value) * a.timescale;
    }
    friend constexpr bool operator==(const MediaTime& a, const MediaTime& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }
};

}  // namespace bc::media
