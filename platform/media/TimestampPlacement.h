#pragma once
// Where decoded audio goes on a recording's timeline: the one rule every
// reader follows (FFmpeg's demuxers, the Matroska extraction, the Ogg and
// WebM Opus readers), held to the source's own content.
// docs/timestamps.md explains it with the cases it settles.
//
// - Positions count from the file's start, the earliest timestamp of any of
//   its tracks (the reader subtracts it), so a clock offset all tracks share
//   is dropped and a track that starts late keeps its lead.
// - Blocks follow each other while their timestamps agree with the running
//   count within the clock's tolerance: a millisecond where the container's
//   times are exact (its sample count or tick), kToleranceSeconds where they
//   are not.
// - A stamp that stands still, or creeps by a tick, while the blocks before
//   it carry audio carries no time: the block follows on. That is how a
//   muxer repairs stamps that go back (ffmpeg writes each later packet at
//   the last stamp, or a tick after it, until the true stamps catch up).
// - A block that departs from the running count is held until the blocks
//   after it tell: when one comes back to the old timeline within
//   kDepartureSeconds of timed audio, the whole held run was damage,
//   whichever way each part of it went (a run ahead and its muxer's repair),
//   and its blocks follow on. So does a departure ahead at the very end that
//   is longer than the timed audio after it and than kEndDamageSeconds (a
//   damaged last stamp never adds time), unless another track's stamps run through
//   it (the picture proves the clock ran). A departure that lasts is real: a
//   gap becomes silence and an overlap is trimmed to its stamp, to the
//   sample, however many blocks it covers; the blocks after it that leave it
//   again are judged anew.
// - In a format whose clock may jump, a lasting jump (more than kJumpSeconds
//   either way, or back beyond the tolerance) is a new clock: the blocks
//   follow on.
// - A timestamp beyond the container's own length (plus a margin) is damage:
//   the block follows on, no silence is written for it.
// - The timeline never holds more than `limit` frames (what was reserved).

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace bc::media {

// A stretch of the file's timeline (frames from its start) over which a
// track's stamps run without a break.
struct StampRun {
    std::int64_t from = 0, to = 0;
};

// Whether a stamp `moved` frames after the one before, with `played` frames
// of audio since that one, stands still (or creeps by a tick): then it
// carries no time, as a muxer's stack of packets on one stamp does.
bool standsStill(std::int64_t moved, std::int64_t played, double rate);

// The runs of `stamps` (any order) whose neighbours lie within `gap`.
std::vector<StampRun> stampRuns(std::vector<std::int64_t> stamps, std::int64_t gap);

// Where a file's timeline starts: the earliest stamp of any of its tracks,
// as the undamaged stamps put it. A run of a track's stamps more than a
// second before its own start that comes back to its timeline within
// kDepartureSeconds (a block or a Cluster stamped 0 on a clock that starts
// at an hour) is damage, as the placement rule reads it, and moves nothing.
class TimelineStart {
public:
    explicit TimelineStart(double unitsPerSecond);
    // The next stamp of `track`, in the file's order.
    void add(std::int64_t track, std::int64_t stamp);
    // None before any stamp.
    std::optional<std::int64_t> start() const;

private:
    struct Track {
        std::int64_t first = 0, last = 0;
        std::optional<std::int64_t> runFrom, runTo;  // a run before `first`, not yet told
    };
    std::int64_t slack_, horizon_;
    std::map<std::int64_t, Track> tracks_;
};

struct PlacementClock {
    double rate = 48000;  // frames per second of the positions given
    bool mayJump = false;  // the format marks its clock as one that may jump (MPEG-TS/PS, Ogg)
    // The container's own length in frames; none when it states none.
    std::optional<std::int64_t> length;
    // Most frames the timeline may hold; none: no bound.
    std::optional<std::int64_t> limit;
    // The container's times are exact (Matroska/WebM blocks, MP4/MOV sample
    // tables and fragments, Ogg Opus and FLAC granules).
    bool exact = false;
    // An exact clock whose stamps may sit off its packets by more than its
    // tick (Vorbis from Ogg: a quarter of a short block), in seconds.
    std::optional<double> exactTolerance;
    // Where the file's other tracks' stamps run (a picture's): a departure
    // at the end that one of them runs through is real. Empty: audio only.
    std::vector<StampRun> othersRun;
};

// What to do with one block of `frames` frames.
struct Placement {
    std::int64_t silence = 0;  // frames of silence before it
    std::int64_t skip = 0;  // frames dropped from its start
    std::int64_t keep = 0;  // frames kept after those
    std::int64_t at = 0;  // where the kept frames start on the timeline
};

class TimestampPlacement {
public:
    static constexpr double kToleranceSeconds = 0.1;  // where clocks are inexact: ffmpeg's aresample min_hard_comp
    static constexpr double kExactToleranceSeconds = 0.001;
    static constexpr double kJumpSeconds = 10.0;  // ffmpeg's dts_delta_threshold
    static constexpr double kDepartureSeconds = 8.0;  // how long a departure may last and still be damage
    static constexpr double kEndDamageSeconds = 1.0;  // a departure ahead at the end beyond this (and what follows it) is damage
    static constexpr double kMostHeldSeconds = 60.0;  // untimed audio held at most behind a departure

    explicit TimestampPlacement(PlacementClock clock);

    // Offers the next block. `position`: its first frame from the file's
    // start; none for a block without a time (it follows the one before).
    // `lastStampAt`: where its last stamped part starts, from its first
    // frame (a reader that joined packets that follow each other exactly).
    // Returns the placements now decided, of the blocks in the order they
    // were offered: none while a departure is held, several once it is told.
    std::vector<Placement> place(std::optional<std::int64_t> position, std::int64_t frames, std::int64_t lastStampAt = 0);
    // The placements of the blocks still held, at the end of the stream.
    std::vector<Placement> finish();

    // Frames on the timeline so far, silence included (held blocks not yet).
    std::int64_t placed() const { return placed_; }
    std::int64_t tolerance() const { return tolerance_; }
    // Frames offered but not yet placed.
    std::int64_t held() const { return heldFrames_; }
    // Where a timestamp starts to be damage rather than a gap.
    std::optional<std::int64_t> damageFrom() const { return damageFrom_; }
    // The stream's last stamps were damage: its end is where its audio ends,
    // whatever length the container states.
    bool endWasDamaged() const { return endDamaged_; }

private:
    struct Block {
        std::optional<std::int64_t> position;
        std::int64_t frames = 0;
    };
    void offer(const Block& block, std::vector<Placement>& out);
    void decide(const Block& block, std::vector<Placement>& out);
    void hold(const Block& block);
    std::deque<Block> resolve(std::vector<Placement>& out);
    void followHeld(std::vector<Placement>& out);
    bool othersRunThrough(std::int64_t from, std::int64_t to) const;
    Placement commit(std::int64_t frames, std::int64_t silence, std::int64_t skip);
    Placement trim(std::int64_t frames, std::int64_t overlap);

    PlacementClock clock_;
    std::int64_t tolerance_;
    std::int64_t jump_;
    std::int64_t horizon_;
    std::int64_t mostHeld_;
    std::optional<std::int64_t> damageFrom_;
    bool started_ = false;
    bool trimming_ = false;  // an overlap is being trimmed: blocks before the running count lose what overlaps
    std::int64_t offset_ = 0;  // correction of jumps so far
    std::int64_t placed_ = 0;
    std::deque<Block> held_;  // a departure waiting to be told
    std::int64_t heldFrames_ = 0;
    std::int64_t timedHeld_ = 0;  // held frames up to the end of the last timed one
    std::size_t keeping_ = 0;  // how many held blocks, from the first, keep to the departure
    std::int64_t departedAt_ = 0;  // where the held run's first block says it starts
    std::optional<std::int64_t> lastStamp_;  // the last stamp offered, as given
    std::int64_t sinceStamp_ = 0;  // frames offered since (and with) it
    bool endDamaged_ = false;
};

}  // namespace bc::media
