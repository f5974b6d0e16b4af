#pragma once
// One fuzz input through describing and preparing, as a user's file would go.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bc::testing {

// Writes the bytes to a file (its extension chosen by the first byte) and
// describes and prepares it. Failures are expected; anything else escaping,
// a crash or a hang is a fault. Returns 0.
int mediaFuzzOne(const std::uint8_t* data, std::size_t size);

// The extensions the first byte selects from (by its value modulo their
// count), so that the readers chosen by name (Matroska, Opus) are reached
// and every kind of file the program opens has its own.
std::span<const std::string_view> mediaFuzzExtensions();

}  // namespace bc::testing
