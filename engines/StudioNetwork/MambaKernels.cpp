/*
 * Computes the convolution, the state-space scan and the closing layer norm of the two-direction
 * layer, as plain loops and as array nodes around them. A node hands a count of units to runUnits,
 * which splits it over threads, and each chunk goes through a dispatcher to the AVX-512 loop or
 * the portable one; foldNormRows has a single form. The convolution's output has the layout the
 * scan expects as u, and foldNormRows later adds the two directions. Scan and foldNorm must be
 * given the same mode, because foldShared stores the scan result at 1/16 and the norm multiplies
 * it back by 16. The only shared mutable state is the optional runner, guarded by a mutex.
 */
#include "engines/StudioNetwork/MambaKernels.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/KernelClones.h"
#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/StudioNetwork/MambaKernelsAvx512.h"
#include "platform/concurrency/ComputePool.h"

namespace bc::reuse {

namespace mx = mlx::core;

namespace {

std::mutex& runnerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read or assigned only while runnerMutex is held. It starts out empty, which selects the compute
// pool.
UnitRunner& unitRunner() {
    static UnitRunner runner;
    return runner;
}

// The exponent is never negative, so a large |x| gives 1/inf = 0 and not inf/inf. For x = -2, y =
// 1/(1 + 7.389) = 0.119 is the result; for x = 2 it is the complement, 0.881. A NaN fails the
// comparison and stays NaN through the subtraction.
[[gnu::always_inline]] inline float stableSigmoid(float x) {
    const float y = 1.0f / (1.0f + kernelExp(std::fabs(x)));
    return x < 0 ? y : 1.0f - y;
}

const char* kernelName(const char* time, const char* freq, const char* timeWide, const char* freqWide,
                       const SequenceGeometry& geometry, ReuseMode mode) {
    if (mode == ReuseMode::foldShared) return geometry.time ? time : freq;
    return geometry.time ? timeWide : freqWide;
}

}  // namespace

// An empty runner restores the compute pool. Calls to runUnits that have already taken their copy
// carry on with the old one.
void setUnitRunner(UnitRunner runner) {
    std::lock_guard lock(runnerMutex());
    unitRunner() = std::move(runner);
}

void runUnits(std::int64_t units, const std::function<void(std::int64_t, std::int64_t)>& body, std::int64_t grain) {
    UnitRunner runner;
    {
        // The runner is copied under the lock but called outside it, so concurrent kernels do not
        // wait for each other and a runner may itself call runUnits without deadlock.
        std::lock_guard lock(runnerMutex());
        runner = unitRunner();
    }
    // A runner is not told the grain. It has to cover [0, units) completely, since nothing else
    // fills the outputs of a skipped unit.
    if (runner) {
        runner(units, body);
        return;
    }
    // Units are independent and write their own outputs: any split gives the same bits.
    const std::size_t chunk = grain > 0 ? std::size_t(grain) : ComputePool::grainFor(std::size_t(units), 4);
    ComputePool::shared().parallelFor(std::size_t(units), chunk,
                                      [&](std::size_t begin, std::size_t end) { body(std::int64_t(begin), std::int64_t(end)); });
}

namespace {

[[gnu::always_inline]] inline void mambaConvUnitsPortableBody(const float* xz, const float* weight, const float* bias,
    float* out, const SequenceGeometry& g, std::int64_t first, std::int64_t end) {
    const std::int64_t sequences = g.sequences(), positions = g.positions();
    const int length = g.length();
    alignas(64) float w[4][kInner], b[kInner], previous[3][kInner], value[kInner];
    for (std::int64_t unit = first; unit < end; ++unit) {
        // Units count all forward sequences first, then all backward ones: with 6 sequences, unit
        // 8 is direction 1, sequence 2.
        const int direction = int(unit / sequences);
        const std::int64_t sequence = unit % sequences;
        for (int d = 0; d < kInner; ++d) {
            const int pd = direction * kInner + d;
            // Transposed from four taps per channel to one row of channels per tap, so that the
            // loop over d reads contiguous memory.
            for (int k = 0; k < 4; ++k) w[k][d] = weight[pd * 4 + k];
            b[d] = bias[pd];
            // Each unit starts from an empty history, so its first output is the bias plus the
            // last tap times the current input, whatever unit ran before it.
            previous[0][d] = previous[1][d] = previous[2][d] = 0;
        }
        for (int i = 0; i < length; ++i) {
            const int step = direction == 0 ? i : length - 1 - i;
            const std::int64_t pos = g.position(sequence, step);
            const float* current = xz + pos * 1024 + direction * 512;
            // Results are stored at the position they belong to, not in order of travel, so both
            // directions line up at the same pos.
            float* target = out + (std::int64_t(direction) * positions + pos) * kInner;
            for (int d = 0; d < kInner; ++d) {
                // previous[0] is the oldest input, three steps back. The order of the terms
                // decides the rounding, and the AVX-512 loop has to give the same bits, so reorder
                // neither alone.
                value[d] = b[d] + w[0][d] * previous[0][d] + w[1][d] * previous[1][d] + w[2][d] * previous[2][d] +
                           w[3][d] * current[d];
                // The shift follows the sum and moves the oldest first; in another order an input
                // would be overwritten before it was passed on.
                previous[0][d] = previous[1][d];
                previous[1][d] = previous[2][d];
                previous[2][d] = current[d];
            }
            for (int d = 0; d < kInner; ++d) {
                // Three roundings to half: the convolution, the sigmoid and their product.
                // Dropping one changes the output bits.
                const float h = roundToHalf(value[d]);
                target[d] = roundToHalf(h * roundToHalf(stableSigmoid(h)));
            }
        }
    }
}

}  // namespace

void mambaConvUnitsPortable(const float* xz, const float* weight, const float* bias, float* out,
                            const SequenceGeometry& g, std::int64_t first, std::int64_t end) {
    // Chosen on the first call and kept for the life of the process; initialisation of a local
    // static is thread-safe.
    static const auto run = mlxrt::chooseClone<mambaConvUnitsPortableBody>();
    run(xz, weight, bias, out, g, first, end);
}

namespace {

[[gnu::always_inline]] inline void mambaScanUnitsPortableBody(const float* xz, const float* aLog,
    const float* projected, const float* dtWeight, const float* dtBias, const float* u, const float* skip, float* out,
    const SequenceGeometry& g, ReuseMode mode, std::int64_t first, std::int64_t end) {
    const std::int64_t sequences = g.sequences(), positions = g.positions();
    const int length = g.length();
    const bool fold = mode == ReuseMode::foldShared;
    alignas(64) float decay[kStates][kInner], state[kStates][kInner], dtw[4][kInner], bias[kInner], dParam[kInner];
    alignas(64) float delta[kInner], input[kInner], injection[kInner], y[kInner];
    for (std::int64_t unit = first; unit < end; ++unit) {
        const int direction = int(unit / sequences);
        const std::int64_t sequence = unit % sequences;
        for (int d = 0; d < kInner; ++d) {
            const int pd = direction * kInner + d;
            for (int n = 0; n < kStates; ++n) {
                // The rate is zero or negative, and delta comes from a softplus, so the factor
                // e^(delta·decay) does not exceed 1 and the state fades instead of growing.
                decay[n][d] = -kernelExp(aLog[pd * kStates + n]);
                state[n][d] = 0;
            }
            for (int k = 0; k < 4; ++k) dtw[k][d] = dtWeight[pd * 4 + k];
            bias[d] = dtBias[pd];
            dParam[d] = skip[pd];
        }
        for (int i = 0; i < length; ++i) {
            const int step = direction == 0 ? i : length - 1 - i;
            const std::int64_t pos = g.position(sequence, step);
            // The per-direction tensors put the direction first, while xz keeps both directions in
            // one row per position. With 100 positions, backward position 7 is packed row 107 but
            // still row 7 of xz.
            const std::int64_t packed = std::int64_t(direction) * positions + pos;
            // A row of 36 holds 4 values for delta, then 16 input weights from p[4] and 16 output
            // weights from p[20], one of each per state.
            const float* p = projected + packed * 36;
            const float* uRow = u + packed * kInner;
            const float* gate = xz + pos * 1024 + direction * 512 + 256;
            for (int d = 0; d < kInner; ++d) {
                const float projection = p[0] * dtw[0][d] + p[1] * dtw[1][d] + p[2] * dtw[2][d] + p[3] * dtw[3][d];
                // Only the projection is rounded to half; the bias is added afterwards in float.
                delta[d] = kernelSoftplus(roundToHalf(projection) + bias[d]);
                input[d] = uRow[d];
                injection[d] = delta[d] * input[d];
                y[d] = 0;
            }
            for (int n = 0; n < kStates; ++n) {
                const float bn = p[4 + n], cn = p[20 + n];
                for (int d = 0; d < kInner; ++d) {
                    // With aLog = 0 the decay is -1, so delta = 0.5 gives a = 0.607; a state of 2
                    // and an injected 0.1 then become 1.313.
                    const float a = kernelExp(delta[d] * decay[n][d]);
                    state[n][d] = a * state[n][d] + injection[d] * bn;
                    // Reads the state just updated, so the current input already counts in this
                    // step's output. The sum runs over n in ascending order, which the AVX-512
                    // form keeps as well.
                    y[d] += state[n][d] * cn;
                }
            }
            float* target = out + packed * kInner;
            for (int d = 0; d < kInner; ++d) {
                const float value = (y[d] + input[d] * dParam[d]) * kernelSilu(gate[d]);
                // The scaling comes before the rounding because a half ends at 65504: 96000 would
                // become infinite, while 96000/16 = 6000 is held exactly. wideScan keeps the float
                // unrounded.
                target[d] = fold ? roundToHalf(value * 0.0625f) : value;
            }
        }
    }
}

}  // namespace

void mambaScanUnitsPortable(const float* xz, const float* aLog, const float* projected, const float* dtWeight,
                            const float* dtBias, const float* u, const float* skip, float* out,
                            const SequenceGeometry& g, ReuseMode mode, std::int64_t first, std::int64_t end) {
    static const auto run = mlxrt::chooseClone<mambaScanUnitsPortableBody>();
    run(xz, aLog, projected, dtWeight, dtBias, u, skip, out, g, mode, first, end);
}

void mambaConvUnits(const float* xz, const float* weight, const float* bias, float* out, const SequenceGeometry& g,
                    std::int64_t first, std::int64_t end) {
    // Asked once per process, so a later change in what the check returns has no effect here.
    static const bool wide = kernelsAvx512Available();
    (wide ? mambaConvUnitsAvx512 : mambaConvUnitsPortable)(xz, weight, bias, out, g, first, end);
}

void mambaScanUnits(const float* xz, const float* aLog, const float* projected, const float* dtWeight,
                    const float* dtBias, const float* u, const float* skip, float* out, const SequenceGeometry& g,
                    ReuseMode mode, std::int64_t first, std::int64_t end) {
    static const bool wide = kernelsAvx512Available();
    (wide ? mambaScanUnitsAvx512 : mambaScanUnitsPortable)(xz, aLog, projected, dtWeight, dtBias, u, skip, out, g, mode,
                                                           first, end);
}

// `rows` is the total row count even when only a chunk is processed, because it locates the
// backward half of y. With rows = 10, row 3 and c = 5, the forward value is y[197] and the
// backward one y[837]. Mean and variance stay within one row, so chunking cannot alter them.
void foldNormRows(const float* y, const float* r, const float* x, const float* bias, const float* scale,
                  const float* offset, float* out, std::int64_t rows, float factor, std::int64_t first,
                  std::int64_t end) {
    float value[kModel];
    for (std::int64_t row = first; row < end; ++row) {
        float mean = 0;
        for (int c = 0; c < kModel; ++c) {
            const std::int64_t index = row * kModel + c;
            value[c] = ((y[index] + y[rows * kModel + index]) * factor + r[index]) * 4.0f + bias[c];
            mean += value[c];
        }
        mean /= float(kModel);
        float variance = 0;
        for (int c = 0; c < kModel; ++c) {
            value[c] -= mean;
            variance += value[c] * value[c];
        }
        variance /= float(kModel);
        // The epsilon keeps a row without variation finite: the inverse is then about 316 and
        // multiplies deviations of zero, leaving offset plus x.
        const float inverse = 1.0f / std::sqrt(variance + 1e-5f);
        for (int c = 0; c < kModel; ++c)
            out[row * kModel + c] = scale[c] * (value[c] * inverse) + offset[c] + x[row * kModel + c];
    }
}

// The mode affects only the node's name here; the loop computes the same in both modes.
mx::array mambaConv(const mx::array& xz, const mx::array& weight, const mx::array& bias, const SequenceGeometry& g,
                    ReuseMode mode) {
    const int positions = int(g.positions());
    const char* name = kernelName("bc_reuse_conv_time_foldShared", "bc_reuse_conv_freq_foldShared",
                                  "bc_reuse_conv_time_wideScan", "bc_reuse_conv_freq_wideScan", g, mode);
    // The geometry is captured by value, so the body does not depend on this call's stack if
    // evaluation is deferred.
    return mlxrt::hostKernel(name, {2, positions, kInner}, {xz, weight, bias},
                             [g](const std::vector<mx::array>& in, mx::array& out) {
                                 const float* x = in[0].data<float>();
                                 const float* w = in[1].data<float>();
                                 const float* b = in[2].data<float>();
                                 float* o = out.data<float>();
                                 // Twice the sequences, one set per direction: a 1 x 100 x 60
                                 // input along time gives 120 units of 100 steps.
                                 runUnits(2 * g.sequences(), [&](std::int64_t first, std::int64_t end) {
                                     mambaConvUnits(x, w, b, o, g, first, end);
                                 });
                             });
}

mx::array mambaScan(const mx::array& xz, const mx::array& aLog, const mx::array& projected, const mx::array& dtWeight,
                    const mx::array& dtBias, const mx::array& u, const mx::array& skip, const SequenceGeometry& g,
                    ReuseMode mode) {
    const int positions = int(g.positions());
    const char* name = kernelName("bc_reuse_scan_time_foldShared_y16", "bc_reuse_scan_freq_foldShared_y16",
                                  "bc_reuse_scan_time_wideScan_y1", "bc_reuse_scan_freq_wideScan_y1", g, mode);
    return mlxrt::hostKernel(name, {2, positions, kInner}, {xz, aLog, projected, dtWeight, dtBias, u, skip},
                             [g, mode](const std::vector<mx::array>& in, mx::array& out) {
                                 float* o = out.data<float>();
                                 runUnits(2 * g.sequences(), [&](std::int64_t first, std::int64_t end) {
                                     mambaScanUnits(in[0].data<float>(), in[1].data<float>(), in[2].data<float>(),
                                                    in[3].data<float>(), in[4].data<float>(), in[5].data<float>(),
                                                    in[6].data<float>(), o, g, mode, first, end);
                                 });
                             });
}

mx::array foldNorm(const mx::array& y, const mx::array& r, const mx::array& x, const mx::array& bias,
                   const mx::array& scale, const mx::array& offset, ReuseMode mode) {
    // Undoes the 1/16 that the scan applied in foldShared.
    const float factor = mode == ReuseMode::foldShared ? 16.0f : 1.0f;
    const char* name = mode == ReuseMode::foldShared ? "bc_reuse_fold_norm64_foldShared_y16" : "bc_reuse_fold_norm64_wideScan_y1";
    return mlxrt::hostKernel(name, x.shape(), {y, r, x, bias, scale, offset},
                             [factor](const std::vector<mx::array>& in, mx::array& out) {
                                 // Taken from x, so y must hold exactly twice this many rows.
                                 const std::int64_t rows = std::int64_t(in[2].size()) / kModel;
                                 float* o = out.data<float>();
                                 runUnits(rows, [&](std::int64_t first, std::int64_t end) {
                                     foldNormRows(in[0].data<float>(), in[1].data<float>(), in[2].data<float>(),
                                                  in[3].data<float>(), in[4].data<float>(), in[5].data<float>(), o, rows,
                                                  factor, first, end);
                                 });
                             });
}

}  // namespace bc::reuse
