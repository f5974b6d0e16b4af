// sgemm 1024 x 1024 x 1024 in GFLOP/s: the wheel's stock reference BLAS
// against the OpenBLAS that replaced it, reached through MLX and directly.

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <vector>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/HostRuntime/MlxRuntime.h"
#include "tests/engines/HostRuntime/StockBlas.h"

namespace {

// Side of the square matrices. The printed names have 1024 written into them, so change them
// together with this value.
constexpr int kSize = 1024;

// Best of `runs` timings after one warm-up, as GFLOP/s.
double gflops(int runs, const std::function<void()>& work) {
    // This untimed call takes one-off costs such as first touching memory.
    work();
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Each of the 1024^3 inner steps is one multiply and one add, 2^31 operations in all; 0.01 s
    // gives about 214.7 GFLOP/s. The leading 2.0 makes the whole product a double, since 2^31
    // would overflow an int.
    return 2.0 * kSize * kSize * kSize / best / 1e9;
}

// Fills the matrix by arithmetic on the index, so it is the same on each run. The remainder lies
// in 0 to 999, which puts the values between -0.5 and 0.499.
std::vector<float> filled(float seed) {
    std::vector<float> values(std::size_t(kSize) * kSize);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = float((i * 2654435761u + std::size_t(seed * 1000)) % 1000) / 1000.0f - 0.5f;
    }
    return values;
}

}  // namespace

int main() {
    bc::mlxrt::initialise();
    const auto a = filled(1.0f);
    const auto b = filled(2.0f);
    std::vector<float> c(a.size());

    bc::testing::StockBlas stock;
    const double stockRate = gflops(2, [&] { stock.multiply(kSize, kSize, kSize, a.data(), b.data(), c.data()); });

    // The arrays are built outside the timed work, so copying the inputs into MLX is not measured.
    const auto left = mlx::core::array(a.begin(), {kSize, kSize}, mlx::core::float32);
    const auto right = mlx::core::array(b.begin(), {kSize, kSize}, mlx::core::float32);
    const double mlxRate = gflops(10, [&] {
        std::lock_guard lock(bc::mlxrt::mlxLock());
        // MLX is lazy: matmul only describes the product and eval computes it. A new product is
        // built in each run, since evaluating a finished one again would do no work.
        mlx::core::eval(mlx::core::matmul(left, right));
    });

    const double cblasRate = gflops(10, [&] {
        // The rows are stored without gaps, so each leading dimension is kSize. With beta 0 the
        // result left in c by the stock run has no effect.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kSize, kSize, kSize, 1.0f, a.data(), kSize,
                    b.data(), kSize, 0.0f, c.data(), kSize);
    });

    std::cout << "openblas_threads: " << bc::mlxrt::blasThreads() << "\n"
              << "stock_sgemm_1024_gflops: " << stockRate << "\n"
              << "openblas_cblas_sgemm_1024_gflops: " << cblasRate << "\n"
              << "mlx_matmul_1024_gflops: " << mlxRate << "\n"
              << "mlx_matmul_vs_stock_ratio: " << mlxRate / stockRate << "\n";
    return 0;
}
