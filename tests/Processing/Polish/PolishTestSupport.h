#pragma once
// Fixtures for the loudness and voice-polish tests: in-memory sources,
// synthetic signals, speech made with espeak-ng, and libebur128 as the
// independent loudness reference.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "Processing/Audio/AudioBlockSource.h"

namespace bc::test {

// Planar audio in memory; counts reads and can be told to fail.
class MemorySource : public AudioBlockSource {
public:
    explicit MemorySource(PlanarAudio samples) : samples_(std::move(samples)) {}
    std::int64_t frames() const override { return samples_.empty() ? 0 : static_cast<std::int64_t>(samples_[0].size()); }
    int channels() const override { return static_cast<int>(samples_.size()); }
    PlanarAudio read(std::int64_t start, std::int64_t end) override;

    const PlanarAudio& samples() const { return samples_; }
    int reads() const { return reads_; }
    void failFrom(std::int64_t frame) { failFrom_ = frame; }

private:
    PlanarAudio samples_;
    std::atomic<int> reads_{0};
    std::optional<std::int64_t> failFrom_;
};

// Sine of `amplitude` (linear), `frequency` Hz, starting at `phaseDegrees`.
std::vector<float> sine(double frequency, double amplitude, double seconds, double phaseDegrees = 0.0);
// Concatenation of pieces, each on every channel.
PlanarAudio stereo(const std::vector<float>& mono);
void append(std::vector<float>& to, const std::vector<float>& piece);
// Deterministic white noise of RMS `rms`.
std::vector<float> noise(double rms, double seconds, std::uint32_t seed);

// Mono espeak-ng speech at 48 kHz (at least `seconds` long, cut to it),
// made once per process in a temporary folder.
std::vector<float> speech(double seconds);
// Speech scaled to `lufs` (by our meter), on `channels` channels with a
// little different noise on each, plus clicks every `clickEverySeconds`.
PlanarAudio noisySpeech(double seconds, int channels, double lufs, double clickEverySeconds);

// Scales audio so our meter reads `lufs`.
void scaleToLoudness(PlanarAudio& audio, double lufs);

struct Reference {
    double integrated = 0.0;
    double range = 0.0;
    double truePeakDB = -200.0;
};
// libebur128 in its exact (list) mode; mono counted as dual mono.
Reference ebur128Measure(const PlanarAudio& audio, bool truePeak);

// Our meter over the audio in `block`-frame pieces.
Reference ourMeasure(const PlanarAudio& audio, bool truePeak, std::int64_t block = 1'440'000);

}  // namespace bc::test
