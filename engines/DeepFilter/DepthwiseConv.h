#pragma once
// Depthwise convolution along frequency as one array-library primitive with
// its own CPU kernel: zero padding, the taps and the frequency stride in a
// single pass, where the library's own operations would copy the padded
// input and multiply strided views tap by tap.

#include <mlx/array.h>

namespace bc::dfn {

// x [1, T, F, C] (float32), kernel [taps, C] (odd taps, padding taps / 2 on
// both sides) -> [1, T, (F + 2 (taps / 2) - taps) / stride + 1, C].
mlx::core::array depthwiseFrequencyConv(const mlx::core::array& x, const mlx::core::array& kernel, int stride);

}  // namespace bc::dfn
