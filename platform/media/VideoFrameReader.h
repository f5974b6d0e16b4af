#pragma once
// Decodes the picture of a video file frame by frame, for the preview: the
// first video stream (cover art is not one), each frame converted to 32-bit
// RGB at its displayed size (square pixels, turned and mirrored as the
// stream's display matrix says; pictures larger than 4K shrunk to 4K's area). Opened through the same locked-down FFmpeg
// input as everything else: the file and nothing but the file.

#include "platform/media/MediaTime.h"
#include "platform/media/VideoFrame.h"

#include <filesystem>
#include <memory>

namespace bc::media {

class VideoFrameReader {
public:
    // Throws SystemFailure when the file can't be opened, MediaReadFailure
    // when FFmpeg refuses it, it has no video stream or no decoder for it.
    explicit VideoFrameReader(const std::filesystem::path& path);
    ~VideoFrameReader();
    VideoFrameReader(const VideoFrameReader&) = delete;
    VideoFrameReader& operator=(const VideoFrameReader&) = delete;

    // The frame shown at `time` (the last one starting at or before it; the
    // first frame for a time before it), and from there on next() goes on.
    // Null when the stream has no frame. Throws MediaReadFailure when the
    // frames up to it can't be decoded.
    std::shared_ptr<const VideoFrame> seek(MediaTime time);
    // The frame after the last one given, in presentation order; null at the
    // end. A packet that fails to decode is skipped.
    std::shared_ptr<const VideoFrame> next();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bc::media
