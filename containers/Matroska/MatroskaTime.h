#pragma once
// Time arithmetic on values read from files: sums and products are formed in
// 128 bits and must come back inside signed 64 bits, else the file is damaged
// ("malformed element"). Plain 64-bit arithmetic would overflow (undefined
// behaviour) on hostile timestamps and scales.

#include <cstdint>

namespace bc::Matroska {

using Wide = __int128;

// The value as signed 64 bits, or damaged("malformed element").
std::int64_t narrowTime(Wide value);

// (clusterTime + timecode) x scale nanoseconds, checked at each step.
std::int64_t blockNanoseconds(std::uint64_t clusterTime, std::int16_t timecode, std::uint64_t scale);

}  // namespace bc::Matroska
