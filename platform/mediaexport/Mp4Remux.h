#pragma once
// A copy of an MPEG-4 or QuickTime movie by FFmpeg stream copy with one
// audio track's media taken from another file: no picture is re-encoded.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/concurrency/Cancellation.h"

namespace bc::media {

struct Mp4RemuxRequest {
    std::filesystem::path source;  // the movie
    std::filesystem::path replacement;  // a file whose first audio stream replaces the track
    std::int32_t replacedTrackId = 0;  // tkhd track ID in the source
    std::filesystem::path output;  // created exclusively
    bool mp4 = true;  // MPEG-4, else QuickTime
    std::uint32_t movieTimescale = 0;  // the source's; 0 leaves FFmpeg's
    // Tracks whose sample description has no colour box: none is invented.
    std::vector<std::int32_t> tracksWithoutColour;
};

// Every stream of the source, in order, keeps its track ID, codec tag,
// language, disposition, side data (rotation, HDR) and metadata.
// SystemFailure for file errors (a full disk stays ENOSPC),
// MediaReadFailure when FFmpeg refuses, the check's error when cancelled.
void remuxReplacingAudio(const Mp4RemuxRequest& request, const CancellationCheck& cancelled = neverCancelled);

// Whether the muxer for that kind of file accepts the source's streams
// (codec IDs and tags) at all.
bool canRemux(const std::filesystem::path& source, bool mp4);

}  // namespace bc::media
