#pragma once
// One fuzz input through describing and preparing, as a user's file would go.

#include <cstddef>
#include <cstdint>

namespace bc::testing {

// Writes the bytes to a file (its extension chosen by the first byte) and
// describes and prepares it. Failures are expected; anything else escaping,
// a crash or a hang is a fault. Returns 0.
int mediaFuzzOne(const std::uint8_t* data, std::size_t size);

}  // namespace bc::testing
