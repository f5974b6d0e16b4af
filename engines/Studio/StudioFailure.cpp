/*
 * Pairs each failure kind with its user sentence and passes that to the Failure base. The
 * factories are the way to build one from outside, and only startFailed carries a detail.
 */
#include "engines/Studio/StudioFailure.h"

#include <fmt/format.h>

#include "engines/Studio/StudioStrings.h"

namespace bc {

namespace {

std::string sentence(StudioFailure::Kind kind, const std::string& detail) {
    switch (kind) {
        case StudioFailure::Kind::startFailed:
            return fmt::format(studio_strings::kStartFailed, detail);
        case StudioFailure::Kind::invalidInput: return std::string(studio_strings::kInvalidInput);
        case StudioFailure::Kind::modelUnavailable: return std::string(studio_strings::kModelUnavailable);
        case StudioFailure::Kind::modelDamaged: return std::string(studio_strings::kModelDamaged);
        case StudioFailure::Kind::invalidOutput: return std::string(studio_strings::kInvalidOutput);
    }
    // Reached only by a value outside the enum. Having no default case lets the compiler warn when
    // a new kind lacks a sentence.
    return {};
}

}  // namespace

// The base is initialised first, so sentence reads the detail before it is moved into detail_.
StudioFailure::StudioFailure(Kind kind, std::string detail)
    : Failure(sentence(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

StudioFailure StudioFailure::startFailed(std::string detail) { return StudioFailure(Kind::startFailed, std::move(detail)); }
StudioFailure StudioFailure::invalidInput() { return StudioFailure(Kind::invalidInput, {}); }
StudioFailure StudioFailure::modelUnavailable() { return StudioFailure(Kind::modelUnavailable, {}); }
StudioFailure StudioFailure::modelDamaged() { return StudioFailure(Kind::modelDamaged, {}); }
StudioFailure StudioFailure::invalidOutput() { return StudioFailure(Kind::invalidOutput, {}); }

}  // namespace bc
