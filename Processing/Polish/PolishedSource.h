#pragma once
// A cleaned source seen through a polish plan: reads return polished audio.
// Short reads (playback) are served from one aligned 10 s window rendered
// once; long reads (export blocks) render directly. Reads are serialised.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Polish/PolishRenderer.h"
#include "Processing/Polish/ShapedBlockStore.h"

namespace bc {

class PolishedSource : public AudioBlockSource {
public:
    static constexpr std::int64_t kCacheWindow = 480'000;

    // The base must be the audio the plan was made for: a base whose frame
    // count or channel count differs from the plan's is refused with
    // AudioFailure::invalidSettings. `bandHz` as PolishRenderer's (an
    // export to a lossy codec).
    // `kept`, when given, holds the plan's blocks before the gain, in its
    // band (ShapedBlockStore.h, made by the planner for this plan): long
    // reads of one of its blocks only add the gain and the limiter.
    PolishedSource(std::shared_ptr<AudioBlockSource> base, PolishPlan plan, double bandHz = 0.0,
                   std::shared_ptr<const ShapedBlockStore> kept = nullptr);

    std::int64_t frames() const override { return frames_; }
    int channels() const override { return channels_; }
    // Empty, reversed or out-of-range requests throw AudioFailure::invalidSettings.
    PlanarAudio read(std::int64_t start, std::int64_t end) override;

    // What read() gives for each range, with the long ranges rendered side
    // by side on the compute pool (the base is still read range by range).
    std::vector<PlanarAudio> readSideBySide(std::span<const std::pair<std::int64_t, std::int64_t>> ranges);

    const PolishPlan& plan() const { return renderer_.plan; }
    // The window held for short reads, if any (for tests and diagnostics).
    std::optional<std::pair<std::int64_t, std::int64_t>> cachedRange() const;

private:
    PlanarAudio readLocked(std::int64_t start, std::int64_t end);
    // The kept block before the gain when [start, end) is one of them.
    std::optional<PlanarAudio> keptBlock(std::int64_t start, std::int64_t end) const;

    std::int64_t frames_;
    int channels_;
    std::shared_ptr<AudioBlockSource> base_;
    PolishRenderer renderer_;
    std::shared_ptr<const ShapedBlockStore> kept_;
    mutable std::mutex lock_;
    std::optional<std::pair<std::int64_t, std::int64_t>> cachedRange_;
    PlanarAudio cached_;
};

}  // namespace bc
