/*
 * Turns the decoded blocks of one track into one run of output frames. add() offers each block to
 * the placement rule, apply() carries out a decision (silence, skipped frames, kept frames), and
 * emit() writes what the resampler gives back. A block the rule cannot place yet waits in
 * pending_, and decisions are matched to waiting blocks by order alone, oldest first. written_
 * counts the output frames and stops at total_, since silence, resampled and direct writes are
 * each cut to it. finish() comes after the last add().
 */
#include "Processing/Media/AlignedTrackWriter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Processing/Audio/AudioMedia.h"

namespace bc {

namespace {

media::PlacementClock clockOf(double inputRate, const TrackTimeline& timeline) {
    media::PlacementClock clock;
    clock.rate = inputRate;
    clock.mayJump = timeline.clockMayJump;
    clock.exact = timeline.exactClock;
    clock.exactTolerance = timeline.exactTolerance;
    clock.othersRun = timeline.othersRun;
    const auto frames = [&](double seconds) -> std::optional<std::int64_t> {
        const double n = std::ceil(seconds * inputRate);
        // Negated so that NaN gives none as well; from 2^62 on the cast to 64 bits could overflow.
        if (!(n >= 0) || n >= 0x1p62) return std::nullopt;
        return static_cast<std::int64_t>(n);
    };
    if (timeline.lengthSeconds) clock.length = frames(*timeline.lengthSeconds);
    // A frame more than the reservation at the input rate: the output is
    // cut to it exactly.
    if (timeline.limitFrames) clock.limit = frames(static_cast<double>(*timeline.limitFrames + 1) / kProcessingSampleRate);
    return clock;
}

}  // namespace

// total_ is the smaller of the two bounds, a negative one counting as 0 and a missing one as no
// bound. Only totalFrames sets padded_: the limit cuts the file but never lengthens it.
AlignedTrackWriter::AlignedTrackWriter(media::AudioFileWriter& output, double inputRate, std::optional<std::int64_t> totalFrames,
                                       const TrackTimeline& timeline)
    : output_(output),
      inputRate_(inputRate),
      total_(std::min(totalFrames ? std::max<std::int64_t>(0, *totalFrames) : std::numeric_limits<std::int64_t>::max(),
                      timeline.limitFrames ? std::max<std::int64_t>(0, *timeline.limitFrames) : std::numeric_limits<std::int64_t>::max())),
      padded_(totalFrames.has_value()),
      placement_(clockOf(inputRate, timeline)) {}

std::int64_t AlignedTrackWriter::outputPositionOf(std::int64_t inputPosition) const {
    return std::llround(static_cast<double>(inputPosition) * kProcessingSampleRate / inputRate_);
}

void AlignedTrackWriter::emit(const PlanarAudio& block) {
    if (block.empty() || block.front().empty() || written_ >= total_) return;
    // With total_ at 48,000 and 47,900 written, a block of 480 frames gives its first 100.
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(block.front().size()), total_ - written_);
    std::vector<std::span<const float>> views;
    for (const auto& channel : block) views.emplace_back(channel.data(), static_cast<std::size_t>(count));
    output_.write(views);
    written_ += count;
}

void AlignedTrackWriter::startSegment(std::int64_t inputPosition) {
    // First, because the old resampler's tail still belongs before the gap and moves written_,
    // from which the silence is measured.
    endSegment();
    const std::int64_t target = std::min(total_, outputPositionOf(inputPosition));
    // At 44.1 kHz, input position 88,200 is output frame 96,000; with 48,000 written, 48,000
    // frames of silence follow. A target already passed adds none, and the audio joins on
    // directly.
    if (target > written_) {
        output_.writeSilence(target - written_);
        written_ = target;
    }
    if (inputRate_ != kProcessingSampleRate) resampler_ = std::make_unique<media::Resampler>(inputRate_, kProcessingSampleRate, output_.channels());
    started_ = true;
}

void AlignedTrackWriter::endSegment() {
    if (resampler_) emit(resampler_->finish());
    resampler_.reset();
}

void AlignedTrackWriter::add(const PlanarAudio& block, std::optional<std::int64_t> position, std::int64_t lastStampAt) {
    if (block.empty() || block.front().empty()) return;
    // Ahead of place(), so that a block refused here leaves the rule and pending_ in step.
    AudioMedia::requireFinite(block);
    const auto frames = static_cast<std::int64_t>(block.front().size());
    // The placements come in the order the blocks were offered: those held
    // before this one first, then (unless it is held too) this one.
    const std::vector<media::Placement> decided = placement_.place(position, frames, lastStampAt);
    std::size_t i = 0;
    // With two blocks held, three decisions settle both and then this block; two decisions settle
    // only the held ones, and this block joins the queue.
    for (; i < decided.size() && !pending_.empty(); ++i) {
        apply(pending_.front(), decided[i]);
        pending_.pop_front();
    }
    if (i < decided.size()) apply(block, decided[i]);
    else pending_.push_back(block);
}

void AlignedTrackWriter::apply(const PlanarAudio& block, const media::Placement& placed) {
    // The silence written is worked out from placed.at, not from placed.silence, which only tells
    // that a gap is due. A first block that is dropped whole starts no segment.
    if (placed.silence > 0 || (!started_ && placed.keep > 0)) startSegment(placed.at);
    if (placed.keep <= 0) return;
    std::vector<std::span<const float>> views;
    for (const auto& channel : block) views.emplace_back(channel.data() + placed.skip, static_cast<std::size_t>(placed.keep));
    if (resampler_) {
        emit(resampler_->process(views));
        return;
    }
    if (written_ >= total_) return;
    const auto kept = std::min<std::int64_t>(placed.keep, total_ - written_);
    for (auto& view : views) view = view.first(static_cast<std::size_t>(kept));
    output_.write(views);
    written_ += kept;
}

void AlignedTrackWriter::finish() {
    for (const media::Placement& placed : placement_.finish()) {
        apply(pending_.front(), placed);
        pending_.pop_front();
    }
    // Before the padding, so that the resampler's tail is counted in written_.
    endSegment();
    if (padded_ && !placement_.endWasDamaged() && written_ < total_) {
        output_.writeSilence(total_ - written_);
        written_ = total_;
    }
}

}  // namespace bc
