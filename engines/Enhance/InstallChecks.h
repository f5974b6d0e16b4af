#pragma once
// The two model-runtime steps of an Enhance installation, kept apart from the
// file work: loading one downloaded package, and building the engine from the
// two compiled models once.

#include <filesystem>

namespace bc::EnhanceModel::detail {

// Loads the package folder with the model runtime (its signature, the graph's
// digest, the graph itself); throws whatever the runtime throws.
void loadPackage(const std::filesystem::path& folder);

// Builds an Enhance engine from the two compiled models and drops it; its
// failures are thrown unchanged.
void trialLoad(const std::filesystem::path& encoder, const std::filesystem::path& decoder);

}  // namespace bc::EnhanceModel::detail
