/*
 * Builds a failure's message from its kind, followed by a colon and the detail when there is one.
 */
#include "engines/StudioNetwork/ReuseFailure.h"

namespace bc {

namespace {

std::string kindText(ReuseFailure::Kind kind) {
    switch (kind) {
        case ReuseFailure::Kind::missingFiles: return "studio network files missing";
        case ReuseFailure::Kind::damagedWeights: return "studio network weights damaged";
        case ReuseFailure::Kind::invalidInput: return "invalid input for the studio network";
        case ReuseFailure::Kind::invalidOutput: return "invalid output of the studio network";
    }
    // Reached only by a value outside the enumeration, since the switch covers its four kinds.
    return "studio network failure";
}

}  // namespace

ReuseFailure::ReuseFailure(Kind kind, std::string detail)
    : Failure(detail.empty() ? kindText(kind) : kindText(kind) + ": " + detail), kind_(kind) {}

}  // namespace bc
