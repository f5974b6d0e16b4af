#include "engines/StudioNetwork/MambaKernelsAvx512.h"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "engines/HostRuntime/Avx512Target.h"
#include "engines/StudioNetwork/HalfPrecision.h"
#include "platform/cpu/KernelForm.h"

// GCC 12's AVX-512 headers pass an undefined vector as the unused merge
// source of unmasked operations, which -Wmaybe-uninitialized reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace bc::reuse {

namespace {

constexpr int kBlock = 16;  // channels per vector
constexpr int kGroup = 8;   // states per pass: their states and decays fit in registers

// e^x as kernelExp computes it, before its clamps and special cases: k from
// the unclamped x (lanes the clamps would change are replaced), the reduction
// and polynomial with the same fused operations, and p·2^k by vscalefps.
// kernelExp multiplies p by 2^high and then 2^low (high = k >> 1), exact but
// for the last rounding while |p| >= 0.7 and high >= -75: the same single
// rounding as vscalefps.
struct ExpParts {
    __m512 p, k;
};

[[BC_AVX512F, gnu::always_inline]] inline ExpParts expParts(__m512 x) {
    const __m512 k = _mm512_roundscale_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504089f), _mm512_set1_ps(0.5f)),
                                          _MM_FROUND_TO_NEG_INF);
    __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fmadd_ps(k, _mm512_set1_ps(2.12194440e-4f), r);
    __m512 p = _mm512_fmadd_ps(_mm512_set1_ps(1.9875691500e-4f), r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(r, p), r, r), _mm512_set1_ps(1.0f));
    return {p, k};
}

[[BC_AVX512F, gnu::always_inline]] inline __m512 keepNaN(__m512 result, __m512 x) {
    return _mm512_mask_mov_ps(result, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
}

// kernelExp for the scan's arguments x = delta·decay. delta is a softplus,
// never negative (kernelLog of a value >= 1 is >= 0, checked over every
// float), and decay = -kernelExp(A_log) is never positive, so x <= 0 or NaN:
// kernelExp's overflow branch cannot be taken. 0 below -103.9; NaN lanes
// (not below) get x itself.
[[BC_AVX512F, gnu::always_inline]] inline __m512 scanExp(__m512 x) {
    const ExpParts e = expParts(x);
    const __mmask16 inRange = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-103.9f), _CMP_NLT_UQ);
    return keepNaN(_mm512_maskz_scalef_ps(inRange, e.p, e.k), x);
}

// kernelExp for x >= 0 or NaN: +inf above 88.7228, NaN lanes x itself.
[[BC_AVX512F, gnu::always_inline]] inline __m512 expNonNegative(__m512 x) {
    const ExpParts e = expParts(x);
    const __mmask16 over = _mm512_cmp_ps_mask(x, _mm512_set1_ps(88.7228f), _CMP_GT_OQ);
    return keepNaN(_mm512_mask_mov_ps(_mm512_scalef_ps(e.p, e.k), over, _mm512_set1_ps(INFINITY)), x);
}

// kernelExp for any x: 0 below -103.9, +inf above 88.7228, NaN lanes x.
[[BC_AVX512F, gnu::always_inline]] inline __m512 expAny(__m512 x) {
    const ExpParts e = expParts(x);
    const __mmask16 inRange = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-103.9f), _CMP_NLT_UQ);
    const __mmask16 over = _mm512_cmp_ps_mask(x, _mm512_set1_ps(88.7228f), _CMP_GT_OQ);
    return keepNaN(_mm512_mask_mov_ps(_mm512_maskz_scalef_ps(inRange, e.p, e.k), over, _mm512_set1_ps(INFINITY)), x);
}

// kernelLog for x >= 1, +inf or NaN (softplus's argument), with the fused
// operations the compiler forms from it: +inf for +inf, the default NaN for NaN.
[[BC_AVX512F, gnu::always_inline]] inline __m512 logFromOne(__m512 x) {
    const __m512i bits = _mm512_castps_si512(x);
    const __m512i biased = _mm512_and_si512(_mm512_srli_epi32(bits, 23), _mm512_set1_epi32(0xff));
    __m512 m = _mm512_castsi512_ps(
        _mm512_or_si512(_mm512_and_si512(bits, _mm512_set1_epi32(0x007fffff)), _mm512_set1_epi32(0x3f000000)));
    const __mmask16 small = _mm512_cmp_ps_mask(m, _mm512_set1_ps(0.707106781186547524f), _CMP_LT_OQ);
    const __m512i exponent = _mm512_mask_add_epi32(_mm512_add_epi32(biased, _mm512_set1_epi32(-126)), small, biased,
                                                   _mm512_set1_epi32(-127));
    m = _mm512_mask_mov_ps(_mm512_add_ps(m, _mm512_set1_ps(-1.0f)), small,
                           _mm512_fmadd_ps(m, _mm512_set1_ps(2.0f), _mm512_set1_ps(-1.0f)));
    const __m512 e = _mm512_cvtepi32_ps(exponent);
    const __m512 y = _mm512_mul_ps(m, m);
    __m512 p = _mm512_fmadd_ps(_mm512_set1_ps(7.0376836292e-2f), m, _mm512_set1_ps(-1.1514610310e-1f));
    p = _mm512_fmadd_ps(p, m, _mm512_set1_ps(1.1676998740e-1f));
    p = _mm512_fmadd_ps(p, m, _mm512_set1_ps(-1.2420140846e-1f));
    p = _mm512_fmadd_ps(p, m, _mm512_set1_ps(1.4249322787e-1f));
    p = _mm512_fmadd_ps(p, m, _mm512_set1_ps(-1.6668057665e-1f));
    p = _mm512_fmadd_ps(p, m, _mm512_set1_ps(2.0000714765e-1f));
    p = _mm512_fmadd_ps(p, m, _mm512_set1_ps(-2.4999993993e-1f));
    p = _mm512_fmadd_ps(p, m, _mm512_set1_ps(3.3333331174e-1f));
    __m512 z = _mm512_mul_ps(_mm512_mul_ps(m, y), p);
    z = _mm512_fmadd_ps(e, _mm512_set1_ps(-2.12194440e-4f), z);
    z = _mm512_fmadd_ps(y, _mm512_set1_ps(-0.5f), z);
    __m512 result = _mm512_fmadd_ps(e, _mm512_set1_ps(0.693359375f), _mm512_add_ps(m, z));
    result = _mm512_mask_mov_ps(result, _mm512_cmp_ps_mask(x, _mm512_set1_ps(INFINITY), _CMP_EQ_OQ), x);
    return _mm512_mask_mov_ps(result, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), _mm512_set1_ps(NAN));
}

// roundToHalf: the hardware conversion rounds to nearest even, overflows to
// infinity and keeps subnormal halves; roundToHalf leaves a NaN as it is.
[[BC_AVX512F, gnu::always_inline]] inline __m512 roundHalf(__m512 x) {
    const __m512 rounded = _mm512_cvtph_ps(_mm512_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    return keepNaN(rounded, x);
}

// Below this bound on delta·|decay| every exponential of a step is in range
// (x >= -103.9, not NaN), so the range mask and the NaN lane are not needed;
// well inside it, since delta·decay rounds monotonically.
constexpr float kTameProduct = 103.0f;

// One state update of 16 channels; `tame` when x is known to be in range.
template <bool tame>
[[BC_AVX512F, gnu::always_inline]] inline void update(__m512& state, __m512& y, __m512 delta, __m512 rate,
                                                                  __m512 injection, const float* b, const float* c) {
    const __m512 x = _mm512_mul_ps(delta, rate);
    __m512 a;
    if constexpr (tame) {
        const ExpParts e = expParts(x);
        a = _mm512_scalef_ps(e.p, e.k);
    } else {
        a = scanExp(x);
    }
    state = _mm512_fmadd_ps(a, state, _mm512_mul_ps(injection, _mm512_set1_ps(*b)));
    y = _mm512_fmadd_ps(state, _mm512_set1_ps(*c), y);
}

// One group of states of 16 channels over a whole sequence: y (per step)
// accumulates state·C for states group .. group + kGroup, starting from zero
// for the first group.
[[BC_AVX512F]] inline void recurrence(const float* projected, const std::int64_t* packedAt,
                                                  const float* decay /* [kStates][kInner] from the group */,
                                                  const float* deltas, const float* injections, float* ys, int length,
                                                  int group) {
    __m512 state[kGroup], rate[kGroup];
    __m512 largest = _mm512_setzero_ps();
    bool finite = true;
    for (int n = 0; n < kGroup; ++n) {
        state[n] = _mm512_setzero_ps();
        rate[n] = _mm512_load_ps(decay + std::size_t(n) * kInner);
        const __m512 magnitude = _mm512_abs_ps(rate[n]);
        finite = finite && _mm512_cmp_ps_mask(magnitude, _mm512_set1_ps(FLT_MAX), _CMP_LE_OQ) == 0xffff;
        largest = _mm512_max_ps(largest, magnitude);
    }
    // delta up to `limit` keeps every step of this group tame (never for an
    // infinite or NaN delta, nor for a decay that is not finite).
    const float maximum = _mm512_reduce_max_ps(largest);
    const __m512 limit = _mm512_set1_ps(!finite ? -1.0f : maximum == 0.0f ? FLT_MAX : std::min(FLT_MAX, kTameProduct / maximum));
    for (int i = 0; i < length; ++i) {
        const float* p = projected + packedAt[i] * 36 + group;
        const std::size_t at = std::size_t(i) * kInner;
        const __m512 delta = _mm512_loadu_ps(deltas + at);
        const __m512 injection = _mm512_loadu_ps(injections + at);
        __m512 y = group == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(ys + at);
        if (_mm512_cmp_ps_mask(delta, limit, _CMP_LE_OQ) == 0xffff) {
#pragma GCC unroll 16
            for (int n = 0; n < kGroup; ++n) update<true>(state[n], y, delta, rate[n], injection, p + 4 + n, p + 20 + n);
        } else {
#pragma GCC unroll 16
            for (int n = 0; n < kGroup; ++n) update<false>(state[n], y, delta, rate[n], injection, p + 4 + n, p + 20 + n);
        }
        _mm512_storeu_ps(ys + at, y);
    }
}

// One thread's per-sequence buffers: delta, delta·u and y per step and channel.
struct ScanScratch {
    std::vector<float> delta, injection, y;
    std::vector<std::int64_t> packed;
};

}  // namespace

// roundHalf, without the NaN lane when there can be no NaN.
template <bool noNaN>
[[BC_AVX512F, gnu::always_inline]] inline __m512 roundHalfOf(__m512 v) {
    if constexpr (noNaN) return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    return roundHalf(v);
}

// roundToHalf(h·roundToHalf(sigmoid(h))) for h = roundToHalf(value), the
// sigmoid as 1/(1 + e^|h|) or its complement; `tame` when no lane is NaN or
// rounds to an infinite half, so that no NaN can arise.
template <bool tame>
[[BC_AVX512F, gnu::always_inline]] inline __m512 siluHalf(__m512 value) {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 h = roundHalfOf<tame>(value);
    const __m512 magnitude = _mm512_abs_ps(h);
    __m512 e;
    if constexpr (tame) {
        const ExpParts parts = expParts(magnitude);
        e = _mm512_mask_mov_ps(_mm512_scalef_ps(parts.p, parts.k),
                               _mm512_cmp_ps_mask(magnitude, _mm512_set1_ps(88.7228f), _CMP_GT_OQ), _mm512_set1_ps(INFINITY));
    } else {
        e = expNonNegative(magnitude);
    }
    const __m512 y = _mm512_div_ps(one, _mm512_add_ps(one, e));
    const __mmask16 negative = _mm512_cmp_ps_mask(h, _mm512_setzero_ps(), _CMP_LT_OQ);
    const __m512 sigmoid = _mm512_mask_mov_ps(_mm512_sub_ps(one, y), negative, y);
    return roundHalfOf<tame>(_mm512_mul_ps(h, roundHalfOf<tame>(sigmoid)));
}

[[BC_AVX512F]]
void mambaConvUnitsAvx512(const float* xz, const float* weight, const float* bias, float* out, const SequenceGeometry& g,
                          std::int64_t first, std::int64_t end) {
    const std::int64_t sequences = g.sequences(), positions = g.positions();
    const int length = g.length();
    alignas(64) float w[4][kInner], zeros[kInner] = {};
    for (std::int64_t unit = first; unit < end; ++unit) {
        const int direction = int(unit / sequences);
        const std::int64_t sequence = unit % sequences;
        for (int d = 0; d < kInner; ++d)
            for (int k = 0; k < 4; ++k) w[k][d] = weight[(direction * kInner + d) * 4 + k];
        const float* b = bias + direction * kInner;
        // The scan inputs of the three steps before this one (zeros before the start).
        const float* previous[3] = {zeros, zeros, zeros};
        for (int i = 0; i < length; ++i) {
            const int step = direction == 0 ? i : length - 1 - i;
            const std::int64_t pos = g.position(sequence, step);
            const float* current = xz + pos * 1024 + direction * 512;
            float* target = out + (std::int64_t(direction) * positions + pos) * kInner;
            for (int d = 0; d < kInner; d += kBlock) {
                __m512 value = _mm512_fmadd_ps(_mm512_loadu_ps(previous[0] + d), _mm512_load_ps(w[0] + d), _mm512_loadu_ps(b + d));
                value = _mm512_fmadd_ps(_mm512_load_ps(w[1] + d), _mm512_loadu_ps(previous[1] + d), value);
                value = _mm512_fmadd_ps(_mm512_load_ps(w[2] + d), _mm512_loadu_ps(previous[2] + d), value);
                value = _mm512_fmadd_ps(_mm512_loadu_ps(current + d), _mm512_load_ps(w[3] + d), value);
                // Values that round to a finite half make no NaN below.
                const bool tame = _mm512_cmp_ps_mask(_mm512_abs_ps(value), _mm512_set1_ps(65504.0f), _CMP_LE_OQ) == 0xffff;
                _mm512_storeu_ps(target + d, tame ? siluHalf<true>(value) : siluHalf<false>(value));
            }
            previous[0] = previous[1];
            previous[1] = previous[2];
            previous[2] = current;
        }
    }
}

[[BC_AVX512F]]
void roundToHalfAvx512(const float* from, float* to, std::size_t count) {
    std::size_t i = 0;
    for (; i + kBlock <= count; i += kBlock) _mm512_storeu_ps(to + i, roundHalf(_mm512_loadu_ps(from + i)));
    if (i < count) {
        const __mmask16 rest = __mmask16((1u << (count - i)) - 1);
        _mm512_mask_storeu_ps(to + i, rest, roundHalf(_mm512_maskz_loadu_ps(rest, from + i)));
    }
}

bool kernelsAvx512Available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && cpu::runAllows(cpu::KernelForm::avx512);
}

[[BC_AVX512F]]
void mambaScanUnitsAvx512(const float* xz, const float* aLog, const float* projected, const float* dtWeight,
                          const float* dtBias, const float* u, const float* skip, float* out, const SequenceGeometry& g,
                          ReuseMode mode, std::int64_t first, std::int64_t end) {
    const std::int64_t sequences = g.sequences(), positions = g.positions();
    const int length = g.length();
    const bool fold = mode == ReuseMode::foldShared;
    alignas(64) float decay[kStates][kInner], dtw[4][kInner], bias[kInner], dParam[kInner];
    thread_local ScanScratch scratch;
    const std::size_t steps = std::size_t(length) * kInner;
    if (scratch.delta.size() < steps) {
        scratch.delta.resize(steps);
        scratch.injection.resize(steps);
        scratch.y.resize(steps);
    }
    scratch.packed.resize(std::size_t(length));
    // Plain pointers: every use of the thread-local itself is a call in a shared library.
    float* const deltas = scratch.delta.data();
    float* const injections = scratch.injection.data();
    float* const ys = scratch.y.data();
    std::int64_t* const packedAt = scratch.packed.data();
    int loaded = -1;  // the direction whose parameters are set out below
    for (std::int64_t unit = first; unit < end; ++unit) {
        const int direction = int(unit / sequences);
        const std::int64_t sequence = unit % sequences;
        if (direction != loaded) {
            // The direction's parameters, once for all its sequences.
            loaded = direction;
            const float* directionLog = aLog + direction * kInner * kStates;
            for (int j = 0; j < kInner * kStates; j += kBlock) {
                alignas(64) float e[kBlock];
                _mm512_store_ps(e, expAny(_mm512_loadu_ps(directionLog + j)));
                for (int l = 0; l < kBlock; ++l) decay[(j + l) % kStates][(j + l) / kStates] = -e[l];
            }
            for (int d = 0; d < kInner; ++d) {
                const int pd = direction * kInner + d;
                for (int k = 0; k < 4; ++k) dtw[k][d] = dtWeight[pd * 4 + k];
                bias[d] = dtBias[pd];
                dParam[d] = skip[pd];
            }
        }
        // Step i in the direction of travel: delta and its product with u.
        for (int i = 0; i < length; ++i) {
            const int step = direction == 0 ? i : length - 1 - i;
            const std::int64_t packed = std::int64_t(direction) * positions + g.position(sequence, step);
            packedAt[i] = packed;
            const float* p = projected + packed * 36;
            const float* uRow = u + packed * kInner;
            float* delta = deltas + std::size_t(i) * kInner;
            float* injection = injections + std::size_t(i) * kInner;
            const __m512 p0 = _mm512_set1_ps(p[0]), p1 = _mm512_set1_ps(p[1]), p2 = _mm512_set1_ps(p[2]),
                         p3 = _mm512_set1_ps(p[3]);
            for (int d = 0; d < kInner; d += kBlock) {
                // The order of the compiler's contraction of p0·w0 + p1·w1 + p2·w2 + p3·w3.
                __m512 projection = _mm512_mul_ps(p1, _mm512_load_ps(dtw[1] + d));
                projection = _mm512_fmadd_ps(_mm512_load_ps(dtw[0] + d), p0, projection);
                projection = _mm512_fmadd_ps(_mm512_load_ps(dtw[2] + d), p2, projection);
                projection = _mm512_fmadd_ps(_mm512_load_ps(dtw[3] + d), p3, projection);
                const __m512 v = _mm512_add_ps(roundHalf(projection), _mm512_load_ps(bias + d));
                const __m512 softplus = logFromOne(_mm512_add_ps(_mm512_set1_ps(1.0f), expAny(v)));
                _mm512_storeu_ps(delta + d, softplus);
                _mm512_storeu_ps(injection + d, _mm512_mul_ps(softplus, _mm512_loadu_ps(uRow + d)));
            }
        }
        // The recurrence, 16 channels at a time, a group of states at a time
        // (y carried between groups, so it still sums n = 0..15 in order).
        for (int block = 0; block < kInner; block += kBlock) {
            for (int group = 0; group < kStates; group += kGroup)
                recurrence(projected, packedAt, &decay[group][block], deltas + block, injections + block, ys + block,
                           length, group);
        }
        for (int i = 0; i < length; ++i) {
            const int step = direction == 0 ? i : length - 1 - i;
            const std::int64_t pos = g.position(sequence, step), packed = packedAt[i];
            const float* uRow = u + packed * kInner;
            const float* gate = xz + pos * 1024 + direction * 512 + 256;
            const float* y = ys + std::size_t(i) * kInner;
            float* target = out + packed * kInner;
            for (int d = 0; d < kInner; d += kBlock) {
                const __m512 g16 = _mm512_loadu_ps(gate + d);
                const __m512 sum = _mm512_fmadd_ps(_mm512_loadu_ps(uRow + d), _mm512_load_ps(dParam + d), _mm512_loadu_ps(y + d));
                const __m512 negated = _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(g16), _mm512_set1_epi32(int(0x80000000u))));
                const __m512 silu = _mm512_div_ps(g16, _mm512_add_ps(_mm512_set1_ps(1.0f), expAny(negated)));
                const __m512 value = _mm512_mul_ps(sum, silu);
                _mm512_storeu_ps(target + d, fold ? roundHalf(_mm512_mul_ps(value, _mm512_set1_ps(0.0625f))) : value);
            }
        }
    }
}

}  // namespace bc::reuse
