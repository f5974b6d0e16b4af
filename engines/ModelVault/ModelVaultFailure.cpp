/*
 * Composes a vault failure's message from its kind and detail, behind two named factories.
 */
#include "engines/ModelVault/ModelVaultFailure.h"

#include <utility>

namespace bc {

// The base is initialised first, so it reads the detail before the member takes it.
ModelVaultFailure::ModelVaultFailure(Kind kind, std::string detail)
    : Failure(kind == Kind::missing ? std::string("model pack missing") : "model pack damaged: " + detail),
      kind_(kind),
      detail_(std::move(detail)) {}

ModelVaultFailure ModelVaultFailure::missing() { return ModelVaultFailure(Kind::missing, {}); }

ModelVaultFailure ModelVaultFailure::damaged(std::string detail) {
    return ModelVaultFailure(Kind::damaged, std::move(detail));
}

}  // namespace bc
