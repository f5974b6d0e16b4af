/*
 * Serves half-open frame ranges as copies from planar audio held in memory, with the first
 * channel's length standing for all of them, which the constructor's check makes valid.
 */
#include "Processing/Audio/ArrayAudioSource.h"

#include "Processing/Audio/AudioFailure.h"

namespace bc {

ArrayAudioSource::ArrayAudioSource(PlanarAudio samples) : samples_(std::move(samples)) {
    // No channels at all is accepted: the loop then never runs, so front() is not called on an
    // empty list.
    for (const auto& channel : samples_)
        if (channel.size() != samples_.front().size()) throw AudioFailure(AudioFailure::Kind::invalidSettings);
}

std::int64_t ArrayAudioSource::frames() const {
    return samples_.empty() ? 0 : static_cast<std::int64_t>(samples_.front().size());
}

int ArrayAudioSource::channels() const { return static_cast<int>(samples_.size()); }

PlanarAudio ArrayAudioSource::read(std::int64_t start, std::int64_t end) {
    if (start < 0 || end < start) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    if (samples_.empty()) {
        // Without channels there are no frames, so only the range [0, 0) gets past this point.
        if (end < 1) return {};
        throw AudioFailure(AudioFailure::Kind::invalidSettings);
    }
    // Checked before the copy, since iterators past a channel's end would be undefined behaviour.
    if (end > frames()) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    PlanarAudio result;
    result.reserve(samples_.size());
    for (const auto& channel : samples_) result.emplace_back(channel.begin() + start, channel.begin() + end);
    return result;
}

}  // namespace bc
