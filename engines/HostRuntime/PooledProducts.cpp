/*
 * Multiplies float32 matrices through BLAS, either split by rows over the compute pool or as one
 * call inside a caller's own tile. The two graph entry points share a helper that checks shapes
 * and builds a node; evaluating that node ends in the pooled product, which hands disjoint row
 * ranges to the pool. No state is kept between calls.
 */
#include "engines/HostRuntime/PooledProducts.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engines/HostRuntime/HostKernel.h"
#include "platform/concurrency/ComputePool.h"

namespace bc::mlxrt {

namespace mx = mlx::core;

namespace {

// Rows per tile: enough that the packing of `b` pays for itself, and work
// enough (about two million multiply-adds) that handing a tile to another
// thread costs far less than the tile itself.
constexpr std::size_t kMinimumTileRows = 48;
// With inner and cols both 64 a row costs 4096 multiply-adds, so a tile needs 489 rows; with both
// 256 it needs just 31, and the 48-row minimum applies.
constexpr std::size_t kMinimumTileWork = 2'000'000;

mx::array product(const char* name, const mx::array* bias, const mx::array& x, const mx::array& w) {
    if (x.ndim() < 1 || w.ndim() != 2 || x.shape(-1) != w.shape(0) || (bias && (bias->ndim() != 1 || bias->shape(0) != w.shape(1))))
        throw std::invalid_argument(std::string("[") + name + "] unexpected shapes");
    mx::Shape shape = x.shape();
    shape.back() = w.shape(1);
    std::vector<mx::array> inputs = {x, w};
    if (bias) inputs.push_back(*bias);
    return hostKernel(name, std::move(shape), std::move(inputs), [](const std::vector<mx::array>& in, mx::array& out) {
        const int inner = in[1].shape(0), cols = in[1].shape(1);
        // Leading axes fold into rows: x of [2, 100, 64] becomes 200 rows of 64.
        const int rows = inner == 0 ? 0 : static_cast<int>(in[0].size() / static_cast<std::size_t>(inner));
        pooledProduct(in[0].data<float>(), inner, in[1].data<float>(), cols, in.size() > 2 ? in[2].data<float>() : nullptr,
                      out.data<float>(), cols, rows, inner, cols);
    });
}

}  // namespace

void pooledProduct(const float* a, std::size_t lda, const float* b, std::size_t ldb, const float* bias, float* out,
                   std::size_t ldc, int rows, int inner, int cols) {
    if (rows <= 0 || cols <= 0) return;
    // At least 1, because an inner size of 0 would make the division below fail.
    const std::size_t rowWork = std::max<std::size_t>(static_cast<std::size_t>(inner) * static_cast<std::size_t>(cols), 1);
    const std::size_t grain = ComputePool::grainFor(
        static_cast<std::size_t>(rows), std::max(kMinimumTileRows, (kMinimumTileWork + rowWork - 1) / rowWork));
    ComputePool::shared().parallelFor(static_cast<std::size_t>(rows), grain, [&](std::size_t begin, std::size_t end) {
        const int m = static_cast<int>(end - begin);
        float* c = out + begin * ldc;
        // The bias is laid down first and the product added to it with a beta of 1. Without a bias
        // beta is 0, and BLAS then overwrites the output without reading its old contents.
        if (bias) {
            for (int r = 0; r < m; ++r) std::memcpy(c + r * ldc, bias, sizeof(float) * static_cast<std::size_t>(cols));
        } else if (inner == 0) {
            for (int r = 0; r < m; ++r) std::memset(c + r * ldc, 0, sizeof(float) * static_cast<std::size_t>(cols));
        }
        if (inner == 0) return;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, cols, inner, 1.0f, a + begin * lda,
                    static_cast<int>(lda), b, static_cast<int>(ldb), bias ? 1.0f : 0.0f, c, static_cast<int>(ldc));
    });
}

void tileProduct(const float* a, std::size_t lda, const float* b, std::size_t ldb, bool bTransposed, float* out,
                 std::size_t ldc, int rows, int inner, int cols, bool accumulate) {
    if (rows <= 0 || cols <= 0) return;
    // A sum over no terms is zero, so overwriting clears the rows and accumulating leaves them as
    // they are.
    if (inner <= 0) {
        if (!accumulate)
            for (int r = 0; r < rows; ++r) std::memset(out + std::size_t(r) * ldc, 0, sizeof(float) * std::size_t(cols));
        return;
    }
    // The leading dimension of b describes it as stored: at least cols normally, at least inner
    // when transposed.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, bTransposed ? CblasTrans : CblasNoTrans, rows, cols, inner, 1.0f, a,
                static_cast<int>(lda), b, static_cast<int>(ldb), accumulate ? 1.0f : 0.0f, out, static_cast<int>(ldc));
}

mx::array pooledMatmul(const mx::array& x, const mx::array& w) { return product("PooledMatmul", nullptr, x, w); }

mx::array pooledAddmm(const mx::array& bias, const mx::array& x, const mx::array& w) {
    return product("PooledAddmm", &bias, x, w);
}

}  // namespace bc::mlxrt
