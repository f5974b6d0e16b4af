#pragma once
// The convolution blocks' instance norm (over time and frequency, per batch
// and channel, eps 1e-5) with its PReLU of one slope, as one node over the
// compute pool. Sums run in double over fixed chunks of rows added in order,
// so the result is the same for any number of threads. With `half` the
// norm's output is rounded to half precision, then the PReLU uses the rounded
// slope and rounds its result, as the network does; `halfStorage` then
// keeps those (exactly representable) values as float16, in half the memory.

#include <mlx/array.h>

namespace bc::reuse {

// y [B, H, W, C]; weight, bias [C]; slope [1].
mlx::core::array instanceNormPrelu(const mlx::core::array& y, const mlx::core::array& weight, const mlx::core::array& bias,
                                   const mlx::core::array& slope, bool half, bool halfStorage = false);

}  // namespace bc::reuse
