/*
 * Holds the fixed sentences that AudioFailure picks by kind and carries as its message.
 */
#pragma once
// Sentences the audio core shows to the user.

#include <string_view>

namespace bc::strings {

// These views point at string literals, which live as long as the program, so they can be passed
// on freely without a copy.
inline constexpr std::string_view kAudioUnsupportedChannels = "Choose a mono or stereo recording. Surround audio is not supported yet.";
inline constexpr std::string_view kAudioEmpty = "The recording contains no audio samples.";
// Doubles as the fallback sentence for a kind value that matches no enumerator.
inline constexpr std::string_view kAudioInvalidOutput = "Audio processing produced an invalid result. Your original is unchanged.";
inline constexpr std::string_view kAudioDestinationExists = "Choose a new output filename. Existing files are never overwritten.";
inline constexpr std::string_view kAudioInvalidSettings = "Choose WAV or M4A output and a cleanup amount between 0 and 100%.";
inline constexpr std::string_view kAudioMissingModel = "The bundled audio model is missing. Reinstall the app.";
inline constexpr std::string_view kAudioInvalidModel = "The audio model failed its integrity check. Reinstall the original model.";
// Finite samples beyond kLargestSample lead here as well, since requireAacEncodable throws the
// same kind.
inline constexpr std::string_view kAudioNonfiniteInput =
    "The recording contains invalid audio samples. Try exporting it again from the original source.";

}  // namespace bc::strings
