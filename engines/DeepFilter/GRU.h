#pragma once
// Recurrent layers of the fast network. The recurrence runs on the host,
// frame after frame: the input projection of all frames is one array
// product, each step one BLAS matrix-vector product and the gate arithmetic.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mlx/array.h>

#include "engines/DeepFilter/Layers.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::dfn {

// One GRU layer of hidden size 256 (PyTorch equations, gates reset, update, new).
class GRULayer {
public:
    static constexpr int size = 256;
    // Every this many frames the layer calls the cancellation check.
    static constexpr int checkInterval = 1024;

    GRULayer(WeightReader& reader, const std::string& prefix, int layer, int inputSize);

    // x [T, in] -> [T, 256]; throws whatever `check` throws.
    mx::array run(const mx::array& x, const CancellationCheck& check) const;

private:
    mx::array inputWeight_;  // [in, 768]
    mx::array inputBias_;    // [768]
    // The right-multiplying hidden weights, [256, 768] row-major (the
    // transpose of PyTorch's weight_hh; OpenBLAS multiplies a vector by this
    // layout several times faster), and the hidden bias.
    std::vector<float> hiddenWeight_;
    std::vector<float> hiddenBias_;
};

// Grouped projection in, stacked GRU layers, optional grouped projection out.
struct SqueezedGRU {
    GroupedLinear input;
    std::vector<std::shared_ptr<const GRULayer>> layers;
    std::optional<GroupedLinear> output;

    static SqueezedGRU make(WeightReader& reader, const std::string& prefix, const mx::Shape& inputShape,
                            int layerCount, std::optional<mx::Shape> outputShape);
    mx::array forward(const mx::array& x, const CancellationCheck& check) const;  // [T, in] -> [T, out]
};

}  // namespace bc::dfn
