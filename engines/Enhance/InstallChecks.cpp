/*
 * Each check does the real load or construction and discards the result, so returning without an
 * exception is the whole success signal.
 */
#include "engines/Enhance/InstallChecks.h"

#include "engines/CompiledModels/CompiledModel.h"
#include "engines/Enhance/EnhanceEngine.h"

namespace bc::EnhanceModel::detail {

void loadPackage(const std::filesystem::path& folder) {
    modelrt::CompiledModel::load(folder, modelrt::ComputeUnits::cpuAndGPU);
}

void trialLoad(const std::filesystem::path& encoder, const std::filesystem::path& decoder) {
    EnhanceEngine engine(encoder, decoder);
}

}  // namespace bc::EnhanceModel::detail
