#pragma once
// Array-library primitives with CPU kernels of their own for the fast
// network's channel-wise layers: each does in one pass over the feature map
// what the library's own operations would do in several (padding copies,
// strided tap products, separate scale, shift, rectifier and sum passes).

#include <cstddef>

#include <mlx/array.h>

namespace bc::dfn {

// The kernels themselves, on row-major host buffers of `frames` frames of
// [bins, channels] each (channels-last), for callers outside the graph.
void depthwiseFrequencyRows(const float* x, const float* kernel, float* out, int frames, int bins, int outBins,
                            int channels, int taps, int stride);
void upsampleFrequencyRows(const float* x, const float* w0, const float* w1, const float* w2, float* out, int frames,
                           int bins, int channels);
void affineRectifiedSumRows(const float* e, const float* scale, const float* shift, const float* x, float* out,
                            std::size_t positions, int channels);
// x[i] = tanh(x[i]) for n values, within about 1e-7 of the exact value.
void tanhInPlace(float* x, std::size_t n);

// x [1, T, F, C] (float32), kernel [taps, C] (odd taps, padding taps / 2 on
// both sides) -> [1, T, (F + 2 (taps / 2) - taps) / stride + 1, C].
mlx::core::array depthwiseFrequencyConv(const mlx::core::array& x, const mlx::core::array& kernel, int stride);

// Depthwise transposed convolution, kernel 3, stride 2 along frequency:
// x [1, T, F, C] -> [1, T, 2F, C] with out[2f] = x[f] w1 and
// out[2f + 1] = x[f] w2 + x[f + 1] w0 (x[F] = 0); w0, w1, w2 are [C].
mlx::core::array upsampleFrequency(const mlx::core::array& x, const mlx::core::array& w0, const mlx::core::array& w1,
                                   const mlx::core::array& w2);

// max(e * scale + shift, 0) + x for e and x [1, T, F, C], scale and shift [C].
mlx::core::array affineRectifiedSum(const mlx::core::array& e, const mlx::core::array& scale,
                                    const mlx::core::array& shift, const mlx::core::array& x);

}  // namespace bc::dfn
