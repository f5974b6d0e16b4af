#pragma once
// Hands out the fast pack's tensors by name with their expected shapes, and
// collects every array derived at load time so construction can evaluate
// them all in one call.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <mlx/array.h>

namespace bc::dfn {

namespace mx = mlx::core;

using WeightMap = std::unordered_map<std::string, mx::array>;

class WeightReader {
public:
    explicit WeightReader(const WeightMap& raw) : raw_(raw) {}

    // The named float32 tensor of exactly `shape`; throws DeepFilterFailure
    // missingWeight or unexpectedShape.
    mx::array array(const std::string& name, const mx::Shape& shape);
    // (scale, shift) of the batch norm `prefix` over `channels`.
    std::pair<mx::array, mx::array> batchNorm(const std::string& prefix, int channels);
    // Records a derived array for the final evaluation; returns it.
    mx::array keep(mx::array derived);

    std::vector<mx::array>& prepared() { return prepared_; }

private:
    const WeightMap& raw_;
    std::vector<mx::array> prepared_;
};

}  // namespace bc::dfn
