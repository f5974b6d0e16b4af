#pragma once
// The video road of an export for MPEG-4 and QuickTime sources: a copy of
// the source movie with the chosen audio track's media replaced by the
// cleaned AAC file, and the check that the copy still matches its source.

#include <filesystem>
#include <functional>

#include "Processing/Media/MediaTypes.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/mediaexport/IsoBmff.h"

namespace bc::VideoRemux {

// Seams of the copy, replaceable in tests: after FFmpeg wrote the copy, and
// the repair of its video sample descriptions and track headers.
struct Steps {
    std::function<void(const std::filesystem::path& output)> afterCopy;
    std::function<void(const std::filesystem::path& output, const std::filesystem::path& source,
                       const media::isobmff::Movie& sourceMovie)>
        repair;
};

// Refuses, before any work, a copy that exportVideo would refuse for what the
// source is: MediaFailure::invalidVideo for a movie our reader can't read,
// MediaFailure::unsupported (container text) when its tracks can't go into
// that container ("mp4": MPEG-4, else QuickTime).
void requireCopyable(const std::filesystem::path& source, const std::filesystem::path& output);

// A copy of the MPEG-4/QuickTime source movie with the prepared track's
// media replaced by `cleanedAac`, written to `output` ("mp4": MPEG-4, else
// QuickTime). MediaFailure::unsupported (container text) when the tracks
// can't go into that container, MediaFailure::invalidVideo when the movie or
// the cleaned file can't be copied, file-system errors unchanged, the
// check's error when cancelled. FFmpeg's copy is checked before
// the repair for everything the repair does not put back (copyMatchesSource);
// after it, the video sample descriptions must be the source's, byte for
// byte, and nothing else may have changed (repairKeptTheRest). Either
// failing is MediaFailure::invalidVideo.
void exportVideo(const PreparedMedia& prepared, const std::filesystem::path& cleanedAac, const std::filesystem::path& output,
                 const CancellationCheck& cancelled = neverCancelled, const Steps& steps = {});

// FFmpeg's copy against its source, before the repair: what moviesMatch
// compares, except that a sample-entry box the copy lacks (FFmpeg drops
// boxes it does not know) is left to the repair and "btrt" may differ;
// every box the copy has must equal the source's, colour included.
bool copyMatchesSource(const media::isobmff::Movie& source, const media::isobmff::Movie& copy);

// The repaired copy against the copy before the repair: each video track's
// sample description is now the source's exactly, enabled flags and
// volumes are the source's, and every other field is unchanged.
bool repairKeptTheRest(const media::isobmff::Movie& source, const media::isobmff::Movie& copy,
                       const media::isobmff::Movie& repaired);

// Whether the copy plays the cleaned audio on the clock it was rendered on:
// the copy's track `trackId` presents its media's time 0 where the cleaned
// file's first audio track presents it (both movies' time 0 being the
// decoded recording's first frame), within 1 ms, with the same samples;
// `offsetSeconds` later where the decoded recording starts after a clock
// offset the source's tracks share.
bool cleanedAudioInPlace(const media::isobmff::Movie& cleaned, const media::isobmff::Movie& copy, std::uint32_t trackId,
                         double offsetSeconds = 0);

// MediaFailure::invalidVideo unless `output` keeps the source's track
// layout, length, and first video track's codec, orientation, colour (and
// with the widened pass-through its HDR description) and timing, as our own
// box reader sees them.
void verifyVideo(const std::filesystem::path& source, const std::filesystem::path& output);

// The comparison itself, over two read movies (true when they match).
bool moviesMatch(const media::isobmff::Movie& source, const media::isobmff::Movie& output, bool extendedPassthrough);

}  // namespace bc::VideoRemux
