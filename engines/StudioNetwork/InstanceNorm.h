#pragma once
// The convolution blocks' instance norm (over time and frequency, per batch
// and channel, eps 1e-5) with its PReLU of one slope, as one node over the
// compute pool. Sums run in double over fixed chunks of rows added in order,
// so the result is the same for any number of threads. With `half` the
// norm's output is rounded to half precision, then the PReLU uses the rounded
// slope and rounds its result, as the network does; `halfStorage` then
// keeps those (exactly representable) values as float16, in half the memory.

#include <cstddef>

#include <mlx/array.h>

namespace bc::reuse {

// y [B, H, W, C]; weight, bias [C]; slope [1].
mlx::core::array instanceNormPrelu(const mlx::core::array& y, const mlx::core::array& weight, const mlx::core::array& bias,
                                   const mlx::core::array& slope, bool half, bool halfStorage = false);

// The normalisation and PReLU of `positions` rows of `channels` values, given
// each channel's mean and 1/deviation: what instanceNormPrelu runs on each
// block of rows. normaliseRowsPortable is the same for any x86-64 processor;
// on processors with AVX-512 normaliseRows runs its own loops, same bits.
void normaliseRows(const float* in, float* out, std::size_t positions, std::size_t channels, const float* mean,
                   const float* scale, const float* weight, const float* bias, float slope, bool half);
void normaliseRowsPortable(const float* in, float* out, std::size_t positions, std::size_t channels, const float* mean,
                           const float* scale, const float* weight, const float* bias, float slope, bool half);

// The norm's statistics of one row of `positions` x `channels` values, added
// to s [channels] in double, each channel in position order: the values, or
// the squares of their differences from the mean (the difference in float).
// The portable forms are the reference the AVX-512 loops match bit for bit.
void addRowSums(const float* row, std::size_t positions, std::size_t channels, double* s);
void addRowSquares(const float* row, std::size_t positions, std::size_t channels, const float* mean, double* s);
void addRowSumsPortable(const float* row, std::size_t positions, std::size_t channels, double* s);
void addRowSquaresPortable(const float* row, std::size_t positions, std::size_t channels, const float* mean, double* s);

}  // namespace bc::reuse
