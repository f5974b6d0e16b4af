#pragma once
// Where Opus packets were lost from a timed container (a WebM block whose
// track number was damaged, a block cut out): the blocks' times run ahead of
// the packets' own lengths, and silence of the lost length keeps every later
// packet at its time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "containers/OpusContainer/OpusFile.h"
#include "platform/media/TimestampPlacement.h"

namespace bc::OpusFile {

// One block of the track: the index of its first packet and its time, in
// nanoseconds on the container's timeline.
struct TimedBlock {
    std::size_t firstPacket = 0;
    std::int64_t nanoseconds = 0;
};

// Where the placement rule (platform/media/TimestampPlacement.h) puts each
// block of an Opus stream, whose times are exact, counted from the first
// block: the silence before a block whose time lies after the end of the
// packets before it (a lost packet), and the frames cut where a block
// overlaps the ones before it (a negative gap). A damaged time, a time
// beyond `statedFrames` (the container's length, when it states one) plus
// the rule's margin, and, with `clockMayJump` (Ogg), a jump of the clock get
// none. `othersRun`: where the file's other tracks' stamps run, in frames
// from the first block (a picture running through a gap at the end). `at` is in the trimmed output (after `preSkip`); gaps inside the
// pre-skip or at or after `frames` are left out.
std::vector<SilenceGap> silenceForLostPackets(std::span<const int> samples, std::span<const TimedBlock> blocks,
                                              std::int64_t preSkip, std::int64_t frames,
                                              std::optional<std::int64_t> statedFrames = std::nullopt, bool clockMayJump = false,
                                              std::vector<media::StampRun> othersRun = {});

// How a WebM or Matroska Opus track's CodecDelay and its header's pre-skip
// combine, as players (FFmpeg, browsers) read them: the header's pre-skip is
// what the decoder discards, and CodecDelay moves the track on the
// timeline. Where they disagree (FFmpeg writes a CodecDelay at the input's
// rate, 52 frames for 312 of pre-skip from 8 kHz input), the audio after
// the pre-skip starts that much later, silence before it; audio that would
// play before time zero is dropped. Without a CodecDelay, the header rules.
struct TrackDelay {
    std::int64_t preSkip = 0;  // decoded frames dropped at the start
    std::int64_t leadingSilence = 0;  // frames of silence before the rest
};
TrackDelay trackDelay(std::int64_t headerPreSkip, std::uint64_t codecDelayNanoseconds);

}  // namespace bc::OpusFile
