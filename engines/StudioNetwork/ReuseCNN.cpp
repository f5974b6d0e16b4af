/*
 * Loads the front and back halves of a network as two compiled models, runs either one on request
 * and converts their outputs to the array layouts used outside. load must succeed before predict
 * can give a result, and it accepts the halves only as a pair with the expected shapes. A failed
 * prediction triggers a reload of both halves, and if that fails too, predict is switched off
 * through the available flag. Failures are logged and kept in lastFailure, and callers see only
 * false or an empty optional.
 */
#include "engines/StudioNetwork/ReuseCNN.h"

#include <mutex>

#include <mlx/ops.h>

#include "engines/CompiledModels/CompiledGraphCache.h"
#include "engines/ExceptionCatcher/ExceptionCatcher.h"
#include "engines/ExceptionCatcher/ModelRuntimeException.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/StudioNetwork/ReuseHalves.h"
#include "platform/log/Log.h"

namespace bc::reuse {

namespace mx = mlx::core;

namespace {

constexpr const char* kSubsystem = "com.brindlecoveapp.studio";
constexpr const char* kCategory = "reuse-cnn";

// Adapts a compiled model to the HalfModel interface, so ReuseCNN can work with whatever its
// loader supplies.
class RuntimeHalf : public HalfModel {
public:
    explicit RuntimeHalf(std::shared_ptr<modelrt::CompiledModel> model) : model_(std::move(model)) {}
    const modelrt::ModelSignature& signature() const override { return model_->signature(); }
    modelrt::FeatureValues predict(const modelrt::FeatureValues& inputs) override { return model_->predict(inputs); }

private:
    std::shared_ptr<modelrt::CompiledModel> model_;
};

// A feature the model lacks arrives as null and counts as a mismatch.
bool hasShape(const modelrt::FeatureDescription* feature, const std::vector<std::int64_t>& shape) {
    return feature != nullptr && feature->shape == shape;
}

// Output arrays of float16 or float32 only, as float32.
std::optional<mx::array> floatOutput(const modelrt::FeatureValues& provider, std::string_view name) {
    const mx::array* value = modelrt::featureValue(provider, name);
    if (value == nullptr || (value->dtype() != mx::float16 && value->dtype() != mx::float32)) return std::nullopt;
    return mx::astype(*value, mx::float32);
}

}  // namespace

HalfModelLoader compiledModelLoader() {
    return [](const std::filesystem::path& folder, modelrt::ComputeUnits units) -> std::shared_ptr<HalfModel> {
        return std::make_shared<RuntimeHalf>(modelrt::CompiledModel::load(folder, units));
    };
}

ReuseCNN::ReuseCNN(std::filesystem::path frontURL, std::filesystem::path backURL, HalfModelLoader loader)
    : frontURL_(std::move(frontURL)), backURL_(std::move(backURL)), loader_(std::move(loader)) {}

// The front's output and the back's input must have the same shape, since one feeds the other.
// Sizes are compared exactly, axis by axis.
bool ReuseCNN::shapesMatch(const modelrt::ModelSignature& front, const modelrt::ModelSignature& back) {
    if (!hasShape(front.input("features"), {1, 2, kWindowFrames, 481})) return false;
    if (!hasShape(front.output("output"), {1, 64, kTrunkFrames, kTrunkBins})) return false;
    if (!hasShape(back.input("features"), {1, 64, kTrunkFrames, kTrunkBins})) return false;
    for (const char* name : {"amp", "phase_real", "phase_imag"})
        if (!hasShape(back.output(name), {1, 1, kWindowFrames, 481})) return false;
    return true;
}

bool ReuseCNN::load() {
    CompiledGraphCache::removeIncomplete();
    std::shared_ptr<HalfModel> front, back;
    std::optional<std::string> loadError;
    std::string exceptionText;
    const bool caught = !performCatchingException(
        [&] {
            try {
                front = loader_(frontURL_, modelrt::ComputeUnits::cpuAndNeuralEngine);
                back = loader_(backURL_, modelrt::ComputeUnits::cpuAndNeuralEngine);
            } catch (const ModelRuntimeException&) {
                // Rethrown so that performCatchingException handles it and fills exceptionText.
                // Other standard exceptions are turned into text here and do not count as caught.
                throw;
            } catch (const std::exception& error) {
                loadError = error.what();
            }
        },
        &exceptionText);
    // The members are replaced only once both new halves have passed, so a front is never paired
    // with a back from another load.
    if (!caught && front && back && shapesMatch(front->signature(), back->signature())) {
        front_ = std::move(front);
        back_ = std::move(back);
        return true;
    }
    // The most specific cause wins. A loader that returns null without throwing also ends up as
    // the shape message.
    const std::string failure = caught ? exceptionText : loadError ? "load failed: " + *loadError : "unexpected model shapes";
    lastFailure = failure;
    log(LogLevel::error, kSubsystem, kCategory, "Studio Core ML layers unavailable: " + failure);
    // Both are dropped even if an earlier load had succeeded, so predict returns nothing until a
    // later load works.
    front_.reset();
    back_.reset();
    return false;
}

std::optional<modelrt::FeatureValues> ReuseCNN::predict(bool front, const mx::array& input) {
    // This copy keeps the model alive for the whole call, even when load below replaces or resets
    // the members.
    const std::shared_ptr<HalfModel> model = front ? front_ : back_;
    if (!available || !model) return std::nullopt;
    std::optional<modelrt::FeatureValues> result;
    std::optional<std::string> predictError;
    std::string exceptionText;
    const bool caught = !performCatchingException(
        [&] {
            try {
                result = model->predict({{"features", input}});
            } catch (const ModelRuntimeException&) {
                throw;
            } catch (const std::exception& error) {
                predictError = error.what();
            }
        },
        &exceptionText);
    if (!caught && result) return result;
    const std::string failure = caught ? exceptionText : predictError ? "prediction failed: " + *predictError : "no result";
    lastFailure = failure;
    log(LogLevel::error, kSubsystem, kCategory, "Studio Core ML prediction failed: " + failure);
    // A successful reload helps only later calls: this one still returns nothing, and the input is
    // not tried again. If the reload fails, available turns false and later calls return early
    // without another load.
    if (load()) ++recoveries;
    else available = false;
    return std::nullopt;
}

std::optional<mx::array> ReuseCNN::frontOutput(const modelrt::FeatureValues& provider) {
    const auto output = floatOutput(provider, "output");
    if (!output) return std::nullopt;
    // Moves channels last: [1, 64, frames, bins] becomes [1, frames, bins, 64].
    return mx::transpose(*output, {0, 2, 3, 1});
}

std::optional<std::pair<mx::array, mx::array>> ReuseCNN::backOutput(const modelrt::FeatureValues& provider) {
    const auto amp = floatOutput(provider, "amp");
    const auto re = floatOutput(provider, "phase_real");
    const auto im = floatOutput(provider, "phase_imag");
    if (!amp || !re || !im) return std::nullopt;
    // Drops the single channel and puts bins before frames: [1, 1, frames, 481] becomes [1, 481,
    // frames].
    const auto bins = [](const mx::array& a) { return mx::transpose(mx::squeeze(a, 1), {0, 2, 1}); };
    // The phase is the angle of the (real, imaginary) pair, so the pair need not have unit length:
    // 2 and 2 give pi/4, as 1 and 1 would. Imaginary goes first in arctan2.
    return std::make_pair(bins(*amp), mx::arctan2(bins(*im), bins(*re)));
}

}  // namespace bc::reuse
