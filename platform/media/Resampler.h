#pragma once
// Band-limited sample-rate conversion (libsoxr, very high quality) of one
// continuous planar stream.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bc::media {

class Resampler {
public:
    Resampler(double inputRate, double outputRate, int channels);
    ~Resampler();
    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;

    // Feeds planar input and returns whatever output is ready. Frames
    // emitted over the whole stream are counted so that, after finish(),
    // exactly round(input × outputRate / inputRate) frames have come out.
    std::vector<std::vector<float>> process(const std::vector<std::span<const float>>& planar);
    // Drains the filter; the stream is over afterwards.
    std::vector<std::vector<float>> finish();

    std::int64_t inputFrames() const;
    std::int64_t outputFrames() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bc::media
