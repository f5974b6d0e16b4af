#include "Processing/Polish/PolishedSource.h"

#include <algorithm>

#include "Processing/Audio/AudioFailure.h"

namespace bc {

PolishedSource::PolishedSource(std::shared_ptr<AudioBlockSource> base, PolishPlan plan)
    : frames_(base ? base->frames() : 0),
      channels_(base ? base->channels() : 0),
      base_(std::move(base)),
      renderer_{std::move(plan)} {
    if (!base_ || frames_ != renderer_.plan.frames || channels_ != renderer_.plan.channels)
        throw AudioFailure(AudioFailure::Kind::invalidSettings);
}

std::optional<std::pair<std::int64_t, std::int64_t>> PolishedSource::cachedRange() const {
    std::lock_guard guard(lock_);
    return cachedRange_;
}

PlanarAudio PolishedSource::read(std::int64_t start, std::int64_t end) {
    if (start < 0 || start >= end || end > frames_) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    std::lock_guard guard(lock_);
    if (end - start >= kCacheWindow) return renderer_.render(*base_, start, end, true);

    const bool hit = cachedRange_ && cachedRange_->first <= start && start < cachedRange_->second &&
                     cachedRange_->second >= end;
    if (!hit) {
        const std::int64_t w = start / kCacheWindow * kCacheWindow;
        const std::int64_t u = std::min(std::max(w + kCacheWindow, end), frames_);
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
