/*
 * Picks the user sentence for a failure kind and hands it to the base Failure before kind_ is set,
 * which works because sentence() is static and uses its argument alone.
 */
#include "engines/Enhance/EnhanceFailure.h"

#include <string>

#include "engines/Enhance/EnhanceStrings.h"

namespace bc {

EnhanceFailure::EnhanceFailure(Kind kind) : Failure(std::string(sentence(kind))), kind_(kind) {}

std::string_view EnhanceFailure::sentence(Kind kind) {
    switch (kind) {
    case Kind::invalidInput: return strings::kEnhanceInvalidInput;
    case Kind::modelUnavailable: return strings::kEnhanceModelUnavailable;
    case Kind::modelDamaged: return strings::kEnhanceModelDamaged;
    case Kind::invalidOutput: return strings::kEnhanceInvalidOutput;
    }
    return strings::kEnhanceInvalidOutput;
}

}  // namespace bc
