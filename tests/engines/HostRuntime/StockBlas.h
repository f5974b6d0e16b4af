#pragma once
// The wheel's own reference BLAS, which setup keeps beside the OpenBLAS that
// replaced it, loaded on its own so results and speed can be compared.

#include <filesystem>
#include <string>

namespace bc::testing {

// Fortran sgemm_ (column-major).
using SgemmFunction = void (*)(const char* transA, const char* transB, const int* m, const int* n,
                               const int* k, const float* alpha, const float* a, const int* lda,
                               const float* b, const int* ldb, const float* beta, float* c,
                               const int* ldc);

class StockBlas {
public:
    // Throws std::runtime_error naming the folder when the library is absent.
    StockBlas();
    ~StockBlas();
    StockBlas(const StockBlas&) = delete;
    StockBlas& operator=(const StockBlas&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Row-major C (m x n) = A (m x k) * B (k x n), all contiguous.
    void multiply(int m, int n, int k, const float* a, const float* b, float* c) const;

private:
    std::filesystem::path path_;
    void* handle_ = nullptr;
    SgemmFunction sgemm_ = nullptr;
};

// Folder of the stock libraries: <mlx lib dir>/../../mlx_cpu.libs/stock.
std::filesystem::path stockBlasFolder();

}  // namespace bc::testing
