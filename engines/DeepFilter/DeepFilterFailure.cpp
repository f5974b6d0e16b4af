/*
 * Builds the fast engine's failures through factories that pair a kind with the finished user
 * sentence, which goes to the base class; the two weight failures also keep the tensor's name.
 */
#include "engines/DeepFilter/DeepFilterFailure.h"

#include <utility>

#include "engines/DeepFilter/DeepFilterStrings.h"

namespace bc {

DeepFilterFailure::DeepFilterFailure(Kind kind, std::string name, std::string sentence)
    : Failure(std::move(sentence)), kind_(kind), name_(std::move(name)) {}

DeepFilterFailure DeepFilterFailure::missingWeight(std::string name) {
    // Formatted before the call because argument order is unspecified: inside it, the name might
    // already be moved from.
    std::string sentence = strings::fastWeightsMissing(name);
    return DeepFilterFailure(Kind::missingWeight, std::move(name), std::move(sentence));
}

DeepFilterFailure DeepFilterFailure::unexpectedShape(std::string name) {
    std::string sentence = strings::fastWeightsUnexpectedShape(name);
    return DeepFilterFailure(Kind::unexpectedShape, std::move(name), std::move(sentence));
}

DeepFilterFailure DeepFilterFailure::nonFiniteOutput() {
    return DeepFilterFailure(Kind::nonFiniteOutput, {}, strings::kFastInvalidAudio);
}

}  // namespace bc
