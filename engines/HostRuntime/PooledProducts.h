#pragma once
// Matrix products split by rows over the compute pool, each tile one
// single-threaded BLAS call. Tile bounds depend on the product's size only,
// so the result is the same for any number of threads.

#include <cstddef>

#include <mlx/array.h>

namespace bc::mlxrt {

// out [rows, cols] = a [rows, inner] * b [inner, cols] (+ bias [cols] on
// every row when `bias` is given); row-major, leading dimensions given.
void pooledProduct(const float* a, std::size_t lda, const float* b, std::size_t ldb, const float* bias, float* out,
                   std::size_t ldc, int rows, int inner, int cols);

// The same product as one single-threaded BLAS call, for callers that are
// already one tile of pooled work. `b` is [inner, cols], or [cols, inner]
// when `bTransposed`; `accumulate` adds to `out` instead of overwriting it.
void tileProduct(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool bTransposed, float* out,
                 std::size_t ldc, int rows, int inner, int cols, bool accumulate);

// x [..., inner] * w [inner, cols] (+ bias [cols]) as one graph node whose
// evaluation tiles the rows over the pool. float32 only.
mlx::core::array pooledMatmul(const mlx::core::array& x, const mlx::core::array& w);
mlx::core::array pooledAddmm(const mlx::core::array& bias, const mlx::core::array& x, const mlx::core::array& w);

}  // namespace bc::mlxrt
