/*
 * Turns a block's timestamp into nanoseconds, with one range check serving both the sum and the
 * product. The tick sum is narrowed before it is multiplied, and that bound is what keeps the
 * 128-bit product from overflowing.
 */
#include "containers/Matroska/MatroskaTime.h"

#include <limits>
#include <string>

#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaStrings.h"

namespace bc::Matroska {

std::int64_t narrowTime(Wide value) {
    if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min())
        throw MatroskaFailure::damaged(std::string(MatroskaStrings::malformedElement));
    return static_cast<std::int64_t>(value);
}

std::int64_t blockNanoseconds(std::uint64_t clusterTime, std::int16_t timecode, std::uint64_t scale) {
    // The timecode may be negative: cluster time 1,000 with timecode -20 gives 980 ticks, or
    // 980,000,000 ns at a scale of 1,000,000.
    const std::int64_t ticks = narrowTime(static_cast<Wide>(clusterTime) + timecode);
    // |ticks| < 2^63 and scale < 2^64, so the product stays below 2^127.
    return narrowTime(static_cast<Wide>(ticks) * static_cast<Wide>(scale));
}

}  // namespace bc::Matroska
