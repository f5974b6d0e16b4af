/*
 * Turns a failure kind into its user sentence, which the constructor hands to the base class as
 * the message while the kind is kept for comparing and hashing.
 */
#include "Processing/Audio/AudioFailure.h"

#include <string>

#include "Processing/Audio/AudioStrings.h"

namespace bc {

std::string_view AudioFailure::sentence(Kind kind) {
    switch (kind) {
        case Kind::unsupportedChannels: return strings::kAudioUnsupportedChannels;
        case Kind::empty: return strings::kAudioEmpty;
        case Kind::invalidOutput: return strings::kAudioInvalidOutput;
        case Kind::destinationExists: return strings::kAudioDestinationExists;
        case Kind::invalidSettings: return strings::kAudioInvalidSettings;
        case Kind::missingModel: return strings::kAudioMissingModel;
        case Kind::invalidModel: return strings::kAudioInvalidModel;
        case Kind::nonfiniteInput: return strings::kAudioNonfiniteInput;
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new kind lacks its case.
    return strings::kAudioInvalidOutput;
}

AudioFailure::AudioFailure(Kind kind) : Failure(std::string(sentence(kind))), kind_(kind) {}

}  // namespace bc
