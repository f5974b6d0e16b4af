/*
 * Provides an EnhanceModelLoader that reads no model files. The loader from fakeLoader picks a
 * part from the folder name, records the load in a shared FakeLog and returns a FakePredictor,
 * which turns its input into plain floats and passes them to a host function. Loader and
 * predictors hold the same log, so a test can script failures in it beforehand and read loads and
 * prediction counts from it afterwards. The sample encoder and decoder give outputs that reveal
 * which token each value came from.
 */
#pragma once
// Stand-ins for the Enhance models behind the engine's loader: they keep the
// models' contracts and compute something a test can predict exactly.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/Enhance/EnhanceFrontEnd.h"
#include "engines/Enhance/EnhanceModelLoader.h"
#include "engines/ExceptionCatcher/ModelRuntimeException.h"
#include "engines/HostRuntime/MlxRuntime.h"

namespace bc::testing {

namespace mx = mlx::core;

inline modelrt::ModelSignature signatureOf(std::vector<modelrt::FeatureDescription> inputs,
                                           std::vector<modelrt::FeatureDescription> outputs) {
    modelrt::ModelSignature signature;
    signature.inputs = std::move(inputs);
    signature.outputs = std::move(outputs);
    // Sixty-four characters, the length of a SHA-256 digest in hex.
    signature.graphSha256 = std::string(64, '0');
    return signature;
}

// The encoder gives its values token by token, [300, 1024], while the decoder takes them value by
// value, [1024, 68], so data going from one to the other has to be transposed.
inline modelrt::ModelSignature encoderSignature() {
    return signatureOf({{"features", {1, 300, 160}, modelrt::ElementType::float16}},
                       {{"values", {1, 300, 1024}, modelrt::ElementType::float32}});
}
inline modelrt::ModelSignature decoderSignature() {
    return signatureOf({{"values", {1, 1024, 68}, modelrt::ElementType::float16}},
                       {{"samples", {1, 65254}, modelrt::ElementType::float32}});
}

// Host function from the input (row-major floats) to the output array.
using FakeCompute = std::function<mx::array(const std::vector<float>& input)>;

// Predictors and the loader take the mutex around each access to the other fields.
struct FakeLog {
    std::mutex mutex;
    std::vector<std::string> loads;  // "encoder cpuAndGPU", ...
    // Counts attempts, including those that throw.
    std::map<std::string, int> predictions;
    std::map<std::string, int> failuresLeft;  // by part: attempts that fail before one succeeds
    // Affects a part only from its second load on; the first load still succeeds.
    bool failReloads = false;
};

class FakePredictor final : public EnhancePredictor {
public:
    FakePredictor(std::string part, modelrt::ModelSignature signature, FakeCompute compute, std::shared_ptr<FakeLog> log)
        : part_(std::move(part)), signature_(std::move(signature)), compute_(std::move(compute)), log_(std::move(log)) {}
    const modelrt::ModelSignature& signature() const override { return signature_; }
    modelrt::FeatureValues predict(const modelrt::FeatureValues& inputs) override {
        {
            // The lock covers the bookkeeping only and is released before the compute function
            // runs.
            std::lock_guard lock(log_->mutex);
            ++log_->predictions[part_];
            // With failuresLeft at 2, the first two calls throw and the third succeeds, leaving
            // predictions at 3. A part with no entry gets a zero here and does not fail.
            if (log_->failuresLeft[part_] > 0) {
                --log_->failuresLeft[part_];
                throw ModelRuntimeException("FakeError", part_ + " failed");
            }
        }
        // The signatures declare float16 inputs, while the compute functions take float. MLX is
        // lazy, so the cast must be evaluated before its data can be read.
        const mx::array input = mx::astype(inputs.front().second, mx::float32);
        mx::eval(input);
        std::vector<float> values(input.data<float>(), input.data<float>() + input.size());
        mx::array output = compute_(values);
        mx::eval(output);
        return {{signature_.outputs.front().name, output}};
    }

private:
    std::string part_;
    modelrt::ModelSignature signature_;
    FakeCompute compute_;
    std::shared_ptr<FakeLog> log_;
};

inline const char* unitsName(modelrt::ComputeUnits units) {
    switch (units) {
        case modelrt::ComputeUnits::cpuOnly: return "cpuOnly";
        case modelrt::ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case modelrt::ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
        case modelrt::ComputeUnits::all: return "all";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// A loader that answers folders named "...encoder..." and "...decoder...".
inline EnhanceModelLoader fakeLoader(std::shared_ptr<FakeLog> log, FakeCompute encoder, FakeCompute decoder,
                                     modelrt::ModelSignature encoderSig = encoderSignature(),
                                     modelrt::ModelSignature decoderSig = decoderSignature()) {
    // Captures by value, so the loader can outlive this call; the copied shared_ptr still points
    // to the caller's log.
    return [=](const std::filesystem::path& folder, modelrt::ComputeUnits units) -> std::shared_ptr<EnhancePredictor> {
        // Only the last path component is searched, and a name without "encoder" counts as the
        // decoder.
        const bool isEncoder = folder.filename().string().find("encoder") != std::string::npos;
        const std::string part = isEncoder ? "encoder" : "decoder";
        {
            std::lock_guard lock(log->mutex);
            // rfind at position 0 is a prefix test: "encoder cpuAndGPU" counts as an earlier
            // encoder load whatever units are asked for now.
            const bool reload = std::count_if(log->loads.begin(), log->loads.end(), [&](const std::string& entry) {
                                    return entry.rfind(part, 0) == 0;
                                }) > 0;
            // Throws before the push, so a refused reload leaves no entry in loads.
            if (reload && log->failReloads) throw std::runtime_error("reload failed");
            log->loads.push_back(part + " " + unitsName(units));
        }
        return std::make_shared<FakePredictor>(part, isEncoder ? encoderSig : decoderSig, isEncoder ? encoder : decoder,
                                               log);
    };
}

// Encoder whose value for token d of its window is d (every one of its 1,024).
inline mx::array positionEncoder(const std::vector<float>&) {
    std::vector<float> values(300 * 1024);
    // Token 2, for example, fills elements 2048 to 3071 with 2.
    for (int d = 0; d < 300; ++d) std::fill_n(values.begin() + d * 1024, 1024, static_cast<float>(d));
    return mx::array(values.begin(), {1, 300, 1024}, mx::float32);
}

// Decoder that holds the first value of window token p over its 960 samples.
inline mx::array holdingDecoder(const std::vector<float>& valueMajor) {
    std::vector<float> samples(65254);
    // Samples 0 to 959 read token 0 and sample 960 reads token 1. The last sample, 65253, reads
    // token 67, so the final token covers only 934 samples.
    for (int s = 0; s < 65254; ++s) samples[s] = valueMajor[s / 960];  // row v = 0 of [1024, 68]
    return mx::array(samples.begin(), {1, 65254}, mx::float32);
}

// An analysis of a channel with exactly `tokens` tokens and the given gain.
inline EnhanceAnalysis analysisWithTokens(std::int64_t tokens, float gain) {
    EnhanceAnalysis analysis;
    analysis.fbankFrames = 2 * tokens;
    // Works back from tokens to a length: 100 tokens give 200 frames, 160 * 199 - 15920 = 15920
    // samples, and three times that, 47760, in frames48. The result is positive only from 51
    // tokens up.
    const std::int64_t len16 = 160 * (analysis.fbankFrames - 1) - 15920;
    analysis.frames48 = 3 * len16;
    analysis.gain = gain;
    analysis.mean.assign(80, 0.0f);
    analysis.invStd.assign(80, 1.0f);
    return analysis;
}

}  // namespace bc::testing
