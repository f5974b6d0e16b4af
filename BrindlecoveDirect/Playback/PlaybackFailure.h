#pragma once
// Failures the preview driver raises itself: a request it cannot carry out
// (nothing loaded) and audio that does not fit the loaded recording.

#include "platform/errors/Failure.h"

namespace bc::playback {

class PreviewAudioFailure : public Failure {
public:
    enum class Code {
        fileReadUnknown = 256,  // nothing is loaded to play
        fileReadCorruptFile = 259,  // audio of another length or shape than the recording
    };

    explicit PreviewAudioFailure(Code code);
    Code code() const noexcept { return code_; }

private:
    Code code_;
};

}  // namespace bc::playback
