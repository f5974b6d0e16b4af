#pragma once
// Eight lanes of float in GCC's generic vector extension and the
// exponential on them, for the fast network's element-wise kernels: callers
// compiled as clones (target_clones) get SSE or AVX2 code without
// intrinsics.

#include <cstdint>
#include <cstring>

#include "engines/HostRuntime/ExpPolynomial.h"

namespace bc::dfn::lanes {

using Lanes = float __attribute__((vector_size(32)));
using IntLanes = std::int32_t __attribute__((vector_size(32)));
constexpr int count = 8;

[[gnu::always_inline]] inline Lanes splat(float v) { return Lanes{} + v; }

[[gnu::always_inline]] inline Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// e^x to within two units in the last place for x in [-87, 88] (Cephes'
// polynomial after range reduction); inputs outside are clamped.
[[gnu::always_inline]] inline Lanes exponential(Lanes x) {
    x = x < splat(-87.0f) ? splat(-87.0f) : x;
    x = x > splat(88.0f) ? splat(88.0f) : x;
    const Lanes scaled = x * 1.44269504088896341f + 0.5f;
    IntLanes k = __builtin_convertvector(scaled, IntLanes);
    Lanes kf = __builtin_convertvector(k, Lanes);
    const IntLanes above = kf > scaled;  // truncation rounded up a negative value: floor
    k += above;                          // true lanes are -1
    kf = __builtin_convertvector(k, Lanes);
    const Lanes p = kernelmath::expPolynomial(kernelmath::expReduced(x, kf));
    const IntLanes bits = (k + 127) << 23;
    Lanes power;
    std::memcpy(&power, &bits, sizeof power);
    return p * power;
}

// tanh(v) = 1 - 2 / (e^2v + 1): within about 1e-7 of the exact value.
[[gnu::always_inline]] inline Lanes tanh(Lanes v) { return 1.0f - 2.0f / (exponential(2.0f * v) + 1.0f); }

}  // namespace bc::dfn::lanes
