#pragma once
// Weight maps with the fast pack's names and shapes, made by the tests.

#include <functional>
#include <string>
#include <vector>

#include <mlx/array.h>

#include "engines/DeepFilter/WeightReader.h"

namespace bc::testing {

struct PackTensor {
    std::string name;
    mlx::core::Shape shape;
    bool batchNormVariance = false;  // a running_var, kept positive
    bool batchNormWeight = false;    // a batch-norm weight
};

// Every tensor of the fast pack, in the loader's order.
std::vector<PackTensor> fastPackTensors();

// Unit batch norms, 0/1 inverse filter bank, everything else zero except
// the mask bias (forcing the mask to 1) and the deep filter's pathway bias
// (passing only the current frame): the engine returns its input.
dfn::WeightMap identityPack();

// Small random weights (fixed seed) and unit batch norms.
dfn::WeightMap randomPack(unsigned seed);

}  // namespace bc::testing
