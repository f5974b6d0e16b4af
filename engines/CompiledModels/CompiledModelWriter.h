#pragma once
// Writes a compiled model folder (ModelSignature.h) from a function of the
// array library: the graph exported on the CPU stream with fixed input
// shapes, the outputs' shapes and element types found by tracing, and the
// signature with the graph's digest. For tools and tests that make models;
// the function must use only the library's own operations (custom
// primitives cannot be exported).

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <mlx/array.h>

#include "engines/CompiledModels/ModelSignature.h"

namespace bc::modelrt {

using ModelFunction = std::function<std::vector<mlx::core::array>(const std::vector<mlx::core::array>&)>;

// Creates `folder` (which must not exist) and writes "model.mlxfn" and
// "signature.json". Throws on a failure of the library or of the disk, or
// when an output's element type has no ElementType.
ModelSignature writeCompiledModel(const std::filesystem::path& folder, const ModelFunction& function,
                                  const std::vector<FeatureDescription>& inputs,
                                  const std::vector<std::string>& outputNames);

}  // namespace bc::modelrt
