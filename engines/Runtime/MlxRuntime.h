#pragma once
// How this program uses MLX: the CPU device only, graph compilation without
// kernel fusion (fusion on the CPU would run a C++ compiler at run time and
// load its output from a shared temporary folder), a capped number of BLAS
// threads, and one process-wide lock around evaluation and read-back.
//
// MLX's default streams belong to the thread that made them: an array built
// on one thread cannot be evaluated on another. Engines load weights on one
// thread and run on workers, so every thread that calls initialise() uses one
// process-wide CPU stream instead; the MLX lock keeps its use sequential.

#include <mutex>
#include <optional>
#include <string_view>

#include <mlx/stream.h>

#include "engines/Runtime/MemoryReader.h"
#include "engines/Runtime/MlxError.h"
#include "engines/Runtime/MlxMemory.h"

namespace bc::mlxrt {

// Idempotent and thread-safe. Sets up the process once and makes the shared
// CPU stream the calling thread's default; engine code calls it on each
// thread before it builds a graph (the entry points below call it too).
void initialise();

// The process-wide CPU stream (after initialise()).
mlx::core::Stream cpuStream();

// Serialises evaluation and read-back of arrays across the whole process.
std::recursive_mutex& mlxLock();

// The BLAS thread count from the settings: BRINDLECOVE_BLAS_THREADS, else
// OPENBLAS_NUM_THREADS, else min(hardware threads, 8). A value that is not a
// whole number from 1 to 256 is ignored. `hardwareThreads` 0 counts as 1.
int blasThreadsSetting(std::optional<std::string_view> brindlecoveValue,
                       std::optional<std::string_view> openblasValue, unsigned hardwareThreads);

// Threads the loaded OpenBLAS uses (after initialise()); 0 when the BLAS
// MLX loaded is not OpenBLAS.
int blasThreads();

// Waits for the shared CPU stream, then returns the buffer cache to the
// system; under the MLX lock.
void synchroniseAndClearCache();

}  // namespace bc::mlxrt
