#include "BrindlecoveDirect/Toolkit/TimeText.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace bc::toolkit {

std::string timeText(double seconds) {
    // Converting NaN, infinities or values beyond int64 to an integer is
    // undefined: such values read as 0 (or the largest count).
    std::int64_t whole = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        whole = seconds >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(seconds);
    }
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

}  // namespace bc::toolkit
