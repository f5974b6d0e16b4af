/*
 * Builds the failure with the sentence for its code: fileReadUnknown gets the nothing-loaded text,
 * any other code the mismatch text.
 */
#include "BrindlecoveDirect/Playback/PlaybackFailure.h"

#include "BrindlecoveDirect/Playback/PlaybackStrings.h"

namespace bc::playback {

PreviewAudioFailure::PreviewAudioFailure(Code code)
    : Failure(code == Code::fileReadUnknown ? texts::kNothingLoaded : texts::kAudioMismatch),
      code_(code) {}

}  // namespace bc::playback
