#pragma once
// Where decoded audio goes on a recording's timeline: the one rule every
// reader follows (FFmpeg's demuxers, the Matroska extraction, Ogg), the rule
// of ffmpeg's timestamp-keeping decode (aresample=async=1:first_pts=0).
// docs/timestamps.md explains it with the cases it settles.
//
// - Positions count from the file's start, the earliest timestamp of any of
//   its tracks (the reader subtracts it), so a clock offset all tracks share
//   is dropped and a track that starts late keeps its lead.
// - Blocks are placed back to back while their timestamps agree with the
//   running count within kToleranceSeconds; beyond it a gap becomes silence
//   and an overlap is trimmed from the block's start.
// - In a format whose clock may jump, a jump (more than kJumpSeconds either
//   way, or back beyond the tolerance) is corrected: the block follows on,
//   and so do the blocks after it.
// - A timestamp beyond the container's own length (plus a margin) is damage:
//   the block follows on, no silence is written for it.
// - The timeline never holds more than `limit` frames (what was reserved).

#include <cstdint>
#include <optional>

namespace bc::media {

struct PlacementClock {
    double rate = 48000;  // frames per second of the positions given
    bool mayJump = false;  // the format marks its clock as one that may jump (MPEG-TS/PS, Ogg)
    // The container's own length in frames; none when it states none.
    std::optional<std::int64_t> length;
    // Most frames the timeline may hold; none: no bound.
    std::optional<std::int64_t> limit;
};

// What to do with one block of `frames` frames.
struct Placement {
    std::int64_t silence = 0;  // frames of silence before it
    std::int64_t skip = 0;  // frames dropped from its start
    std::int64_t keep = 0;  // frames kept after those
};

class TimestampPlacement {
public:
    static constexpr double kToleranceSeconds = 0.1;  // ffmpeg's aresample min_hard_comp
    static constexpr double kJumpSeconds = 10.0;  // ffmpeg's dts_delta_threshold

    explicit TimestampPlacement(PlacementClock clock);

    // `position`: the block's first frame from the file's start; none for a
    // block without a time (it follows the one before).
    Placement place(std::optional<std::int64_t> position, std::int64_t frames);

    // Frames on the timeline so far, silence included.
    std::int64_t placed() const { return placed_; }
    std::int64_t tolerance() const { return tolerance_; }
    // Where a timestamp starts to be damage rather than a gap.
    std::optional<std::int64_t> damageFrom() const { return damageFrom_; }

private:
    Placement follow(std::int64_t frames);

    PlacementClock clock_;
    std::int64_t tolerance_;
    std::int64_t jump_;
    std::optional<std::int64_t> damageFrom_;
    bool started_ = false;
    std::int64_t offset_ = 0;  // correction of jumps so far
    std::int64_t placed_ = 0;
};

}  // namespace bc::media
