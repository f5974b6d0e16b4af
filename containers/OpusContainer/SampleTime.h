#pragma once
// Opus timing is counted in 48 kHz samples; WebM and Matroska times convert
// in double precision, rounded half away from zero.

#include <cmath>
#include <cstdint>

namespace bc {

inline std::int64_t samplesToNanoseconds(std::int64_t samples) {
    return std::llround(static_cast<double>(samples) * 1'000'000'000.0 / 48'000.0);
}

inline std::int64_t samplesToMilliseconds(std::int64_t samples) {
    return std::llround(static_cast<double>(samples) * 1000.0 / 48'000.0);
}

// Nanoseconds to samples; results beyond +-2^53 (no real file) are clamped
// there so the conversion to an integer stays defined.
inline std::int64_t nanosecondsToSamples(double nanoseconds) {
    constexpr double limit = 9007199254740992.0;  // 2^53
    double samples = std::round(nanoseconds * 48'000.0 / 1'000'000'000.0);
    if (!(samples > -limit)) samples = -limit;  // also catches NaN
    if (samples > limit) samples = limit;
    return static_cast<std::int64_t>(samples);
}

}  // namespace bc
