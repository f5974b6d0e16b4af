/*
 * Makes a model folder from a function by running it on zero arrays to learn its outputs,
 * exporting it, hashing the exported file and writing the signature. The steps depend on one
 * another: the digest needs the finished graph file, and the signature needs the digest.
 * signature.json comes last, so a folder left behind by an earlier failure has none and
 * CompiledModel::load() refuses it.
 */
#include "engines/CompiledModels/CompiledModelWriter.h"

#include <mutex>
#include <stdexcept>

#include <mlx/export.h>
#include <mlx/ops.h>

#include "engines/CompiledModels/CompiledModel.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/SafeFiles.h"

namespace bc::modelrt {

namespace mx = mlx::core;

ModelSignature writeCompiledModel(const std::filesystem::path& folder, const ModelFunction& function,
                                  const std::vector<FeatureDescription>& inputs,
                                  const std::vector<std::string>& outputNames) {
    // Creates the last path component only and returns false if the directory is already there; a
    // missing parent throws.
    if (!std::filesystem::create_directory(folder))
        throw std::runtime_error(folder.string() + " already exists");
    ModelSignature signature;
    signature.inputs = inputs;
    // The name comes from the signature's own default, so the file written and the name recorded
    // agree.
    const std::filesystem::path graph = folder / signature.graphFile;
    mlxrt::withErrorScope("writeCompiledModel", [&] {
        mlxrt::initialise();
        std::lock_guard lock(mlxrt::mlxLock());
        mx::Args placeholders;
        for (const FeatureDescription& input : inputs)
            placeholders.push_back(mx::zeros(mx::Shape(input.shape.begin(), input.shape.end()), dtypeOf(input.type)));
        const std::vector<mx::array> outputs = function(placeholders);
        if (outputs.size() != outputNames.size()) throw std::invalid_argument("one output name per output");
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            // Starts as float32 and is corrected below; a type such as bfloat16 throws before any
            // graph file is written.
            FeatureDescription output{outputNames[i], {outputs[i].shape().begin(), outputs[i].shape().end()},
                                      ElementType::float32};
            if (outputs[i].dtype() == mx::float16) output.type = ElementType::float16;
            else if (outputs[i].dtype() == mx::int32) output.type = ElementType::int32;
            else if (outputs[i].dtype() != mx::float32)
                throw std::invalid_argument("output " + outputNames[i] + " has no signature element type");
            signature.outputs.push_back(std::move(output));
        }
        // Exporting traces the function again, so it must give the same output count, shapes and
        // types as in the call above, from which the signature was filled.
        mx::export_function(graph.string(), function, placeholders);
    });
    signature.graphSha256 = crypto::sha256FileHex(graph);
    fs::writeNewFile(folder / "signature.json", serialiseModelSignature(signature));
    return signature;
}

}  // namespace bc::modelrt
