#pragma once
// The video road of an export for MPEG-4 and QuickTime sources: a copy of
// the source movie with the chosen audio track's media replaced by the
// cleaned AAC file, and the check that the copy still matches its source.

#include <filesystem>

#include "Processing/Media/MediaTypes.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/mediaexport/IsoBmff.h"

namespace bc::VideoRemux {

// Writes `output` ("mp4": MPEG-4, else QuickTime). MediaFailure::unsupported
// (container text) when the tracks can't go into that container,
// MediaFailure::invalidVideo when the movie or the cleaned file can't be
// copied, file-system errors unchanged, the check's error when cancelled.
void exportVideo(const PreparedMedia& prepared, const std::filesystem::path& cleanedAac, const std::filesystem::path& output,
                 const CancellationCheck& cancelled = neverCancelled);

// MediaFailure::invalidVideo unless `output` keeps the source's track
// layout, length, and first video track's codec, orientation, colour (and
// with the widened pass-through its HDR description) and timing. Read by our
// own box reader.
void verifyVideo(const std::filesystem::path& source, const std::filesystem::path& output);

// The comparison itself, over two read movies (true when they match).
bool moviesMatch(const media::isobmff::Movie& source, const media::isobmff::Movie& output, bool extendedPassthrough);

}  // namespace bc::VideoRemux
