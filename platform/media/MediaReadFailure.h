#pragma once
// FFmpeg could not open or decode a file: damaged, unknown, or not media.

#include <string>
#include <utility>

#include "platform/errors/Failure.h"

namespace bc::media {

class MediaReadFailure : public Failure {
public:
    using Failure::Failure;
};

// FFmpeg knows the file's format for certain, but it is not one the program
// opens (media/MediaFormats.h): the file is not damaged, only of another kind.
class FormatNotAccepted : public MediaReadFailure {
public:
    FormatNotAccepted(std::string detail, std::string demuxer, std::string label)
        : MediaReadFailure(std::move(detail)), demuxer_(std::move(demuxer)), label_(std::move(label)) {}
    // FFmpeg's demuxer name ("rm", "matroska,webm").
    const std::string& demuxer() const noexcept { return demuxer_; }
    // The format's name for the user ("RealMedia").
    const std::string& label() const noexcept { return label_; }

private:
    std::string demuxer_;
    std::string label_;
};

}  // namespace bc::media
