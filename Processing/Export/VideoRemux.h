#pragma once
// The video road of an export for MPEG-4 and QuickTime sources: a copy of
// the source movie with the chosen audio track's media replaced by the
// cleaned AAC file, and the check that the copy still matches its source.

#include <filesystem>

#include "Processing/Media/MediaTypes.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/mediaexport/IsoBmff.h"

namespace bc::VideoRemux {

// The work of MediaService::exportVideo.
void exportVideo(const PreparedMedia& prepared, const std::filesystem::path& cleanedAac, const std::filesystem::path& output,
                 const CancellationCheck& cancelled = neverCancelled);

// The work of MediaService::verifyVideo, read by our own box reader.
void verifyVideo(const std::filesystem::path& source, const std::filesystem::path& output);

// The comparison itself, over two read movies (true when they match).
bool moviesMatch(const media::isobmff::Movie& source, const media::isobmff::Movie& output, bool extendedPassthrough);

}  // namespace bc::VideoRemux
