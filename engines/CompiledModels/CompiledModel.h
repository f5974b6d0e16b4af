#pragma once
// A compiled model on the array library's CPU stream: the folder format of
// ModelSignature.h, loaded with its graph's digest checked before the
// library reads a byte of it, its outputs checked against the signature by
// an unevaluated call, and predictions run under the MLX lock.
//
// Two kinds of failure, as on the platforms that compile models natively:
// CompiledModelError for an ordinary failure the caller handles (a missing
// or malformed file, a digest mismatch, inputs unlike the signature), and
// ModelRuntimeException for a failure raised inside the runtime (the array
// library's importer or evaluation), which performCatchingException() turns
// into a false result.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mlx/array.h>

#include "engines/CompiledModels/ModelSignature.h"
#include "platform/errors/Failure.h"

namespace bc::modelrt {

// Recorded as asked for; every choice runs on the CPU here.
enum class ComputeUnits { cpuOnly, cpuAndGPU, cpuAndNeuralEngine, all };

class CompiledModelError : public Failure {
public:
    using Failure::Failure;
};

using FeatureValues = std::vector<std::pair<std::string, mlx::core::array>>;

// The value of `name` in `values`, or null.
const mlx::core::array* featureValue(const FeatureValues& values, std::string_view name);

mlx::core::Dtype dtypeOf(ElementType type);

class CompiledModel {
public:
    // Loads "<folder>/signature.json" and the graph it names. Throws
    // CompiledModelError or ModelRuntimeException (see above).
    static std::shared_ptr<CompiledModel> load(const std::filesystem::path& folder,
                                               ComputeUnits units = ComputeUnits::all);

    ~CompiledModel();
    CompiledModel(const CompiledModel&) = delete;
    CompiledModel& operator=(const CompiledModel&) = delete;

    const ModelSignature& signature() const noexcept { return signature_; }
    const std::filesystem::path& folder() const noexcept { return folder_; }
    ComputeUnits computeUnits() const noexcept { return units_; }

    // `inputs` must name exactly the signature's inputs with their shapes and
    // element types (CompiledModelError otherwise). Returns the outputs in
    // signature order, evaluated; an output unlike its signature is a
    // CompiledModelError. Thread-safe (the MLX lock serialises the calls).
    FeatureValues predict(const FeatureValues& inputs) const;

private:
    struct Graph;
    CompiledModel(std::filesystem::path folder, ComputeUnits units, ModelSignature signature,
                  std::unique_ptr<Graph> graph);

    std::filesystem::path folder_;
    ComputeUnits units_;
    ModelSignature signature_;
    std::unique_ptr<Graph> graph_;
};

}  // namespace bc::modelrt
