/*
 * Builds a road's name from its rounded band and margin; bands of 19500 and 19500.4 Hz share one.
 */
#include "Processing/Polish/PolishRoad.h"

#include <cmath>

#include "platform/text/Format.h"

namespace bc {

std::string PolishRoad::key() const {
    return std::to_string(static_cast<long long>(std::lround(bandHz))) + "hz-" + formatFixed(marginDB, 2) + "db";
}

}  // namespace bc
