#pragma once
// FFmpeg could not open or decode a file: damaged, unknown, or not media.

#include "platform/errors/Failure.h"

namespace bc::media {

class MediaReadFailure : public Failure {
public:
    using Failure::Failure;
};

}  // namespace bc::media
