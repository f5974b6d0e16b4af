#pragma once
// Two-dimensional convolutions (channels last) as tap products over the
// compute pool: each tile of output rows runs one single-threaded BLAS
// product per kernel tap and input part, accumulating in place, so nothing
// is unfolded into columns. Zero padding is read, never materialised.
// Output rows are independent and their taps run in a fixed order: the
// result is the same for any number of threads.

#include <functional>
#include <optional>
#include <vector>

#include <mlx/array.h>

namespace bc::mlxrt {

struct ConvolutionGeometry {
    int strideH = 1, strideW = 1;
    int dilationH = 1, dilationW = 1;
    int padH = 0, padW = 0;  // zeros on both sides
};

// Called on each finished output row [positions, channels] (on pool threads),
// with the bias when one was given. Without it the bias is simply added.
using ConvolutionFinish = std::function<void(float* row, int positions, int channels, const float* bias)>;

// The convolution of the channel-wise concatenation of `parts` (each
// [B, H, W, C_i], float32 or float16) with w [Cout, kh, kw, sum C_i], plus `bias`
// [Cout]: [B, Ho, Wo, Cout]. The parts are never concatenated.
mlx::core::array pooledConv2d(const std::vector<mlx::core::array>& parts, const mlx::core::array& w,
                              const std::optional<mlx::core::array>& bias, ConvolutionGeometry geometry,
                              ConvolutionFinish finish = {});

}  // namespace bc::mlxrt
