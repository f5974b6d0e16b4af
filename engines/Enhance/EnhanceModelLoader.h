#pragma once
// What the Enhance engine needs of the model runtime: load a compiled model
// folder with chosen compute units, read its signature, predict. The engine
// takes the loader as a value, so its recovery ladder can be driven by
// fault-injecting fakes.

#include <filesystem>
#include <functional>
#include <memory>

#include "engines/CompiledModels/CompiledModel.h"

namespace bc {

class EnhancePredictor {
public:
    virtual ~EnhancePredictor() = default;
    virtual const modelrt::ModelSignature& signature() const = 0;
    // Evaluated outputs in signature order; throws on failure.
    virtual modelrt::FeatureValues predict(const modelrt::FeatureValues& inputs) = 0;
};

// Throws on a folder that cannot be loaded.
using EnhanceModelLoader =
    std::function<std::shared_ptr<EnhancePredictor>(const std::filesystem::path& folder, modelrt::ComputeUnits units)>;

// The model runtime's CompiledModel.
EnhanceModelLoader compiledModelLoader();

}  // namespace bc
