#pragma once
// Where the preview's picture goes; the window's picture widget is one.

#include "platform/media/VideoFrame.h"

#include <memory>

namespace bc::playback {

class FrameSink {
public:
    virtual ~FrameSink() = default;

    // The picture to show from now on, or null when there is none any more
    // (the recording was unloaded or has no picture). Called on the picture
    // player's decode thread, one call at a time; it must return at once:
    // hand the frame to the interface thread, never wait for it there.
    virtual void present(std::shared_ptr<const media::VideoFrame> frame) = 0;
};

}  // namespace bc::playback
