#include "platform/media/TimestampPlacement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bc::media {

namespace {

// How far past its stated length a container's timestamps may run before
// they are damage: the last frames of a slow codec and a stated length
// rounded down stay far inside it.
constexpr double kDamageMarginSeconds = 5.0;
constexpr double kDamageMarginShare = 0.1;

std::int64_t framesOf(double rate, double seconds) { return std::llround(rate * seconds); }

}  // namespace

TimestampPlacement::TimestampPlacement(PlacementClock clock)
    : clock_(clock),
      // An exact clock's times are rounded to its tick: a frame more than
      // the millisecond keeps a stamp rounded the other way in place.
      tolerance_(clock.exact ? framesOf(clock.rate, clock.exactTolerance.value_or(kExactToleranceSeconds)) + 1
                             : std::max<std::int64_t>(1, framesOf(clock.rate, kToleranceSeconds))),
      jump_(framesOf(clock.rate, kJumpSeconds)),
      horizon_(framesOf(clock.rate, kDepartureSeconds)),
      mostHeld_(framesOf(clock.rate, kMostHeldSeconds)) {
    if (clock_.length && *clock_.length >= 0) {
        const double margin = std::max(clock.rate * kDamageMarginSeconds, static_cast<double>(*clock_.length) * kDamageMarginShare);
        const double from = static_cast<double>(*clock_.length) + margin;
        damageFrom_ = from < 0x1p62 ? static_cast<std::int64_t>(from) : std::numeric_limits<std::int64_t>::max();
    }
}

Placement TimestampPlacement::commit(std::int64_t frames, std::int64_t silence, std::int64_t skip) {
    Placement p;
    p.silence = std::max<std::int64_t>(0, silence);
    p.skip = std::clamp<std::int64_t>(skip, 0, frames);
    p.keep = frames - p.skip;
    if (clock_.limit) {
        const std::int64_t room = std::max<std::int64_t>(0, *clock_.limit - placed_);
        p.silence = std::min(p.silence, room);
        p.keep = std::min(p.keep, room - p.silence);
    }
    p.at = placed_ + p.silence;
    placed_ += p.silence + p.keep;
    started_ = started_ || frames > 0;
    return p;
}

Placement TimestampPlacement::trim(std::int64_t frames, std::int64_t overlap) {
    const Placement p = commit(frames, 0, overlap);
    trimming_ = overlap >= frames;
    return p;
}

void TimestampPlacement::followHeld(std::vector<Placement>& out) {
    for (const Block& block : held_) out.push_back(commit(block.frames, 0, 0));
    held_.clear();
    heldFrames_ = 0;
    timedHeld_ = 0;
    keeping_ = 0;
}

bool TimestampPlacement::othersRunThrough(std::int64_t from, std::int64_t to) const {
    if (offset_ != 0) return false;  // a clock corrected for a jump is no longer theirs
    return std::any_of(clock_.othersRun.begin(), clock_.othersRun.end(),
                       [&](const StampRun& run) { return run.from <= from + tolerance_ && run.to >= to - tolerance_; });
}

void TimestampPlacement::decide(const Block& block, std::vector<Placement>& out) {
    if (!block.position) {
        out.push_back(commit(block.frames, 0, 0));
        return;
    }
    const std::int64_t at = *block.position + offset_;
    const std::int64_t delta = at - placed_;
    const bool damaged = damageFrom_ && at > *damageFrom_;
    if (!started_) {
        // The first block keeps its lead however small, as ffmpeg's
        // first_pts does; audio before zero is dropped.
        out.push_back(damaged ? commit(block.frames, 0, 0) : commit(block.frames, delta, -delta));
        return;
    }
    if (trimming_ && delta < 0) {
        out.push_back(trim(block.frames, -delta));
        return;
    }
    trimming_ = false;
    if (std::llabs(delta) <= tolerance_ || block.frames == 0) {
        out.push_back(commit(block.frames, 0, 0));
        return;
    }
    held_.push_back(block);
    heldFrames_ = timedHeld_ = block.frames;
    keeping_ = 1;
    departedAt_ = at;
}

void TimestampPlacement::hold(const Block& block) {
    // Still keeping to the departure: untimed, or stamped where it goes on.
    if (keeping_ == held_.size() &&
        (!block.position || std::llabs(*block.position + offset_ - (departedAt_ + heldFrames_)) <= tolerance_))
        ++keeping_;
    held_.push_back(block);
    heldFrames_ += block.frames;
    if (block.position) timedHeld_ = heldFrames_;
}

// The held departure lasts: it is real. The blocks that keep to it follow
// it; the ones from the first that leaves it again are returned, to be
// judged anew.
std::deque<TimestampPlacement::Block> TimestampPlacement::resolve(std::vector<Placement>& out) {
    std::deque<Block> rest(held_.begin() + static_cast<std::ptrdiff_t>(keeping_), held_.end());
    held_.resize(keeping_);
    const std::int64_t delta = departedAt_ - placed_;
    const bool damaged = damageFrom_ && departedAt_ > *damageFrom_;
    if (damaged || (clock_.mayJump && (delta > jump_ || delta < -tolerance_))) {
        if (!damaged) offset_ -= delta;
        followHeld(out);
        return rest;
    }
    if (delta > 0) {
        out.push_back(commit(held_.front().frames, delta, 0));
        held_.pop_front();
        followHeld(out);
        return rest;
    }
    std::int64_t overlap = -delta;
    for (const Block& block : held_) {
        out.push_back(trim(block.frames, overlap));
        overlap = std::max<std::int64_t>(0, overlap - block.frames);
    }
    held_.clear();
    heldFrames_ = timedHeld_ = 0;
    keeping_ = 0;
    return rest;
}

void TimestampPlacement::offer(const Block& first, std::vector<Placement>& out) {
    std::deque<Block> queue{first};
    while (!queue.empty()) {
        const Block block = queue.front();
        queue.pop_front();
        if (held_.empty()) {
            decide(block, out);
            continue;
        }
        if (block.position && std::llabs(*block.position + offset_ - (placed_ + heldFrames_)) <= tolerance_) {
            // Back on the old timeline: the held run was damaged stamps.
            followHeld(out);
            decide(block, out);
            continue;
        }
        hold(block);
        if (timedHeld_ > horizon_ || heldFrames_ > mostHeld_) {
            std::deque<Block> rest = resolve(out);
            queue.insert(queue.begin(), rest.begin(), rest.end());
        }
    }
}

std::vector<Placement> TimestampPlacement::place(std::optional<std::int64_t> position, std::int64_t frames, std::int64_t lastStampAt) {
    std::vector<Placement> out;
    Block block{position, std::max<std::int64_t>(0, frames)};
    if (position) {
        // A stamp that has not moved on while audio was played carries no
        // time: a muxer stacked it on the one before.
        if (lastStamp_ && block.frames > 0 && standsStill(*position - *lastStamp_, sinceStamp_, clock_.rate)) block.position.reset();
        const std::int64_t last = std::clamp<std::int64_t>(lastStampAt, 0, block.frames);
        lastStamp_ = *position + last;
        sinceStamp_ = -last;
    }
    sinceStamp_ += block.frames;
    offer(block, out);
    return out;
}

std::vector<Placement> TimestampPlacement::finish() {
    std::vector<Placement> out;
    while (!held_.empty()) {
        // A departure ahead at the end, longer than the timed audio after it
        // and than kEndDamageSeconds, is a damaged last stamp: the end of a
        // stream is where its packets end (a stack of packets on one stamp
        // after it has no time to confirm it). Lost packets and an inexact
        // clock's drift stay far below that. Where another track's stamps
        // run through it, the clock ran: it is a real gap (a drop-out).
        const std::int64_t ahead = departedAt_ - placed_;
        if (ahead > timedHeld_ && ahead > framesOf(clock_.rate, kEndDamageSeconds) && !othersRunThrough(placed_, departedAt_)) {
            endDamaged_ = true;
            followHeld(out);
            break;
        }
        for (const Block& block : resolve(out)) offer(block, out);
    }
    return out;
}

bool standsStill(std::int64_t moved, std::int64_t played, double rate) {
    // A tick of any container's clock is within a millisecond; half the
    // audio played keeps small packets (a short Vorbis block) apart.
    const std::int64_t tick = framesOf(rate, TimestampPlacement::kExactToleranceSeconds) + 1;
    return played > 0 && moved >= 0 && moved <= std::min(tick, played / 2);
}

std::vector<StampRun> stampRuns(std::vector<std::int64_t> stamps, std::int64_t gap) {
    std::sort(stamps.begin(), stamps.end());
    std::vector<StampRun> runs;
    for (const std::int64_t stamp : stamps) {
        if (!runs.empty() && stamp - runs.back().to <= gap) runs.back().to = stamp;
        else runs.push_back({stamp, stamp});
    }
    return runs;
}

TimelineStart::TimelineStart(double unitsPerSecond)
    : slack_(std::llround(unitsPerSecond * TimestampPlacement::kEndDamageSeconds)),
      horizon_(std::llround(unitsPerSecond * TimestampPlacement::kDepartureSeconds)) {}

void TimelineStart::add(std::int64_t number, std::int64_t stamp) {
    const auto [it, added] = tracks_.try_emplace(number, Track{stamp, stamp, std::nullopt, std::nullopt});
    if (added) return;
    Track& track = it->second;
    if (track.runFrom) {
        if (stamp >= track.last - slack_) {
            // Back on the track's timeline: the run was damage.
            track.runFrom.reset();
            track.runTo.reset();
            track.last = std::max(track.last, stamp);
            return;
        }
        track.runFrom = std::min(*track.runFrom, stamp);
        track.runTo = std::max(*track.runTo, stamp);
        if (*track.runTo - *track.runFrom > horizon_) {
            // It lasts: the track does start there.
            track.first = *track.runFrom;
            track.last = stamp;
            track.runFrom.reset();
            track.runTo.reset();
        }
        return;
    }
    if (stamp < track.first - slack_) {
        track.runFrom = track.runTo = stamp;
        return;
    }
    // Stamps a little out of order (a picture's reordered frames) stay.
    track.first = std::min(track.first, stamp);
    track.last = std::max(track.last, stamp);
}

std::optional<std::int64_t> TimelineStart::start() const {
    std::optional<std::int64_t> earliest;
    for (const auto& [number, track] : tracks_) earliest = std::min(earliest.value_or(track.first), track.first);
    return earliest;
}

}  // namespace bc::media
