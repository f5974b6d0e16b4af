#pragma once
// Memory figures of the array library. On the CPU backend MLX counts its own
// buffers (active, peak, cache); the resident size of the whole process is
// there for what MLX does not see.

#include <cstddef>

namespace bc::mlxrt {

std::size_t activeMemoryBytes();
std::size_t peakMemoryBytes();
std::size_t cacheMemoryBytes();

// Resident set size of this process, from /proc/self/statm; 0 when unreadable.
std::size_t residentMemoryBytes();

// Returns the previous limit; 0 disables the buffer cache.
std::size_t setCacheLimit(std::size_t bytes);
void clearCache();

}  // namespace bc::mlxrt
