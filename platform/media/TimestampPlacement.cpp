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
      tolerance_(clock.exact ? framesOf(clock.rate, kExactToleranceSeconds) + 1
                             : std::max<std::int64_t>(1, framesOf(clock.rate, kToleranceSeconds))),
      jump_(framesOf(clock.rate, kJumpSeconds)),
      horizon_(framesOf(clock.rate, kDepartureSeconds)) {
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
    heldFrames_ = block.frames;
    departedAt_ = at;
}

// The held departure lasts: it is real.
void TimestampPlacement::resolve(std::vector<Placement>& out) {
    const std::int64_t delta = departedAt_ - placed_;
    const bool damaged = damageFrom_ && departedAt_ > *damageFrom_;
    if (damaged || (clock_.mayJump && (delta > jump_ || delta < -tolerance_))) {
        if (!damaged) offset_ -= delta;
        followHeld(out);
        return;
    }
    if (delta > 0) {
        out.push_back(commit(held_.front().frames, delta, 0));
        held_.pop_front();
        followHeld(out);
        return;
    }
    std::int64_t overlap = -delta;
    for (const Block& block : held_) {
        out.push_back(trim(block.frames, overlap));
        overlap = std::max<std::int64_t>(0, overlap - block.frames);
    }
    held_.clear();
    heldFrames_ = 0;
}

std::vector<Placement> TimestampPlacement::place(std::optional<std::int64_t> position, std::int64_t frames) {
    std::vector<Placement> out;
    const Block block{position, std::max<std::int64_t>(0, frames)};
    if (held_.empty()) {
        decide(block, out);
        return out;
    }
    if (block.position) {
        const std::int64_t at = *block.position + offset_;
        if (std::llabs(at - (placed_ + heldFrames_)) <= tolerance_) {
            // Back on the old timeline: the departure was damaged stamps.
            followHeld(out);
            decide(block, out);
            return out;
        }
        if (std::llabs(at - (departedAt_ + heldFrames_)) > tolerance_) {
            // A departure from the departure: the first one stands.
            resolve(out);
            decide(block, out);
            return out;
        }
    }
    held_.push_back(block);
    heldFrames_ += block.frames;
    if (heldFrames_ > horizon_) resolve(out);
    return out;
}

std::vector<Placement> TimestampPlacement::finish() {
    std::vector<Placement> out;
    if (held_.empty()) return out;
    // A departure ahead at the end, longer than the audio after it and than
    // kEndDamageSeconds, is a damaged last stamp: the end of a stream is
    // where its packets end. (Lost packets and an inexact clock's drift stay
    // far below that.)
    const std::int64_t ahead = departedAt_ - placed_;
    if (ahead > heldFrames_ && ahead > framesOf(clock_.rate, kEndDamageSeconds)) followHeld(out);
    else resolve(out);
    return out;
}

}  // namespace bc::media
