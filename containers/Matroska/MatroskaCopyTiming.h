#pragma once
// Where a copy's cleaned audio plays on the source's own clock. The decoded
// recording starts at the file's earliest block of any track (see
// platform/media/TimestampPlacement.h), so its frame n played at that time
// plus n / 48,000 s. The copy keeps the source's clock: its cleaned track is
// written from there, without the decoded frames before the replaced
// track's own first sample (the silence a decode puts in front of a track
// that starts late), so that every cleaned sample plays where the sample it
// came from played and the track starts where the source's started.

#include <cstdint>
#include <optional>

#include "containers/Matroska/MatroskaReader.h"
#include "containers/OpusContainer/Bytes.h"

namespace bc::Matroska {

struct CopyTiming {
    std::uint64_t scale = 1'000'000;  // nanoseconds per Segment tick
    std::int64_t originNanoseconds = 0;  // where the decoded recording's frame 0 plays
    std::int64_t firstSampleNanoseconds = 0;  // where the replaced track's first sample plays
    std::optional<std::int64_t> pictureNanoseconds;  // the first video track's earliest block
    std::int64_t leadFrames = 0;  // decoded frames before that first sample: left out of the copy

    // Where the copy's first cleaned sample plays (decoded frame leadFrames).
    std::int64_t startNanoseconds() const;
    // How far a copy's times may be off: 1 ms, or the file's tick when coarser.
    std::int64_t toleranceNanoseconds() const;
    std::int64_t toleranceFrames() const;
};

// The source's timing for a copy replacing audio track `trackNumber` (which
// must have a block); damaged() when a time does not fit 64 bits or the
// track has no block.
CopyTiming copyTiming(ByteView bytes, const Layout& layout, std::int64_t trackNumber);

}  // namespace bc::Matroska
