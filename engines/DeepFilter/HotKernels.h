#pragma once
// The fast network's hottest kernels, one form per instruction set, each
// blocked for the vector registers that set has: AVX-512 32 of 16 floats,
// AVX2 16 of 8, the x86-64 baseline (SSE2) 16 of 4. The scalar form states
// plainly what they all compute. Every form sums each output over its terms
// in the same order, so the baseline form equals the scalar one bit for bit
// and the others differ only by the rounding of fused multiply-adds.
//
// The form this processor runs is chosen once, when the program loads (the
// widest it has, or a narrower one BRINDLECOVE_KERNELS names); the other
// forms it can run stay callable, for tests and benchmarks.

#include <cstddef>
#include <string>
#include <vector>

namespace bc::dfn {

enum class KernelForm { scalar, baseline, avx2, avx512 };

struct HotKernels {
    KernelForm form;
    // The width of the recurrent weights' panels (see hiddenPanels()).
    int hiddenPanelWidth;

    // Out[f][0..64) for output positions f in [0, positions) of one frame of
    // a dense-patch convolution: bias (none when null) + the sum over time
    // taps dt, frequency taps df and inputs k of
    // rows[dt][(f * stride + df) * in + k] kernel[(dt * freqKernel + df) * in + k][0..64),
    // rectified (max(., 0)) when asked. rows[dt] is null for a frame before
    // the first; the rows are zero-padded along frequency.
    void (*convolutionRow)(const float* const* rows, int timeKernel, int freqKernel, int in, int stride,
                           const float* kernel, const float* bias, int positions, bool rectified, float* out);

    // Time taps with at most 16 output channels over `rows` rows:
    // out[r][o] = bias[o] + sum over dt and k of x[r + dt * frameStride][k] w[dt][k][o],
    // then max(., 0) + addend[r][o] when rectified. `w` is [taps, in, 16]
    // and `bias` [16], both zero beyond `outputs`; out is [rows, outputs].
    void (*timeTapRows)(const float* x, std::size_t frameStride, const float* w, const float* bias, int timeKernel,
                        int in, int outputs, std::size_t rows, bool rectified, const float* addend, float* out);

    // Depthwise frequency taps for `frames` frames of [bins, channels]
    // (taps odd, padding taps / 2 on both sides, bins outside are zero):
    // out[t][f][c] = sum over k of w[k][c] x[t][f * stride + k - taps / 2][c],
    // out [frames, outBins, channels], w [taps, channels].
    void (*depthwiseRows)(const float* x, const float* w, float* out, int frames, int bins, int outBins, int channels,
                          int taps, int stride);

    // One output channel from `in` inputs over frequency taps:
    // out[t][f] = bias + sum over df and k of x[t][f * stride + df - taps / 2][k] w[df][k]
    // for `frames` frames of [bins, in] (bins outside are zero), w [taps, in];
    // the products are summed in 16 running lanes (k mod 16), then added in
    // lane order.
    void (*frequencyTapRows)(const float* x, const float* w, float bias, int frames, int bins, int in, int taps,
                             int stride, int outF, float* out);

    // The recurrent step's product for `channels` states h [channels, 256]:
    // out[c][n] = bias[n] + sum over k of h[c][k] W[k][n] for n < 768, with
    // W [256, 768] laid out by hiddenPanels() for this form's panel width.
    // Each weight is read once for two channels.
    void (*hiddenProduct)(const float* panels, const float* bias, const float* h, int channels, float* out);
};

// The kernels of this processor, chosen when the program loaded.
const HotKernels& hotKernels();
// Those of `form`; null when this processor cannot run it.
const HotKernels* hotKernelsOf(KernelForm form);
// "AVX-512", "AVX2", "default" (the x86-64 baseline) or "scalar".
const char* formName(KernelForm form);
// The form the other kernels of the network run, compiled as clones for
// AVX-512, AVX2 and the baseline, chosen by the same rule.
KernelForm cloneForm();
// What ran, as `name: value` lines for benchmarks: the form of each hot
// kernel, of the clones, and the BLAS library's kernels.
std::string kernelFormLines();

// The recurrent weights W [256, 768] row-major as hiddenProduct() reads
// them: column panels `width` wide, each [256, width] row-major, one after
// another, so that the product reads each panel as one stream.
constexpr int hiddenRows = 256;
constexpr int hiddenColumns = 768;
std::vector<float> hiddenPanels(const float* weight, int width);

}  // namespace bc::dfn
