#pragma once
// Planar audio held in memory, readable as a source.

#include "Processing/Audio/AudioBlockSource.h"

namespace bc {

class ArrayAudioSource : public AudioBlockSource {
public:
    // Refuses channels of different lengths with AudioFailure::invalidSettings.
    explicit ArrayAudioSource(PlanarAudio samples);

    std::int64_t frames() const override;
    int channels() const override;
    // An empty range gives one empty array per channel; a reversed range,
    // a negative start or an end past the data fail with invalidSettings.
    PlanarAudio read(std::int64_t start, std::int64_t end) override;

    const PlanarAudio& samples() const { return samples_; }

private:
    PlanarAudio samples_;
};

}  // namespace bc
