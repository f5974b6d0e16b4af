#include "BrindlecoveDirect/Playback/PlaybackFailure.h"

#include "BrindlecoveDirect/Playback/PlaybackStrings.h"

namespace bc {

PreviewAudioFailure::PreviewAudioFailure(Code code)
    : Failure(code == Code::fileReadUnknown ? playbackStrings::kNothingLoaded : playbackStrings::kAudioMismatch),
      code_(code) {}

}  // namespace bc
