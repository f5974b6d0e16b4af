/*
 * Holds the preview's sentences as inline constants, one copy shared by the failure constructor
 * and the playback model.
 */
#pragma once
// Sentences of the preview shown to the user.

namespace bc::playback::texts {

inline constexpr const char* kNothingLoaded = "There is no recording loaded to play.";
inline constexpr const char* kAudioMismatch = "The preview audio doesn’t match the recording.";
inline constexpr const char* kStartFailed = "Playback couldn’t start. Try Play again or reopen the recording.";
inline constexpr const char* kReadFailed =
    "Playback stopped because the cleaned audio could not be read. Process the recording again.";
inline constexpr const char* kOutputChanged = "Audio output changed. Press Play to resume on the current device.";
// Set as the failure while playback runs on, so a failure text doesn't by itself mean that
// playback stopped.
inline constexpr const char* kSilentOutput = "No audio output is available, so the preview is silent.";

}  // namespace bc::playback::texts
