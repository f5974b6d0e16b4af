#pragma once
// The bodies of the Matroska fuzz targets: the layout scan (with the probe
// and every Cluster's blocks), TrackEntry parsing, and block headers with
// lacing. The libFuzzer programs call them from LLVMFuzzerTestOneInput; the
// replay test calls them directly, so GCC builds run the same inputs through
// the same code. Only MatroskaFailure is an expected outcome.

#include <cstddef>
#include <cstdint>

namespace bc::fuzz {

int matroskaLayoutEntry(const std::uint8_t* data, std::size_t size);
int matroskaTracksEntry(const std::uint8_t* data, std::size_t size);
int matroskaBlocksEntry(const std::uint8_t* data, std::size_t size);

}  // namespace bc::fuzz
