#include "Processing/Media/AlignedTrackWriter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Processing/Audio/AudioMedia.h"

namespace bc {

AlignedTrackWriter::AlignedTrackWriter(media::AudioFileWriter& output, double inputRate, std::optional<std::int64_t> totalFrames)
    : output_(output),
      inputRate_(inputRate),
      total_(totalFrames ? std::max<std::int64_t>(0, *totalFrames) : std::numeric_limits<std::int64_t>::max()),
      padded_(totalFrames.has_value()),
      // 2 ms: far above timestamp rounding, far below an audible gap.
      tolerance_(std::max<std::int64_t>(1, std::llround(inputRate * 0.002))) {}

std::int64_t AlignedTrackWriter::outputPositionOf(std::int64_t inputPosition) const {
    return std::llround(static_cast<double>(inputPosition) * kProcessingSampleRate / inputRate_);
}

void AlignedTrackWriter::emit(const PlanarAudio& block) {
    if (block.empty() || block.front().empty() || written_ >= total_) return;
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(block.front().size()), total_ - written_);
    std::vector<std::span<const float>> views;
    for (const auto& channel : block) views.emplace_back(channel.data(), static_cast<std::size_t>(count));
    output_.write(views);
    written_ += count;
}

void AlignedTrackWriter::startSegment(std::int64_t inputPosition) {
    const std::int64_t target = std::min(total_, outputPositionOf(inputPosition));
    if (target > written_) {
        output_.writeSilence(target - written_);
        written_ = target;
    }
    nextInput_ = inputPosition;
    if (inputRate_ != kProcessingSampleRate) resampler_ = std::make_unique<media::Resampler>(inputRate_, kProcessingSampleRate, output_.channels());
    started_ = true;
}

void AlignedTrackWriter::endSegment() {
    if (resampler_) emit(resampler_->finish());
    resampler_.reset();
}

void AlignedTrackWriter::add(const PlanarAudio& block, std::optional<std::int64_t> position) {
    if (block.empty() || block.front().empty()) return;
    AudioMedia::requireFinite(block);
    std::int64_t at = position.value_or(nextInput_);
    if (!started_) {
        startSegment(std::max<std::int64_t>(0, at));
    } else if (at - nextInput_ > tolerance_) {
        endSegment();
        startSegment(at);
    } else if (std::llabs(at - nextInput_) <= tolerance_) {
        at = nextInput_;  // jitter: the counted position stands
    }
    // Audio before time zero or before what is already written is dropped.
    const std::int64_t skip = std::clamp<std::int64_t>(nextInput_ - at, 0, static_cast<std::int64_t>(block.front().size()));
    const std::int64_t count = static_cast<std::int64_t>(block.front().size()) - skip;
    if (count <= 0) return;
    std::vector<std::span<const float>> views;
    for (const auto& channel : block) views.emplace_back(channel.data() + skip, static_cast<std::size_t>(count));
    nextInput_ += count;
    if (resampler_) {
        emit(resampler_->process(views));
        return;
    }
    if (written_ >= total_) return;
    const auto kept = std::min<std::int64_t>(count, total_ - written_);
    for (auto& view : views) view = view.first(static_cast<std::size_t>(kept));
    output_.write(views);
    written_ += kept;
}

void AlignedTrackWriter::finish() {
    endSegment();
    if (padded_ && written_ < total_) {
        output_.writeSilence(total_ - written_);
        written_ = total_;
    }
}

}  // namespace bc
