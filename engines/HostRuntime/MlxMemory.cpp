/*
 * Forwards to MLX's memory counters and cache controls, and adds one figure taken from the kernel
 * for the whole process.
 */
#include "engines/HostRuntime/MlxMemory.h"

#include <unistd.h>

#include <fstream>

#include <mlx/memory.h>

namespace bc::mlxrt {

std::size_t activeMemoryBytes() { return mlx::core::get_active_memory(); }

std::size_t peakMemoryBytes() { return mlx::core::get_peak_memory(); }

std::size_t cacheMemoryBytes() { return mlx::core::get_cache_memory(); }

std::size_t residentMemoryBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t totalPages = 0;
    std::size_t residentPages = 0;
    // The total comes first in statm, so it is read only to reach the resident count.
    if (!(statm >> totalPages >> residentPages)) {
        return 0;
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // The file counts pages, not bytes: 1000 pages of 4096 bytes give 4,096,000.
    return residentPages * static_cast<std::size_t>(pageSize > 0 ? pageSize : 4096);
}

std::size_t setCacheLimit(std::size_t bytes) { return mlx::core::set_cache_limit(bytes); }

void clearCache() { mlx::core::clear_cache(); }

}  // namespace bc::mlxrt
