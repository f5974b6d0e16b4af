#pragma once
// Applies a polish plan to any range of a cleaned recording, reading 3 s
// before and 0.5 s after the range so filters and envelopes settle; every
// stage starts from rest at the start of what was read. Stateless: any
// thread may render.

#include <cstdint>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Polish/PolishPlan.h"

namespace bc {

struct PolishRenderer {
    static constexpr std::int64_t kPreRoll = 144'000;
    static constexpr std::int64_t kPostRoll = 24'000;
    static constexpr double kHighPassHz = 75.0;
    static constexpr double kLimiterRelease = 0.08;

    PolishPlan plan;
    // The band the limiter works in, for a lossy codec that keeps no more
    // (Hz; 0: the whole band). Above it the codec drops what the limiter
    // weighed, which lifts the decoded peaks past the ceiling.
    double bandHz = 0.0;

    // Frames [start, end) with 0 <= start <= end <= plan.frames (else
    // std::invalid_argument). With `finish` off the normalisation gain and
    // the limiter are left out. Throws what the source's read throws.
    PlanarAudio render(AudioBlockSource& source, std::int64_t start, std::int64_t end, bool finish) const;

    // render() in two steps, so that sources which only one thread may read
    // can feed renders running in parallel: read() gets the frames render()
    // reads for [start, end); renderRead() processes them, on any thread.
    PlanarAudio read(AudioBlockSource& source, std::int64_t start, std::int64_t end) const;
    PlanarAudio renderRead(PlanarAudio block, std::int64_t start, std::int64_t end, bool finish) const;

    // renderRead() in two halves, so one shaping can be finished more than
    // once (the planner measures, then tries normalisation gains): shape()
    // runs every stage before the normalisation gain over what read() gave;
    // finishShaped() adds the gain and the limiter when `finish` is on (after
    // the band's low-pass, when there is one), over the same frames, and
    // cuts the result to [start, end).
    PlanarAudio shape(PlanarAudio block, std::int64_t start, std::int64_t end) const;
    PlanarAudio finishShaped(PlanarAudio shaped, std::int64_t start, std::int64_t end, bool finish) const;
    // finishShaped() in two steps, so the band's low-pass (linear, before
    // the gain) is also run once for many gains: banded() limits a shaped
    // block to the band (unchanged without one); finishBanded() adds the
    // gain and the limiter when `finish` is on, and cuts.
    PlanarAudio banded(PlanarAudio shaped) const;
    PlanarAudio finishBanded(PlanarAudio banded, std::int64_t start, std::int64_t end, bool finish) const;
};

// Each channel of `block` through PolishDSP::lowPassTaps(bandHz), in place
// (zeros taken outside it).
void bandLimit(PlanarAudio& block, double bandHz);

}  // namespace bc
