/*
 * Normalises each channel of each batch item over all its positions, then applies weight, bias and
 * a slope for negative values, optionally rounding to half precision. instanceNormPrelu makes
 * three passes per item over the compute pool: sums, squared deviations, output. Their order is
 * fixed, because the second needs the finished mean and the third needs mean and scale. The row
 * loops come in AVX-512 and portable forms, picked by processor and channel count.
 */
#include "engines/StudioNetwork/InstanceNorm.h"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engines/HostRuntime/Avx512Target.h"
#include "engines/HostRuntime/HalfConversion.h"
#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/KernelClones.h"
#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/StudioNetwork/MambaKernelsAvx512.h"
#include "platform/concurrency/ComputePool.h"

namespace bc::reuse {

namespace mx = mlx::core;

// GCC 12's AVX-512 headers pass an undefined vector as the unused merge
// source of unmasked operations, which -Wmaybe-uninitialized reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// Per-chunk sums of every channel, chunk bounds fixed by the sizes alone.
template <class RowSum>
std::vector<double> channelSums(std::size_t rows, std::size_t channels, std::size_t rowSize, const RowSum& rowSum) {
    // Asks for about 262,144 values a chunk: a row of 4,160 values gives 63 rows. The two maxima
    // prevent a division by zero and a request for zero rows.
    const std::size_t grain = ComputePool::grainFor(rows, std::max<std::size_t>(1, 262144 / std::max<std::size_t>(rowSize, 1)));
    // Rounded up so that a short last chunk has its own place: 100 rows at a grain of 63 make 2
    // chunks.
    const std::size_t chunks = (rows + grain - 1) / grain;
    // Each chunk adds into its own block of `channels` doubles, so tasks share no sum and need no
    // lock.
    std::vector<double> partial(chunks * channels, 0.0);
    ComputePool::shared().parallelFor(rows, grain, [&](std::size_t begin, std::size_t end) {
        // Relies on each chunk beginning at a multiple of the grain; begin / grain is then its
        // index.
        double* sums = partial.data() + (begin / grain) * channels;
        for (std::size_t row = begin; row < end; ++row) rowSum(row, sums);
    });
    std::vector<double> total(channels, 0.0);
    // Added in chunk order, not in the order tasks finish, so rounding doesn't vary with thread
    // timing.
    for (std::size_t chunk = 0; chunk < chunks; ++chunk)
        for (std::size_t c = 0; c < channels; ++c) total[c] += partial[chunk * channels + c];
    return total;
}

// roundToHalf by the conversion instructions; roundToHalf keeps a NaN as it is.
[[BC_AVX512F, gnu::always_inline]] inline __m512 rounded(__m512 v) {
    const __m512 r = _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    // A trip through float16 would shorten a NaN's payload. Only a NaN is unordered with itself,
    // so the mask picks those lanes and puts the original bits back.
    return _mm512_mask_mov_ps(r, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), v);
}

// 16 channels at a time, the compiler's operations for the portable loop:
// (x - mean)·scale, then one fused multiply-add with weight and bias.
[[BC_AVX512F]]
void normaliseRowsAvx512(const float* in, float* out, std::size_t positions, std::size_t channels, const float* mean,
                         const float* scale, const float* weight, const float* bias, float slope, bool half) {
    // `channels` must be a multiple of 16: there is no tail loop, and a partial last step would
    // read and write beyond the row.
    const __m512 zero = _mm512_setzero_ps(), slopes = _mm512_set1_ps(slope);
    for (std::size_t p = 0; p < positions; ++p)
        for (std::size_t c = 0; c < channels; c += 16) {
            const std::size_t i = p * channels + c;
            const __m512 centred = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(in + i), _mm512_loadu_ps(mean + c)),
                                                 _mm512_loadu_ps(scale + c));
            const __m512 v = _mm512_fmadd_ps(centred, _mm512_loadu_ps(weight + c), _mm512_loadu_ps(bias + c));
            __m512 result;
            if (half) {
                // Rounds before the sign test and again after the slope, as the portable loop
                // does. Lanes that skip the slope are rounded twice, which changes nothing, and a
                // NaN fails the test and stays NaN.
                const __m512 h = rounded(v);
                result = rounded(_mm512_mask_mul_ps(h, _mm512_cmp_ps_mask(h, zero, _CMP_LT_OQ), h, slopes));
            } else {
                // max and min by comparison: a NaN gives 0 on both sides, as in the portable loop.
                const __m512 positive = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ), v);
                const __m512 negative = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, zero, _CMP_LT_OQ), v);
                // At most one side is non-zero: v = -2 with slope 0.25 gives 0 + 0.25 · -2 = -0.5.
                result = _mm512_fmadd_ps(slopes, negative, positive);
            }
            _mm512_storeu_ps(out + i, result);
        }
}

// Each channel's sum in position order, 8 channels at a time in double, the
// same operations as the portable loops. (A difference of floats squared is
// exact in double, so whether the compiler fuses the square into the sum
// changes no bit.)
[[BC_AVX512F]]
void addRowSumsAvx512(const float* row, std::size_t positions, std::size_t channels, double* s) {
    // Channels form the outer loop so that a sum stays in one register down all positions.
    // Requires a multiple of 8 channels.
    for (std::size_t c = 0; c < channels; c += 8) {
        __m512d sum = _mm512_loadu_pd(s + c);
        for (std::size_t p = 0; p < positions; ++p) sum = _mm512_add_pd(sum, _mm512_cvtps_pd(_mm256_loadu_ps(row + p * channels + c)));
        _mm512_storeu_pd(s + c, sum);
    }
}

[[BC_AVX512F]]
void addRowSquaresAvx512(const float* row, std::size_t positions, std::size_t channels, const float* mean, double* s) {
    for (std::size_t c = 0; c < channels; c += 8) {
        __m512d sum = _mm512_loadu_pd(s + c);
        const __m256 centre = _mm256_loadu_ps(mean + c);
        for (std::size_t p = 0; p < positions; ++p) {
            // Subtracts in float and widens afterwards, matching the portable loop; widening first
            // would give other bits.
            const __m512d d = _mm512_cvtps_pd(_mm256_sub_ps(_mm256_loadu_ps(row + p * channels + c), centre));
            sum = _mm512_add_pd(sum, _mm512_mul_pd(d, d));
        }
        _mm512_storeu_pd(s + c, sum);
    }
}

}  // namespace

// Adds to what `s` already holds, which lets channelSums call it row after row; the caller zeroes
// it.
void addRowSumsPortable(const float* row, std::size_t positions, std::size_t channels, double* s) {
    for (std::size_t p = 0; p < positions; ++p)
        for (std::size_t c = 0; c < channels; ++c) s[c] += row[p * channels + c];
}

void addRowSquaresPortable(const float* row, std::size_t positions, std::size_t channels, const float* mean,
                           double* s) {
    for (std::size_t p = 0; p < positions; ++p)
        for (std::size_t c = 0; c < channels; ++c) {
            // The cast surrounds the whole difference, so the subtraction is rounded to float
            // before the square is taken in double.
            const double d = double(row[p * channels + c] - mean[c]);
            s[c] += d * d;
        }
}

// The processor test runs once and is kept. Counts that aren't a multiple of 8 go to the portable
// loop, as the wide one has no tail.
void addRowSums(const float* row, std::size_t positions, std::size_t channels, double* s) {
    static const bool wide = kernelsAvx512Available();
    (wide && channels % 8 == 0 ? addRowSumsAvx512 : addRowSumsPortable)(row, positions, channels, s);
}

void addRowSquares(const float* row, std::size_t positions, std::size_t channels, const float* mean, double* s) {
    static const bool wide = kernelsAvx512Available();
    (wide && channels % 8 == 0 ? addRowSquaresAvx512 : addRowSquaresPortable)(row, positions, channels, mean, s);
}

namespace {

[[gnu::always_inline]] inline void normaliseRowsPortableBody(const float* in, float* out, std::size_t positions,
    std::size_t channels, const float* mean, const float* scale, const float* weight, const float* bias, float slope,
    bool half) {
    for (std::size_t p = 0; p < positions; ++p)
        for (std::size_t c = 0; c < channels; ++c) {
            const std::size_t i = p * channels + c;
            float v = (in[i] - mean[c]) * scale[c] * weight[c] + bias[c];
            if (half) {
                // The sign is tested on the rounded value: -1e-9 becomes -0, which isn't below
                // zero, so the slope is skipped.
                v = roundToHalf(v);
                out[i] = roundToHalf(v < 0.0f ? v * slope : v);
            } else {
                // A NaN fails both comparisons and comes out as 0, unlike in the half branch,
                // where it survives.
                out[i] = (v > 0.0f ? v : 0.0f) + slope * (v < 0.0f ? v : 0.0f);
            }
        }
}

}  // namespace

void normaliseRowsPortable(const float* in, float* out, std::size_t positions, std::size_t channels, const float* mean,
                           const float* scale, const float* weight, const float* bias, float slope, bool half) {
    static const auto run = mlxrt::chooseClone<normaliseRowsPortableBody>();
    run(in, out, positions, channels, mean, scale, weight, bias, slope, half);
}

void normaliseRows(const float* in, float* out, std::size_t positions, std::size_t channels, const float* mean,
                   const float* scale, const float* weight, const float* bias, float slope, bool half) {
    // Needs a multiple of 16, where the sums need 8: with 24 channels the sums can run wide while
    // this step runs portable.
    static const bool wide = kernelsAvx512Available();
    (wide && channels % 16 == 0 ? normaliseRowsAvx512 : normaliseRowsPortable)(in, out, positions, channels, mean, scale,
                                                                                weight, bias, slope, half);
}

// Expects `y` as batch, height, width, channels in float32, with one weight and one bias per
// channel. The result keeps the shape of `y`.
mx::array instanceNormPrelu(const mx::array& y, const mx::array& weight, const mx::array& bias, const mx::array& slope,
                            bool half, bool halfStorage) {
    // Float16 storage applies only together with half rounding; half alone yields float32 values
    // rounded to float16.
    const bool narrow = half && halfStorage;
    return mlxrt::hostKernelOf(
        half ? "bc_reuse_instance_norm_prelu_half" : "bc_reuse_instance_norm_prelu", y.shape(),
        narrow ? mx::float16 : mx::float32, {y, weight, bias, slope},
        [half, narrow](const std::vector<mx::array>& in, mx::array& out) {
            const int batch = in[0].shape(0), height = in[0].shape(1);
            const std::size_t width = std::size_t(in[0].shape(2)), channels = std::size_t(in[0].shape(3));
            const std::size_t rowSize = width * channels, count = std::size_t(height) * width;
            const float* x = in[0].data<float>();
            const float* weight = in[1].data<float>();
            const float* bias = in[2].data<float>();
            // Only the first slope is used, for all channels, and it is rounded in half mode like
            // the values it multiplies.
            const float slope = half ? roundToHalf(in[3].data<float>()[0]) : in[3].data<float>()[0];
            // Each batch item gets its own statistics, so its result doesn't depend on the others.
            for (int b = 0; b < batch; ++b) {
                const float* xb = x + std::size_t(b) * std::size_t(height) * rowSize;
                const std::vector<double> sums = channelSums(std::size_t(height), channels, rowSize,
    [&](std::size_t row, double* s) {
                    addRowSums(xb + row * rowSize, width, channels, s);
                });
                std::vector<float> mean(channels), scale(channels);
                for (std::size_t c = 0; c < channels; ++c) mean[c] = float(sums[c] / double(count));
                const std::vector<double> squares = channelSums(std::size_t(height), channels, rowSize,
    [&](std::size_t row, double* s) {
                    addRowSquares(xb + row * rowSize, width, channels, mean.data(), s);
                });
                // Divides by the full count, not count - 1. The 1e-5 keeps a constant channel
                // finite: variance 0 gives a scale of about 316, and variance 4 gives about 0.5.
                for (std::size_t c = 0; c < channels; ++c) scale[c] = 1.0f / std::sqrt(float(squares[c] / double(count)) + 1e-5f);
                const std::size_t first = std::size_t(b) * std::size_t(height) * rowSize;
                // Tasks write separate row ranges of the output and only read mean and scale, so
                // no lock is needed.
                ComputePool::shared().parallelFor(std::size_t(height), ComputePool::grainFor(std::size_t(height), 1),
                                                  [&](std::size_t begin, std::size_t end) {
                                                      // This `count` is in values and hides the outer one,
                                                      // which is in positions: 2 rows of 65 positions and
                                                      // 64 channels make 8,320.
                                                      const std::size_t at = first + begin * rowSize, count = (end - begin) * rowSize;
                                                      if (!narrow) {
                                                          normaliseRows(xb + begin * rowSize, out.data<float>() + at, (end - begin) * width,
                                                                       channels, mean.data(), scale.data(), weight, bias, slope, half);
                                                          return;
                                                      }
                                                      // Kept per thread so that its memory is reused
                                                      // between chunks and calls; old contents don't
                                                      // matter, as normaliseRows fills all `count` values.
                                                      thread_local std::vector<float> values;
                                                      values.resize(count);
                                                      normaliseRows(xb + begin * rowSize, values.data(), (end - begin) * width, channels,
                                                                   mean.data(), scale.data(), weight, bias, slope, half);
                                                      // The values were already rounded to half precision,
                                                      // so narrowing them has nothing left to round.
                                                      mlxrt::floatsToHalves(values.data(),
                                                                reinterpret_cast<std::uint16_t*>(out.data<mx::float16_t>()) + at, count);
                                                  });
            }
        });
}

}  // namespace bc::reuse
