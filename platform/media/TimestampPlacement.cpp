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

}  // namespace

TimestampPlacement::TimestampPlacement(PlacementClock clock)
    : clock_(clock),
      tolerance_(std::max<std::int64_t>(1, std::llround(clock.rate * kToleranceSeconds))),
      jump_(std::llround(clock.rate * kJumpSeconds)) {
    if (clock_.length && *clock_.length >= 0) {
        const double margin = std::max(clock.rate * kDamageMarginSeconds, static_cast<double>(*clock_.length) * kDamageMarginShare);
        const double from = static_cast<double>(*clock_.length) + margin;
        damageFrom_ = from < 0x1p62 ? static_cast<std::int64_t>(from) : std::numeric_limits<std::int64_t>::max();
    }
}

Placement TimestampPlacement::follow(std::int64_t frames) {
    Placement p;
    p.keep = frames;
    return p;
}

Placement TimestampPlacement::place(std::optional<std::int64_t> position, std::int64_t frames) {
    frames = std::max<std::int64_t>(0, frames);
    Placement p = follow(frames);
    if (position) {
        const std::int64_t at = *position + offset_;
        const std::int64_t delta = at - placed_;
        const bool damaged = damageFrom_ && at > *damageFrom_;
        if (damaged) {
            // Read around it: the block follows on.
        } else if (started_ && clock_.mayJump && (delta > jump_ || delta < -tolerance_)) {
            offset_ -= delta;
        } else if (!started_ || std::llabs(delta) > tolerance_) {
            // The first block keeps its lead however small, as ffmpeg's
            // first_pts does; later ones only beyond the tolerance.
            if (delta > 0) p.silence = delta;
            else p.skip = std::min(frames, -delta);
            p.keep = frames - p.skip;
        }
    }
    started_ = started_ || frames > 0;
    if (clock_.limit) {
        const std::int64_t room = std::max<std::int64_t>(0, *clock_.limit - placed_);
        p.silence = std::min(p.silence, room);
        p.keep = std::min(p.keep, room - p.silence);
    }
    placed_ += p.silence + p.keep;
    return p;
}

}  // namespace bc::media
