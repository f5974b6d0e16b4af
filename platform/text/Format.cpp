#include "platform/text/Format.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace bc {

// fmt never consults the locale unless asked to with the 'L' specifier.
std::string formatFixed(double value, int decimals) {
    return fmt::format("{:.{}f}", value, decimals < 0 ? 0 : decimals);
}

std::string formatInteger(std::int64_t value) { return fmt::format("{}", value); }

namespace {

struct ByteUnit {
    const char* name;
    int decimals;
};

// Index i stands for 1000^i bytes.
constexpr ByteUnit kUnits[] = {{"bytes", 0}, {"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}};
constexpr int kUnitCount = sizeof kUnits / sizeof kUnits[0];

// `magnitude` / 1000^unit rounded half up to `decimals` places, as an integer
// count of 10^-decimals steps; exact integer arithmetic, no binary fractions.
unsigned __int128 roundedSteps(unsigned __int128 magnitude, int unit, int decimals) {
    unsigned __int128 divisor = 1;
    for (int i = 0; i < unit; ++i) divisor *= 1000;
    unsigned __int128 scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    return (magnitude * scale * 2 + divisor) / (divisor * 2);
}

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const bool negative = bytes < 0;
    // Two's complement: the magnitude of the lowest value still fits.
    const unsigned __int128 magnitude =
        negative ? static_cast<unsigned __int128>(-(bytes + 1)) + 1 : static_cast<unsigned __int128>(bytes);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) {
        const auto count = static_cast<std::uint64_t>(magnitude);
        return sign + fmt::format("{} {}", count, count == 1 ? "byte" : "bytes");
    }
    int unit = 1;
    while (unit + 1 < kUnitCount) {
        unsigned __int128 next = 1;
        for (int i = 0; i < unit + 1; ++i) next *= 1000;
        if (magnitude < next) break;
        ++unit;
    }
    unsigned __int128 steps = roundedSteps(magnitude, unit, kUnits[unit].decimals);
    unsigned __int128 limit = 1000;
    for (int i = 0; i < kUnits[unit].decimals; ++i) limit *= 10;
    if (steps >= limit && unit + 1 < kUnitCount) {
        ++unit;
        steps = roundedSteps(magnitude, unit, kUnits[unit].decimals);
    }
    std::uint64_t scale = 1;
    for (int i = 0; i < kUnits[unit].decimals; ++i) scale *= 10;
    const auto whole = static_cast<std::uint64_t>(steps / scale);
    auto fraction = static_cast<std::uint64_t>(steps % scale);
    std::string text = sign + fmt::format("{}", whole);
    if (fraction != 0) {
        std::string digits = fmt::format("{:0{}}", fraction, kUnits[unit].decimals);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text + " " + kUnits[unit].name;
}

std::string percentText(double fraction) {
    if (std::isnan(fraction)) fraction = 0;
    const double percent = 100 * fraction;
    if (percent > 0 && percent < 10) {
        return fmt::format("{:.1f}%", std::floor(10 * percent) / 10);
    }
    // Far outside 0...1 only when a caller passes nonsense; keep it in range
    // of the integer conversion.
    constexpr double kLimit = 1e15;
    const double whole = std::floor(std::fmax(-kLimit, std::fmin(kLimit, percent)));
    return fmt::format("{}%", static_cast<std::int64_t>(whole));
}

}  // namespace bc
