#pragma once
// Forced into a second build of the AVX-512 kernels so that their AVX-512
// forms run on a processor with AVX2, FMA and F16C but no AVX-512, and the
// processor checks of these sources report AVX-512F. Tests only: the
// application chooses the native form at run time.
//
// Kernels written in the compiler's generic vectors are compiled as they
// stand: their AVX-512 functions get AVX2 and FMA instead (as natively only
// they get AVX-512), and the compiler lowers the 16-float vectors to pairs of
// registers. Kernels written in AVX-512 intrinsics are compiled whole with
// -mavx2 -mfma -mf16c, which SIMD Everywhere needs to give each emulated
// intrinsic the fused operations and roundings of the real one; the few
// intrinsics SIMDe 0.7.4 lacks, and vscalefps, which it rounds twice and
// flushes, are filled in below with the same bits as the instructions.

#if !defined(__AVX2__) || !defined(__FMA__) || !defined(__F16C__)

#define BC_AVX512F gnu::target("avx2,fma,f16c")
#define BC_VECTOR_REGISTER_BYTES 32

#else

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#define BC_AVX512F
#define BC_VECTOR_REGISTER_BYTES 32

namespace bc::avx512emulation {

// A 512-bit value as two 256-bit halves, low first.
template <class Half, class Whole>
void split(const Whole& whole, Half& low, Half& high) {
    static_assert(sizeof(Whole) == 2 * sizeof(Half));
    std::memcpy(&low, &whole, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&whole) + sizeof low, sizeof high);
}
template <class Whole, class Half>
Whole joined(const Half& low, const Half& high) {
    static_assert(sizeof(Whole) == 2 * sizeof(Half));
    Whole whole;
    std::memcpy(&whole, &low, sizeof low);
    std::memcpy(reinterpret_cast<char*>(&whole) + sizeof low, &high, sizeof high);
    return whole;
}

// The lanes of a 16-lane mask as the sign bits AVX2's masked loads and
// stores read, eight at a time.
inline __m256i laneMask(unsigned bits) {
    const __m256i lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int(bits & 0xff)), lane), lane);
}

inline simde__m512 cvtepi32Ps(simde__m512i v) {
    __m256i low, high;
    split(v, low, high);
    return joined<simde__m512>(_mm256_cvtepi32_ps(low), _mm256_cvtepi32_ps(high));
}

inline simde__m512 cvtphPs(__m256i halves) {
    return joined<simde__m512>(_mm256_cvtph_ps(_mm256_castsi256_si128(halves)),
                               _mm256_cvtph_ps(_mm256_extracti128_si256(halves, 1)));
}

// F16C's conversion takes the rounding from the same bits of its immediate.
template <int Rounding>
__m256i cvtpsPh(simde__m512 v) {
    __m256 low, high;
    split(v, low, high);
    return _mm256_set_m128i(_mm256_cvtps_ph(high, Rounding & 7), _mm256_cvtps_ph(low, Rounding & 7));
}

inline simde__m512d cvtpsPd(__m256 v) {
    return joined<simde__m512d>(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
}

// Masked lanes are neither read nor written, as with AVX-512: a tail may
// end at the last page of a buffer.
inline simde__m512 maskzLoaduPs(simde__mmask16 k, const void* from) {
    const float* f = static_cast<const float*>(from);
    return joined<simde__m512>(_mm256_maskload_ps(f, laneMask(k)), _mm256_maskload_ps(f + 8, laneMask(k >> 8)));
}

inline void maskStoreuPs(void* to, simde__mmask16 k, simde__m512 v) {
    __m256 low, high;
    split(v, low, high);
    float* f = static_cast<float*>(to);
    _mm256_maskstore_ps(f, laneMask(k), low);
    _mm256_maskstore_ps(f + 8, laneMask(k >> 8), high);
}

// The compiler's own sequence for this intrinsic (there is no instruction):
// the upper half against the lower, then quarters, then pairs, each max
// taking its second operand when either is NaN.
// a * 2^floor(b) rounded once, without flushing subnormals, and the
// instruction's special cases: NaN operands propagate quieted, 0 * 2^inf and
// inf * 2^-inf are the default NaN.
inline float scalefLane(float a, float b) {
    if (std::isnan(a)) return a + a;
    if (std::isnan(b)) return b + b;
    const float defaultNaN = std::bit_cast<float>(std::uint32_t(0xffc00000));
    if (std::isinf(b)) {
        if (b > 0) return a == 0 ? defaultNaN : std::copysign(INFINITY, a);
        return std::isinf(a) ? defaultNaN : std::copysign(0.0f, a);
    }
    // Exact in double; beyond +-300 the float result is 0 or infinity anyway.
    const double power = std::ldexp(1.0, int(std::fmax(-300.0f, std::fmin(300.0f, std::floor(b)))));
    return float(double(a) * power);
}

inline simde__m512 scalefPs(simde__m512 a, simde__m512 b) {
    float as[16], bs[16], r[16];
    std::memcpy(as, &a, sizeof as);
    std::memcpy(bs, &b, sizeof bs);
    for (int i = 0; i < 16; ++i) r[i] = scalefLane(as[i], bs[i]);
    simde__m512 result;
    std::memcpy(&result, r, sizeof r);
    return result;
}

inline float reduceMaxPs(simde__m512 v) {
    __m256 low, high;
    split(v, low, high);
    const __m256 eight = _mm256_max_ps(high, low);
    const __m128 four = _mm_max_ps(_mm256_extractf128_ps(eight, 1), _mm256_castps256_ps128(eight));
    const __m128 two = _mm_max_ps(four, _mm_shuffle_ps(four, four, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128 one = _mm_max_ps(two, _mm_shuffle_ps(two, two, _MM_SHUFFLE(0, 1, 0, 1)));
    return _mm_cvtss_f32(one);
}

}  // namespace bc::avx512emulation

#undef _mm512_cvtepi32_ps
#undef _mm512_cvtph_ps
#undef _mm512_cvtps_ph
#undef _mm512_cvtps_pd
#undef _mm512_maskz_loadu_ps
#undef _mm512_mask_storeu_ps
#undef _mm512_reduce_max_ps
#undef _mm512_scalef_ps
#undef _mm512_maskz_scalef_ps
#define _mm512_cvtepi32_ps(v) ::bc::avx512emulation::cvtepi32Ps(v)
#define _mm512_cvtph_ps(v) ::bc::avx512emulation::cvtphPs(v)
#define _mm512_cvtps_ph(v, rounding) ::bc::avx512emulation::cvtpsPh<(rounding)>(v)
#define _mm512_cvtps_pd(v) ::bc::avx512emulation::cvtpsPd(v)
#define _mm512_maskz_loadu_ps(k, from) ::bc::avx512emulation::maskzLoaduPs(k, from)
#define _mm512_mask_storeu_ps(to, k, v) ::bc::avx512emulation::maskStoreuPs(to, k, v)
#define _mm512_reduce_max_ps(v) ::bc::avx512emulation::reduceMaxPs(v)
#define _mm512_scalef_ps(a, b) ::bc::avx512emulation::scalefPs(a, b)
#define _mm512_maskz_scalef_ps(k, a, b) simde_mm512_maskz_mov_ps(k, ::bc::avx512emulation::scalefPs(a, b))

#endif

// The processor passes for one with AVX-512F; every other feature is its own.
#define __builtin_cpu_supports(feature) \
    (__builtin_strcmp(feature, "avx512f") == 0 || __builtin_cpu_supports(feature))
