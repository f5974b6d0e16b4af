/*
 * Builds the failures thrown by Matroska work. Where there is a payload, it is set between two
 * fixed texts to make the sentence the base class holds, and the bare payload is kept beside it,
 * so equality compares case and payload.
 */
#include "containers/Matroska/MatroskaFailure.h"

#include "containers/Matroska/MatroskaStrings.h"

namespace bc {

namespace S = MatroskaStrings;

namespace {
std::string wrap(std::string_view before, const std::string& text, std::string_view after) {
    std::string sentence(before);
    sentence += text;
    sentence += after;
    return sentence;
}
}  // namespace

MatroskaFailure MatroskaFailure::damaged(std::string detail) {
    // The sentence is built first because the return moves the payload away.
    std::string sentence = wrap(S::damagedBefore, detail, S::damagedAfter);
    return {Case::damaged, std::move(sentence), std::move(detail)};
}

MatroskaFailure MatroskaFailure::unsupportedCodec(std::string name) {
    std::string sentence = wrap(S::unsupportedBefore, name, S::unsupportedAfter);
    return {Case::unsupportedCodec, std::move(sentence), std::move(name)};
}

MatroskaFailure MatroskaFailure::outputCheckFailed(std::string detail) {
    std::string sentence = wrap(S::checkBefore, detail, S::checkAfter);
    return {Case::outputCheckFailed, std::move(sentence), std::move(detail)};
}

MatroskaFailure MatroskaFailure::noAudio() { return {Case::noAudio, std::string(S::noAudio), {}}; }

}  // namespace bc
