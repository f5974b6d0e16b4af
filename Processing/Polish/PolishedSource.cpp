/*
 * Serves polished audio from a base source in one of two ways, by the length of the request. A
 * range of kCacheWindow frames or more is rendered directly, or finished from a kept block when it
 * matches one exactly; a shorter one is copied out of a single rendered window, which stays until
 * a request falls outside it. One mutex guards that window and keeps the reads of the base one at
 * a time.
 */
#include "Processing/Polish/PolishedSource.h"

#include <algorithm>

#include "Processing/Audio/AudioFailure.h"
#include "platform/concurrency/ComputePool.h"

namespace bc {

// Members initialise in declaration order, so frames_ and channels_ are read before the base
// pointer is moved away. A null base gives 0 for both and is refused in the body.
PolishedSource::PolishedSource(std::shared_ptr<AudioBlockSource> base, PolishPlan plan, double bandHz,
                               std::shared_ptr<const ShapedBlockStore> kept)
    : frames_(base ? base->frames() : 0),
      channels_(base ? base->channels() : 0),
      base_(std::move(base)),
      renderer_{std::move(plan), bandHz},
      kept_(std::move(kept)) {
    if (!base_ || frames_ != renderer_.plan.frames || channels_ != renderer_.plan.channels)
        throw AudioFailure(AudioFailure::Kind::invalidSettings);
    // A store of another length is dropped, not refused: long reads then render from the base.
    if (kept_ && kept_->frames() != frames_) kept_.reset();
}

std::optional<PlanarAudio> PolishedSource::keptBlock(std::int64_t start, std::int64_t end) const {
    // The range must be one whole block, the last cut at frames_. With blocks of 1,440,000 frames
    // and 2,000,000 in all, [1,440,000, 2,000,000) is block 1, but an end of 1,900,000 matches
    // none.
    if (!kept_ || start % kept_->blockFrames() != 0) return std::nullopt;
    const auto index = static_cast<std::size_t>(start / kept_->blockFrames());
    if (std::min(start + kept_->blockFrames(), frames_) != end) return std::nullopt;
    return kept_->get(index);
}

std::optional<std::pair<std::int64_t, std::int64_t>> PolishedSource::cachedRange() const {
    std::lock_guard guard(lock_);
    return cachedRange_;
}

PlanarAudio PolishedSource::read(std::int64_t start, std::int64_t end) {
    if (start < 0 || start >= end || end > frames_) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    std::lock_guard guard(lock_);
    return readLocked(start, end);
}

std::vector<PlanarAudio> PolishedSource::readSideBySide(std::span<const std::pair<std::int64_t, std::int64_t>> ranges) {
    // Every range is checked first, so a bad one throws before any work is done.
    for (const auto& [start, end] : ranges)
        if (start < 0 || start >= end || end > frames_) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    std::lock_guard guard(lock_);
    std::vector<PlanarAudio> out(ranges.size());
    std::vector<std::size_t> sideBySide, keptAt;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [start, end] = ranges[i];
        // The base and the short-read window are used on the calling thread only; long ranges are
        // sorted by the work they still need.
        if (end - start >= kCacheWindow) {
            if (auto block = keptBlock(start, end)) {
                out[i] = std::move(*block);
                keptAt.push_back(i);
            } else {
                out[i] = renderer_.read(*base_, start, end);
                sideBySide.push_back(i);
            }
        } else {
            out[i] = readLocked(start, end);
        }
    }
    // Each task writes only its own element of `out`. The caller holds lock_ throughout, so a task
    // that took it would deadlock.
    ComputePool::shared().parallelFor(sideBySide.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const auto [from, to] = ranges[sideBySide[k]];
            out[sideBySide[k]] = renderer_.renderRead(std::move(out[sideBySide[k]]), from, to, true);
        }
    });
    ComputePool::shared().parallelFor(keptAt.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const auto [from, to] = ranges[keptAt[k]];
            out[keptAt[k]] = renderer_.finishBanded(std::move(out[keptAt[k]]), from, to, true);
        }
    });
    return out;
}

// The caller holds lock_ and has checked the range.
PlanarAudio PolishedSource::readLocked(std::int64_t start, std::int64_t end) {
    if (end - start >= kCacheWindow) {
        if (auto block = keptBlock(start, end)) return renderer_.finishBanded(std::move(*block), start, end, true);
        return renderer_.render(*base_, start, end, true);
    }

    const bool hit = cachedRange_ && cachedRange_->first <= start && start < cachedRange_->second &&
                     cachedRange_->second >= end;
    if (!hit) {
        // The window starts on a multiple of kCacheWindow and stretches to cover a read that
        // crosses its end: [470,000, 490,000) renders [0, 490,000).
        const std::int64_t w = start / kCacheWindow * kCacheWindow;
        const std::int64_t u = std::min(std::max(w + kCacheWindow, end), frames_);
        // Rendered into a local first: if this throws, the old window and its range still agree.
        PlanarAudio rendered = renderer_.render(*base_, w, u, true);
        cached_ = std::move(rendered);
        cachedRange_ = std::make_pair(w, u);
    }
    const auto offset = static_cast<std::ptrdiff_t>(start - cachedRange_->first);
    const auto count = static_cast<std::ptrdiff_t>(end - start);
    PlanarAudio out;
    out.reserve(cached_.size());
    for (const auto& channel : cached_)
        out.emplace_back(channel.begin() + offset, channel.begin() + offset + count);
    return out;
}

}  // namespace bc
