/*
 * Adapts the model runtime's CompiledModel to the EnhancePredictor interface: the loader loads the
 * folder, then wraps the result in a predictor that forwards its calls to it.
 */
#include "engines/Enhance/EnhanceModelLoader.h"

namespace bc {
namespace {

class CompiledPredictor final : public EnhancePredictor {
public:
    explicit CompiledPredictor(std::shared_ptr<modelrt::CompiledModel> model) : model_(std::move(model)) {}
    const modelrt::ModelSignature& signature() const override { return model_->signature(); }
    modelrt::FeatureValues predict(const modelrt::FeatureValues& inputs) override { return model_->predict(inputs); }

private:
    std::shared_ptr<modelrt::CompiledModel> model_;
};

}  // namespace

EnhanceModelLoader compiledModelLoader() {
    return [](const std::filesystem::path& folder, modelrt::ComputeUnits units) -> std::shared_ptr<EnhancePredictor> {
        // A load that throws leaves before a predictor exists, so the engine never gets a
        // half-made one.
        return std::make_shared<CompiledPredictor>(modelrt::CompiledModel::load(folder, units));
    };
}

}  // namespace bc
