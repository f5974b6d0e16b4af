/*
 * Builds each kind of Opus failure with its finished sentence and the payload that callers can
 * inspect and compare. Sentences are put together here from shared text fragments, so throwing
 * code passes only a detail, a kind or a count.
 */
#include "containers/OpusContainer/OpusFileFailure.h"

#include "containers/OpusContainer/OpusContainerStrings.h"
#include "platform/text/Format.h"

namespace bc {

namespace S = OpusContainerStrings;

OpusFileFailure OpusFileFailure::damaged(std::string detail) {
    // The sentence copies the detail before the next statement moves it into the payload.
    std::string sentence = std::string(S::damagedBefore) + detail + std::string(S::damagedAfter);
    return {Case::damaged, std::move(sentence), std::move(detail), 0};
}

OpusFileFailure OpusFileFailure::unsupportedChannels(int count) {
    std::string sentence = std::string(S::channelsBefore) + formatInteger(count) + std::string(S::channelsAfter);
    return {Case::unsupportedChannels, std::move(sentence), {}, count};
}

// Equality ignores the sentence, so this equals unsupportedChannels with the same count.
OpusFileFailure OpusFileFailure::unsupportedChannelLayout(int count) {
    return {Case::unsupportedChannels, std::string(S::channelLayout), {}, count};
}

OpusFileFailure OpusFileFailure::chainedChannels(int first, int other) {
    std::string sentence = std::string(S::chainedBefore) + formatInteger(first) + std::string(S::chainedAnd) +
                           formatInteger(other) + std::string(S::chainedAfter);
    return {Case::unsupportedChannels, std::move(sentence), {}, other};
}

OpusFileFailure OpusFileFailure::notOpus(std::string kind) {
    // One particular kind selects a complete sentence of its own instead of being inserted into
    // the general one.
    std::string sentence = kind == S::noAudioKind
                               ? std::string(S::noAudioTrack)
                               : std::string(S::notOpusBefore) + kind + std::string(S::notOpusAfter);
    return {Case::notOpus, std::move(sentence), std::move(kind), 0};
}

OpusFileFailure OpusFileFailure::codecUnavailable() {
    return {Case::codecUnavailable, std::string(S::codecUnavailable), {}, 0};
}

}  // namespace bc
