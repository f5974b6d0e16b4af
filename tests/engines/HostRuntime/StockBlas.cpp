#include "StockBlas.h"

#include <dlfcn.h>

#include <stdexcept>

namespace bc::testing {

std::filesystem::path stockBlasFolder() {
    return std::filesystem::path(BRINDLECOVE_MLX_LIB_DIR) / ".." / ".." / "mlx_cpu.libs" / "stock";
}

StockBlas::StockBlas() {
    const auto folder = stockBlasFolder();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename().string().rfind("libblas", 0) == 0) {
            path_ = entry.path();
        }
    }
    if (path_.empty()) {
        throw std::runtime_error("no stock libblas in " + folder.string() + " (run scripts/setup.sh)");
    }
    // RTLD_DEEPBIND: its helpers (lsame_, xerbla_) must resolve inside the
    // stock library, not in the OpenBLAS that MLX has already loaded.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle_ == nullptr) {
        throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
    }
    sgemm_ = reinterpret_cast<SgemmFunction>(::dlsym(handle_, "sgemm_"));
    if (sgemm_ == nullptr) {
        ::dlclose(handle_);
        throw std::runtime_error("no sgemm_ in " + path_.string());
    }
}

StockBlas::~StockBlas() { ::dlclose(handle_); }

void StockBlas::multiply(int m, int n, int k, const float* a, const float* b, float* c) const {
    // Row-major C = A B is column-major C^T = B^T A^T: pass B first.
    const float alpha = 1.0f;
    const float beta = 0.0f;
    sgemm_("N", "N", &n, &m, &k, &alpha, b, &n, a, &k, &beta, c, &n);
}

}  // namespace bc::testing
