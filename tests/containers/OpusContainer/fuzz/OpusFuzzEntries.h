#pragma once
// The bodies of the Ogg and WebM fuzz targets. The libFuzzer programs call
// them from LLVMFuzzerTestOneInput; the replay test calls them directly, so
// GCC builds run the same inputs through the same code. Only
// OpusFileFailure is an expected outcome: anything else escaping (or a
// crash) is a fault.

#include <cstddef>
#include <cstdint>

namespace bc::fuzz {

int oggOpusEntry(const std::uint8_t* data, std::size_t size);
int webmOpusEntry(const std::uint8_t* data, std::size_t size);

}  // namespace bc::fuzz
