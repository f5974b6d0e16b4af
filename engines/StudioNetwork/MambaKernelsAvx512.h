#pragma once
// The scan and the convolution written for AVX-512: the same arithmetic,
// operation for operation, as the portable loops the compiler vectorises
// (same fused multiply-adds, same exponential, same rounding points), so the
// bits are the same; the loops run in another order and the exponential's
// scaling and the rounding to half take one instruction each. In the scan
// each block of 16 channels keeps a group of states in registers for a whole
// sequence, so a state update is an exponential and three multiply-adds.

#include <cstddef>
#include <cstdint>

#include "engines/StudioNetwork/MambaKernels.h"

namespace bc::reuse {

// Whether this run uses the kernels: the processor has AVX-512F and
// BRINDLECOVE_KERNELS does not turn it away.
bool kernelsAvx512Available();

// mambaConvUnits' contract; only call when kernelsAvx512Available().
void mambaConvUnitsAvx512(const float* xz, const float* weight, const float* bias, float* out,
                          const SequenceGeometry& geometry, std::int64_t first, std::int64_t end);

// to[i] = roundToHalf(from[i]) for i < count (from == to allowed).
void roundToHalfAvx512(const float* from, float* to, std::size_t count);

// mambaScanUnits' contract; only call when kernelsAvx512Available().
void mambaScanUnitsAvx512(const float* xz, const float* aLog, const float* projected, const float* dtWeight,
                          const float* dtBias, const float* u, const float* skip, float* out,
                          const SequenceGeometry& geometry, ReuseMode mode, std::int64_t first, std::int64_t end);

}  // namespace bc::reuse
