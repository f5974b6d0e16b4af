#pragma once
// One fuzz input through our movie box reader and the export check.

#include <cstddef>
#include <cstdint>

namespace bc::testing {

// Reads the bytes' sample tables as the decoder does where they step back,
// then parses them as a whole movie file and, when that works, compares the
// movie with itself. IsoBmffFailure is expected; anything else escaping, a
// crash or a hang is a fault. Returns 0.
int movieBoxFuzzOne(const std::uint8_t* data, std::size_t size);

}  // namespace bc::testing
