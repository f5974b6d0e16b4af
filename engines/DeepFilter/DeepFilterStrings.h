#pragma once
// Sentences of the fast engine shown to the user.

#include <string>

namespace bc::strings {

inline std::string fastWeightsMissing(const std::string& name) {
    return "The Fast model weights are missing \u201C" + name + "\u201D.";
}
inline std::string fastWeightsUnexpectedShape(const std::string& name) {
    return "The Fast model weights have an unexpected shape for \u201C" + name + "\u201D.";
}
inline constexpr const char* kFastInvalidAudio = "The Fast model produced invalid audio.";

}  // namespace bc::strings
