#pragma once
// The studio network's convolutional halves as compiled models (the front
// "studio-c.mlmodelc", the back "studio-d.mlmodelc"): loaded with their
// shapes checked, one prediction at a time, and after a failed prediction
// one reload that either counts a recovery or leaves the halves unavailable
// for the engine's life. A failure is never an error for the caller: the
// window is then computed in-process.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <mlx/array.h>

#include "engines/CompiledModels/CompiledModel.h"

namespace bc::reuse {

// What the halves need of a compiled model; the runtime's CompiledModel by
// default, fakes in tests.
class HalfModel {
public:
    virtual ~HalfModel() = default;
    virtual const modelrt::ModelSignature& signature() const = 0;
    virtual modelrt::FeatureValues predict(const modelrt::FeatureValues& inputs) = 0;
};

using HalfModelLoader = std::function<std::shared_ptr<HalfModel>(const std::filesystem::path&, modelrt::ComputeUnits)>;
HalfModelLoader compiledModelLoader();

class ReuseCNN {
public:
    ReuseCNN(std::filesystem::path frontURL, std::filesystem::path backURL, HalfModelLoader loader = compiledModelLoader());

    // Loads both halves (after clearing incomplete compiled-graph bundles);
    // true when both loaded and their shapes match.
    bool load();
    // One prediction of the front (true) or back half on a float16 input;
    // nothing when unavailable or when it failed (then reloads once).
    std::optional<modelrt::FeatureValues> predict(bool front, const mlx::core::array& input);

    static bool shapesMatch(const modelrt::ModelSignature& front, const modelrt::ModelSignature& back);
    // "output" as [1, 251, 241, 64] float32.
    static std::optional<mlx::core::array> frontOutput(const modelrt::FeatureValues& provider);
    // (magnitude, phase) as [1, 481, 1001] float32 each.
    static std::optional<std::pair<mlx::core::array, mlx::core::array>> backOutput(const modelrt::FeatureValues& provider);

    bool available = false;
    int recoveries = 0;
    std::optional<std::string> lastFailure;

private:
    std::filesystem::path frontURL_, backURL_;
    HalfModelLoader loader_;
    std::shared_ptr<HalfModel> front_, back_;
};

}  // namespace bc::reuse
