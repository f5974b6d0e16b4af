#pragma once
// The sentences voice polish shows the user.

#include <string>

#include "platform/text/Format.h"

namespace bc::PolishStrings {

inline constexpr const char* mostlyNonSpeech = "Mostly non-speech audio: tone and level shaping are limited.";
inline constexpr const char* loudnessLimitedPrefix = "Loudness limited";

inline std::string loudnessLimited(double lufs) {
    return "Loudness limited to about " + formatFixed(lufs, 1) + " LUFS to avoid distortion.";
}

}  // namespace bc::PolishStrings
