#pragma once
// Writes Enhance releases with the models' exact contracts, for tests and
// benchmarks (no trained Enhance weights exist for this platform):
//   encoder  "features" [1, 300, 160] float16 -> "values" [1, 300, 1024] float32
//   decoder  "values" [1, 1024, 68] float16 -> "samples" [1, 65254] float32
// Inputs are float16 as the release's are; the math is float32.
//
// Tiny models (well under 1 MB each) are small random projections. Full-size
// models have the release's scale: the encoder 19 transformer layers of width
// 1,024 (about 240 M parameters), the decoder a token-rate stack of 4 such
// layers and a 960-sample head per token (about 52 M).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/Enhance/EnhanceModel.h"

namespace bc::tools {

enum class EnhanceModelSize { tiny, full };

struct GeneratedRelease {
    EnhanceModel::Release release;  // packages "enhance_encoder.mlxpackage", "enhance_decoder.mlxpackage"
    std::string table;              // the same as a release table for BRINDLECOVE_ENHANCE_RELEASE
};

// Writes both packages into `staging` (created when missing; the packages
// must not exist) and answers their release. Deterministic for a seed.
GeneratedRelease writeEnhanceRelease(const std::filesystem::path& staging, EnhanceModelSize size,
                                     std::uint32_t seed = 1);

// The release of packages already in `staging` (sizes and digests read back).
GeneratedRelease releaseOf(const std::filesystem::path& staging);

// `count` products of a [rows x inner] by an [inner x columns] matrix.
struct MatrixProduct {
    std::int64_t rows = 0, inner = 0, columns = 0, count = 1;
};

enum class EnhancePart { encoder, decoder };

// The matrix products one window of a full-size model evaluates, so that a
// benchmark can weigh the graph against the machine's BLAS.
std::vector<MatrixProduct> fullSizeMatrixProducts(EnhancePart part);

std::int64_t multiplyAdds(const std::vector<MatrixProduct>& products);

}  // namespace bc::tools
