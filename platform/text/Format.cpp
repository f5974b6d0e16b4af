#include "platform/text/Format.h"

#include <fmt/format.h>

namespace bc {

// fmt never consults the locale unless asked to with the 'L' specifier.
std::string formatFixed(double value, int decimals) {
    return fmt::format("{:.{}f}", value, decimals < 0 ? 0 : decimals);
}

std::string formatInteger(std::int64_t value) { return fmt::format("{}", value); }

}  // namespace bc
