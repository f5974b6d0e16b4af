/*
 * Converts buffers between half and single precision by one of two routes: sixteen values at a
 * time with AVX-512F, or a scalar loop built in two forms by target_clones. wide() settles the
 * route once per process, and both public functions follow it.
 */
#include "engines/HostRuntime/HalfConversion.h"

#include <immintrin.h>

#include <bit>

#include "engines/HostRuntime/Avx512Target.h"
#include "platform/cpu/KernelForm.h"

// GCC 12's AVX-512 headers pass an undefined vector as the unused merge
// source of unmasked operations, which -Wmaybe-uninitialized reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace bc::mlxrt {

namespace {

[[BC_AVX512F]] void widenAvx512(const std::uint16_t* from, float* to, std::size_t count) {
    std::size_t i = 0;
    // The bound keeps full-width loads inside the buffer: for a count of 35 this loop converts 0
    // to 31 and the scalar loop below the last 3.
    for (; i + 16 <= count; i += 16)
        _mm512_storeu_ps(to + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i))));
    for (; i < count; ++i) to[i] = float(std::bit_cast<_Float16>(from[i]));
}

[[BC_AVX512F]] void narrowAvx512(const float* from, std::uint16_t* to, std::size_t count) {
    // The rounding mode is encoded in the instruction, so these lanes do not depend on the
    // thread's current one.
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), _mm512_cvtps_ph(_mm512_loadu_ps(from + i), kNearest));
    for (; i < count; ++i) to[i] = std::bit_cast<std::uint16_t>(static_cast<_Float16>(from[i]));
}

// Elsewhere one value at a time: the instruction with F16C, else the library.
__attribute__((target_clones("arch=x86-64-v3", "default")))
void widenEach(const std::uint16_t* from, float* to, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) to[i] = float(std::bit_cast<_Float16>(from[i]));
}

__attribute__((target_clones("arch=x86-64-v3", "default")))
void narrowEach(const float* from, std::uint16_t* to, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) to[i] = std::bit_cast<std::uint16_t>(static_cast<_Float16>(from[i]));
}

bool wide() {
    // Initialised once and thread-safely, so later calls cost only a read and both directions take
    // the same route.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && cpu::runAllows(cpu::KernelForm::avx512);
    }();
    return available;
}

}  // namespace

void halvesToFloats(const std::uint16_t* from, float* to, std::size_t count) {
    (wide() ? widenAvx512 : widenEach)(from, to, count);
}

void floatsToHalves(const float* from, std::uint16_t* to, std::size_t count) {
    (wide() ? narrowAvx512 : narrowEach)(from, to, count);
}

}  // namespace bc::mlxrt
