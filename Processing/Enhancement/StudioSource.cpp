/*
 * Serves requests for one channel out of a kept window of all channels. samples() refills that
 * window through read() when a request is not covered, and read() checks the shape and values of
 * the data before it can be kept.
 */
#include "Processing/Enhancement/StudioSource.h"

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"

namespace bc {

StudioSource::StudioSource(const std::filesystem::path& url, std::int64_t frames, int channels)
    : frames_(frames), channels_(channels), file_(url) {
    if (file_.frames() != frames || file_.channels() != channels || file_.sampleRate() != kProcessingSampleRate)
        throw AudioFailure(AudioFailure::Kind::invalidOutput);
}

std::vector<float> StudioSource::samples(int channel, std::int64_t start, std::int64_t end) {
    if (start < 0 || end > frames_ || start > end || channel < 0 || channel >= channels_)
        throw AudioFailure(AudioFailure::Kind::invalidSettings);
    if (start == end) return {};
    // With [0, 1000) kept, a request for [200, 600) is served from it, while [900, 1100) replaces
    // the whole window rather than extending it. If read() throws, the old window stays.
    if (!cached_ || start < cached_->start || end > cached_->end) cached_ = Window{start, end, read(start, end)};
    const std::vector<float>& data = cached_->data[static_cast<std::size_t>(channel)];
    return std::vector<float>(data.begin() + (start - cached_->start), data.begin() + (end - cached_->start));
}

PlanarAudio StudioSource::read(std::int64_t start, std::int64_t end) {
    if (start < 0 || end > frames_ || start > end) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    // Counted before the read, so a failed one counts too.
    ++fileReads_;
    PlanarAudio data = AudioMedia::read(file_, start, end - start);
    if (static_cast<int>(data.size()) != channels_) throw AudioFailure(AudioFailure::Kind::invalidOutput);
    for (const auto& channel : data)
        if (static_cast<std::int64_t>(channel.size()) != end - start) throw AudioFailure(AudioFailure::Kind::invalidOutput);
    AudioMedia::requireFinite(data);
    return data;
}

}  // namespace bc
