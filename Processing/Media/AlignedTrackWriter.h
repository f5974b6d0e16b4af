#pragma once
// Places decoded blocks of one track on the 48 kHz timeline of a recording:
// one continuous resampler, positions counted rather than recomputed from
// each timestamp, so rounding never drifts the audio. Only a real gap (or
// overlap) in the timestamps re-seeds it: silence fills a gap, audio that
// overlaps what is written (or lies before time zero) is dropped, and the
// file ends exactly at the recording's length.

#include <cstdint>
#include <memory>
#include <optional>

#include "Processing/Audio/AudioBlockSource.h"
#include "platform/media/AudioFile.h"
#include "platform/media/Resampler.h"

namespace bc {

class AlignedTrackWriter {
public:
    // `totalFrames`: the recording's length, which the file is padded or cut
    // to; none: the file ends where the track's audio ends.
    AlignedTrackWriter(media::AudioFileWriter& output, double inputRate, std::optional<std::int64_t> totalFrames);

    // `position`: the block's first frame at the input rate from time zero;
    // none for a block without a timestamp (it follows the previous one).
    void add(const PlanarAudio& block, std::optional<std::int64_t> position);
    // Drains the resampler and pads with silence to the total (if any).
    void finish();

    // Timestamp differences up to this many input frames are jitter, not gaps.
    std::int64_t tolerance() const { return tolerance_; }

private:
    void emit(const PlanarAudio& block);
    void startSegment(std::int64_t inputPosition);
    void endSegment();
    std::int64_t outputPositionOf(std::int64_t inputPosition) const;

    media::AudioFileWriter& output_;
    double inputRate_;
    std::int64_t total_;
    bool padded_;
    std::int64_t tolerance_;
    std::int64_t written_ = 0;  // output frames in the file
    bool started_ = false;
    std::int64_t nextInput_ = 0;  // input position the next block should have
    std::unique_ptr<media::Resampler> resampler_;
};

}  // namespace bc
