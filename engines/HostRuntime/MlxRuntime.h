#pragma once
// How this program uses MLX: the CPU device only, graph compilation without
// kernel fusion (fusion on the CPU would run a C++ compiler at run time and
// load its output from a shared temporary folder), one BLAS thread per call, and one process-wide lock around evaluation and read-back.
//
// MLX's default streams belong to the thread that made them: an array built
// on one thread cannot be evaluated on another. Engines load weights on one
// thread and run on workers, so every thread that calls initialise() uses one
// process-wide CPU stream instead; the MLX lock keeps its use sequential.

#include <mutex>
#include <optional>
#include <string_view>

#include <mlx/stream.h>

#include "engines/HostRuntime/MemoryReader.h"
#include "engines/HostRuntime/MlxError.h"
#include "engines/HostRuntime/MlxMemory.h"

namespace bc::mlxrt {

// Idempotent and thread-safe. Sets up the process once and makes the shared
// CPU stream the calling thread's default; engine code calls it on each
// thread before it builds a graph (the entry points below call it too).
void initialise();

// The process-wide CPU stream (after initialise()).
mlx::core::Stream cpuStream();

// Serialises evaluation and read-back of arrays across the whole process.
std::recursive_mutex& mlxLock();

// The BLAS thread count: 1, or BRINDLECOVE_BLAS_THREADS capped at `cores`
// (the usable cores; 0 counts as 1). A value that is not a whole number from
// 1 to 256 is ignored, and so are OPENBLAS_NUM_THREADS and OMP_NUM_THREADS.
// The products of one engine call are too small to share among threads, and
// OpenBLAS's spinning workers collapse on a busy machine: parallel work runs
// on the compute pool instead, one BLAS thread per call.
int blasThreadsSetting(std::optional<std::string_view> brindlecoveValue, unsigned cores);

// Threads the loaded OpenBLAS uses (after initialise()); 0 when the BLAS
// MLX loaded is not OpenBLAS.
int blasThreads();

// Waits for the shared CPU stream, then returns the buffer cache to the
// system; under the MLX lock.
void synchroniseAndClearCache();

}  // namespace bc::mlxrt
