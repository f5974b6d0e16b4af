#pragma once
// Writes decoded blocks of one track to the 48 kHz timeline of a recording,
// where the placement rule (platform/media/TimestampPlacement.h) puts them:
// one continuous resampler while the audio runs on, positions counted rather
// than recomputed from each timestamp, so rounding never drifts the audio;
// only a gap the rule fills re-seeds it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "Processing/Audio/AudioBlockSource.h"
#include "platform/media/AudioFile.h"
#include "platform/media/Resampler.h"
#include "platform/media/TimestampPlacement.h"

namespace bc {

// What the rule needs of the track's container.
struct TrackTimeline {
    bool clockMayJump = false;
    bool exactClock = false;  // the container's times are exact (see PlacementClock)
    std::optional<double> exactTolerance;  // seconds (see PlacementClock)
    std::optional<double> lengthSeconds;  // the container's own length
    std::optional<std::int64_t> limitFrames;  // at 48 kHz: most the copy may hold (what was reserved)
    std::vector<media::StampRun> othersRun;  // at the input rate: where the other tracks' stamps run
};

class AlignedTrackWriter {
public:
    // `totalFrames`: the recording's length, which the file is padded or cut
    // to; none: the file ends where the track's audio ends.
    AlignedTrackWriter(media::AudioFileWriter& output, double inputRate, std::optional<std::int64_t> totalFrames,
                       const TrackTimeline& timeline = {});

    // `position`: the block's first frame at the input rate from the file's
    // start; none for a block without a timestamp (it follows the previous
    // one). `lastStampAt`: see TimestampPlacement::place.
    void add(const PlanarAudio& block, std::optional<std::int64_t> position, std::int64_t lastStampAt = 0);
    // Drains the resampler and pads with silence to the total (if any;
    // not where the track's last stamps were damage, which may have stated it).
    void finish();

private:
    void apply(const PlanarAudio& block, const media::Placement& placed);
    void emit(const PlanarAudio& block);
    void startSegment(std::int64_t inputPosition);
    void endSegment();
    std::int64_t outputPositionOf(std::int64_t inputPosition) const;

    media::AudioFileWriter& output_;
    double inputRate_;
    std::int64_t total_;
    bool padded_;
    media::TimestampPlacement placement_;
    std::int64_t written_ = 0;  // output frames in the file
    bool started_ = false;
    std::unique_ptr<media::Resampler> resampler_;
    // Blocks the rule holds until the ones after them tell where they go
    // (a few seconds at most).
    std::deque<PlanarAudio> pending_;
};

}  // namespace bc
