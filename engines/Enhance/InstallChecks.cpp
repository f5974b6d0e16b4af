#include "engines/Enhance/InstallChecks.h"

namespace bc::EnhanceModel::detail {

// Until the engine is built on the model runtime, a package is accepted on
// its verified sizes and digests alone.
void loadPackage(const std::filesystem::path&) {}
void trialLoad(const std::filesystem::path&, const std::filesystem::path&) {}

}  // namespace bc::EnhanceModel::detail
