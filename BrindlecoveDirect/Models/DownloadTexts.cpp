/*
 * Turns a transfer rate and a remaining time into short display texts, guarding the conversion
 * from floating point.
 */
#include "BrindlecoveDirect/Models/DownloadTexts.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "BrindlecoveDirect/Models/EnhanceDownloadStrings.h"
#include "platform/text/Format.h"

namespace bc::models {

namespace {

// Truncated toward zero, NaN as 0, kept inside the integer range.
std::int64_t wholeNumber(double value) {
    // Casting NaN or an out-of-range double to an integer is undefined; the limit lies just below
    // 2^63, about 9.22e18.
    if (std::isnan(value)) return 0;
    constexpr double limit = 9.0e18;
    return static_cast<std::int64_t>(std::trunc(std::fmax(-limit, std::fmin(limit, value))));
}

}  // namespace

std::string speedText(double bytesPerSecond) {
    return fmt::format(download_texts::kPerSecond, formatByteCount(wholeNumber(bytesPerSecond)));
}

std::string timeLeftText(double seconds) {
    if (std::isnan(seconds) || seconds < 60) return download_texts::kUnderAMinute;
    // Rounds up: 61 s gives 2 minutes, and so does 120 s.
    const std::int64_t minutes = wholeNumber(std::ceil(seconds / 60));
    if (minutes == 1) return download_texts::kAboutAMinute;
    return fmt::format(download_texts::kAboutMinutesLeft, formatInteger(minutes));
}

}  // namespace bc::models
