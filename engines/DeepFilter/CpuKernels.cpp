/*
 * Runs a few channel-wise network layers on channels-last float buffers, and tanh in place. Each
 * graph-level function checks shapes, works out the output shape and gives hostKernel() a lambda;
 * the lambda splits the leading axes over the compute pool through overFrames(), and each piece
 * calls the matching row kernel with pointers moved to its start. The pieces write separate parts
 * of the output, so they need no locking. The row kernels check nothing and trust the sizes they
 * are given.
 */
#include "engines/DeepFilter/CpuKernels.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engines/DeepFilter/HotKernels.h"
#include "engines/DeepFilter/Lanes.h"
#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/KernelClones.h"
#include "platform/concurrency/ComputePool.h"

namespace bc::dfn {

namespace mx = mlx::core;
using mlxrt::hostKernel;

void depthwiseFrequencyRows(const float* x, const float* w, float* out, int frames, int bins, int outBins, int channels,
                            int taps, int stride) {
    hotKernels().depthwiseRows(x, w, out, frames, bins, outBins, channels, taps, stride);
}

namespace {

// Each input bin f writes output bins 2f and 2f + 1. With one channel, x = [1, 2], w0 = 3, w1 = 5
// and w2 = 7, the result is [5, 7 + 2 * 3, 10, 14] = [5, 13, 10, 14]. `out` must not overlap `x`,
// as output bin 1 is written before input bin 1 is read. Forced inlining lets the body be compiled
// for the instruction set of the function that takes it in.
[[gnu::always_inline]] inline void upsampleRows(const float* x, const float* w0, const float* w1, const float* w2,
                                                float* out, int frames, int bins, int channels) {
    for (int t = 0; t < frames; ++t) {
        // Widening the first factor makes the whole product size_t, so long inputs do not overflow
        // int.
        const float* row = x + static_cast<std::size_t>(t) * bins * channels;
        float* target = out + static_cast<std::size_t>(t) * 2 * bins * channels;
        for (int f = 0; f < bins; ++f) {
            const float* in = row + static_cast<std::size_t>(f) * channels;
            float* even = target + static_cast<std::size_t>(2 * f) * channels;
            float* odd = even + channels;
            for (int c = 0; c < channels; ++c) {
                even[c] = in[c] * w1[c];
                odd[c] = in[c] * w2[c];
            }
            // The last bin has no right neighbour, so its odd output keeps only the w2 term. The
            // sum adds to what the loop above stored, so it has to come second.
            if (f + 1 < bins) {
                const float* next = in + channels;
                for (int c = 0; c < channels; ++c) odd[c] += next[c] * w0[c];
            }
        }
    }
}

// The rectifier covers only the scaled and shifted term, not the sum. For e = 2, scale = 3 and x =
// 1, a shift of -4 gives max(2, 0) + 1 = 3, and a shift of -10 gives max(-4, 0) + 1 = 1.
[[gnu::always_inline]] inline void affineRows(const float* e, const float* scale, const float* shift, const float* x,
                                              float* out, std::size_t positions, int channels) {
    for (std::size_t p = 0; p < positions; ++p) {
        const float* ep = e + p * channels;
        const float* xp = x + p * channels;
        float* op = out + p * channels;
        for (int c = 0; c < channels; ++c) op[c] = std::max(ep[c] * scale[c] + shift[c], 0.0f) + xp[c];
    }
}

}  // namespace

void upsampleFrequencyRows(const float* x, const float* w0, const float* w1, const float* w2, float* out, int frames,
                           int bins, int channels) {
    // Chosen once, on the first call; initialising a function-local static is thread-safe, which
    // matters because pool threads may arrive here together.
    static const auto run = mlxrt::chooseClone<upsampleRows>();
    run(x, w0, w1, w2, out, frames, bins, channels);
}

void affineRectifiedSumRows(const float* e, const float* scale, const float* shift, const float* x, float* out,
                            std::size_t positions, int channels) {
    static const auto run = mlxrt::chooseClone<affineRows>();
    run(e, scale, shift, x, out, positions, channels);
}

__attribute__((target_clones("avx2", "default")))
void tanhInPlace(float* x, std::size_t n) {
    std::size_t i = 0;
    // Handles whole vectors only. With 8 lanes and n = 19, say, it stops at i = 16 and leaves 3
    // values for the tail.
    for (; i + lanes::count <= n; i += lanes::count) lanes::store(x + i, lanes::tanh(lanes::load(x + i)));
    if (i < n) {
        // The rest goes through a zero-filled vector, so nothing past x + n is read or written,
        // and these values get the same tanh as the others. Only n - i results are copied back.
        float tail[lanes::count] = {};
        std::memcpy(tail, x + i, sizeof(float) * (n - i));
        lanes::store(tail, lanes::tanh(lanes::load(tail)));
        std::memcpy(x + i, tail, sizeof(float) * (n - i));
    }
}

namespace {

// Runs `kernel(begin, end)` over frames [0, frames) in pieces on the compute
// pool: every output frame depends on its own input frame only.
template <class Kernel>
void overFrames(std::size_t frames, Kernel&& kernel) {
    constexpr std::size_t kMinimumFrames = 64;
    ComputePool::shared().parallelFor(frames, ComputePool::grainFor(frames, kMinimumFrames), kernel);
}

}  // namespace

mx::array depthwiseFrequencyConv(const mx::array& x, const mx::array& kernel, int stride) {
    // The rank tests come first because shape(3) would be out of range for fewer axes. An odd tap
    // count gives the kernel a centre, so the padding is equal on both sides.
    if (x.ndim() != 4 || kernel.ndim() != 2 || x.shape(3) != kernel.shape(1) || kernel.shape(0) % 2 != 1 || stride < 1)
        throw std::invalid_argument("[depthwiseFrequencyConv] unexpected shapes");
    const int taps = kernel.shape(0), bins = x.shape(2);
    // For odd taps the padding cancels to bins - 1: 481 bins, 3 taps and stride 2 give (481 + 2 -
    // 3) / 2 + 1 = 241, and stride 1 keeps the bin count.
    const int outBins = (bins + 2 * (taps / 2) - taps) / stride + 1;
    return hostKernel("DepthwiseFrequencyConv", {x.shape(0), x.shape(1), outBins, x.shape(3)}, {x, kernel},
                      [stride](const std::vector<mx::array>& in, mx::array& out) {
                          // Sizes are read again from the arrays handed in, so the lambda captures
                          // nothing but the stride, by value.
                          const std::size_t bins = in[0].shape(2), outBins = out.shape(2), channels = in[0].shape(3);
                          // The first two axes are treated as one run of frames, so [2, 100, F, C]
                          // is 200 frames. The offsets below rely on row-major, gap-free buffers.
                          overFrames(in[0].shape(0) * in[0].shape(1), [&](std::size_t begin, std::size_t end) {
                              depthwiseFrequencyRows(in[0].data<float>() + begin * bins * channels, in[1].data<float>(),
                                              out.data<float>() + begin * outBins * channels,
                                              static_cast<int>(end - begin), static_cast<int>(bins),
                                              static_cast<int>(outBins), static_cast<int>(channels), in[1].shape(0),
                                              stride);
                          });
                      });
}

mx::array upsampleFrequency(const mx::array& x, const mx::array& w0, const mx::array& w1, const mx::array& w2) {
    // No axis has length -1, so an x of another rank fails the weight check below, before its axes
    // are read.
    const int channels = x.ndim() == 4 ? x.shape(3) : -1;
    for (const mx::array* w : {&w0, &w1, &w2})
        if (w->ndim() != 1 || w->shape(0) != channels) throw std::invalid_argument("[upsampleFrequency] unexpected shapes");
    return hostKernel("UpsampleFrequency", {x.shape(0), x.shape(1), 2 * x.shape(2), channels}, {x, w0, w1, w2},
                      [](const std::vector<mx::array>& in, mx::array& out) {
                          const std::size_t bins = in[0].shape(2), channels = in[0].shape(3);
                          // The output pointer advances twice as far per frame as the input
                          // pointer, since each frame has 2 * bins output bins.
                          overFrames(in[0].shape(0) * in[0].shape(1), [&](std::size_t begin, std::size_t end) {
                              upsampleFrequencyRows(in[0].data<float>() + begin * bins * channels, in[1].data<float>(),
                                             in[2].data<float>(), in[3].data<float>(),
                                             out.data<float>() + begin * 2 * bins * channels,
                                             static_cast<int>(end - begin), static_cast<int>(bins),
                                             static_cast<int>(channels));
                          });
                      });
}

mx::array affineRectifiedSum(const mx::array& e, const mx::array& scale, const mx::array& shift, const mx::array& x) {
    const int channels = e.ndim() == 4 ? e.shape(3) : -1;
    // Comparing shift with scale completes the check: both are then one-dimensional with one value
    // per channel.
    if (e.shape() != x.shape() || scale.ndim() != 1 || scale.shape(0) != channels || shift.shape() != scale.shape())
        throw std::invalid_argument("[affineRectifiedSum] unexpected shapes");
    return hostKernel("AffineRectifiedSum", e.shape(), {e, scale, shift, x},
                      [](const std::vector<mx::array>& in, mx::array& out) {
                          const std::size_t channels = out.shape(3);
                          // Splits by position, meaning one bin of one frame, because no bin
                          // depends on another here. 100 frames of 241 bins are 24100 units, and
                          // the minimum in overFrames() counts these rather than frames.
                          overFrames(out.size() / channels, [&](std::size_t begin, std::size_t end) {
                              affineRectifiedSumRows(in[0].data<float>() + begin * channels, in[1].data<float>(),
                                           in[2].data<float>(), in[3].data<float>() + begin * channels,
                                           out.data<float>() + begin * channels, end - begin,
                                           static_cast<int>(channels));
                          });
                      });
}

}  // namespace bc::dfn
