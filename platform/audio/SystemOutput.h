#pragma once
// The output the preview plays through on this machine.
//
// BRINDLECOVE_AUDIO_OUTPUT=null makes it the silent real-time output
// (NullOutput) instead of the sound device: for sessions that must stay
// quiet or have no sound at all (the window's tests under Xvfb). Any other
// value, or none, gives the default device through PortAudio.

#include "platform/audio/AudioOutput.h"

#include <memory>

namespace bc::audio {

inline constexpr const char* kOutputVariable = "BRINDLECOVE_AUDIO_OUTPUT";

// True when the environment asks for the silent output.
bool silentOutputRequested();

// A new, unopened output: nothing touches the sound system before its start.
std::unique_ptr<AudioOutput> makeSystemOutput();

}  // namespace bc::audio
