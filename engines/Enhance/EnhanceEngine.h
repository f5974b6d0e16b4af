#pragma once
// The engine of the downloadable `enhance` model. It cleans one 48 kHz
// channel at a time with two compiled models: the encoder turns windows of
// 300 tokens of features (EnhanceFrontEnd.h) into 1,024 values per token, the
// decoder turns windows of 68 tokens of those values into 960 samples per
// token. One token is 20 ms; the decoder's output is 350 samples late.
//
// Model contracts, checked when the engine is built:
//   encoder  one input [1, 300, 160]   first output: last axis 1,024, 307,200 values
//   decoder  one input [1, 1024, 68]   first output: last axis 65,254, 65,254 values
// Inputs float16 (or float32), outputs float16 or float32.
//
// A failed prediction is retried after a reload, then on the CPU alone (the
// part stays there for the engine's life). Used by one task at a time; the
// models' own calls run under the MLX lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engines/Enhance/EnhanceFrontEnd.h"
#include "engines/Enhance/EnhanceModelLoader.h"
#include "engines/HostRuntime/SampleReader.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

class EnhanceEngine {
public:
    enum class Part { encoder, decoder };

    // Loads both models (compute units CPU and GPU); a load error or a model
    // unlike its contract is EnhanceFailure::modelDamaged.
    EnhanceEngine(std::filesystem::path encoderURL, std::filesystem::path decoderURL,
                  EnhanceModelLoader loader = compiledModelLoader());

    // The analysis of one channel of `frames` samples.
    EnhanceAnalysis analyze(std::int64_t frames, const SampleReader& read, const CancellationCheck& check);

    // Cleaned samples [start, end) of the channel `analysis` describes:
    // exactly end − start finite values. A bad range or short read is
    // invalidInput; a non-finite result or three failed predictions
    // invalidOutput; cancellation passes through.
    std::vector<float> process(std::int64_t start, std::int64_t end, const EnhanceAnalysis& analysis,
                               const SampleReader& read, const CancellationCheck& check);

    // Encoder values of tokens [first, last), token-major, 1,024 each; the
    // cache maps encoder window starts to their 307,200 values.
    using EncoderCache = std::map<std::int64_t, std::vector<float>>;
    std::vector<float> encode(std::int64_t first, std::int64_t last, const EnhanceAnalysis& analysis,
                              const SampleReader& read, EncoderCache& cache);
    // 65,280 samples (68 × 960) for 68 tokens of 1,024 values, token-major.
    std::vector<float> decode(const std::vector<float>& values);

    // Predictions that succeeded after a failed attempt.
    int recoveries() const noexcept { return recoveries_; }
    bool isOnCPU(Part part) const noexcept { return onCPU_.count(part) != 0; }
    const EnhanceFrontEnd& frontEnd() const noexcept { return frontEnd_; }

private:
    struct Model {
        std::shared_ptr<EnhancePredictor> predictor;
        std::string input;
        std::string output;
        modelrt::ElementType inputType = modelrt::ElementType::float16;
    };

    Model load(Part part, modelrt::ComputeUnits units) const;
    std::vector<float> predict(Part part, const std::vector<float>& input);

    EnhanceModelLoader loader_;
    std::filesystem::path encoderURL_;
    std::filesystem::path decoderURL_;
    Model encoder_;
    Model decoder_;
    std::set<Part> onCPU_;
    int recoveries_ = 0;
    EnhanceFrontEnd frontEnd_;
    std::vector<float> blend_;
};

}  // namespace bc
