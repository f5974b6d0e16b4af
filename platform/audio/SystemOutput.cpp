/*
 * Chooses the audio output from one environment variable, read afresh at every call. The
 * comparison is exact and case-sensitive, so an empty value also selects PortAudio.
 */
#include "platform/audio/SystemOutput.h"

#include "platform/audio/NullOutput.h"
#include "platform/audio/PortAudioOutput.h"

#include <cstdlib>
#include <string_view>

namespace bc::audio {

bool silentOutputRequested() {
    const char* value = std::getenv(kOutputVariable);
    return value != nullptr && std::string_view(value) == "null";
}

std::unique_ptr<AudioOutput> makeSystemOutput() {
    if (silentOutputRequested()) return std::make_unique<NullOutput>();
    return std::make_unique<PortAudioOutput>();
}

}  // namespace bc::audio
