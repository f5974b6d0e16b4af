#pragma once
// The once-per-process check that libopus together with our trimming rules
// gives a test burst back where it was encoded, and the gate that Opus
// exports pass through.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace bc::OpusFile {

// Runs codecTimingSelfTest() on the first call in the process and keeps the
// outcome; throws OpusFileFailure::damaged("this computer's Opus codec
// timing self-test failed") whenever that outcome is a failure.
void requireCodecTiming();

// Encodes a 2 s mono chirp burst, writes and re-reads it as Ogg Opus in a
// fresh "opus-timing-<UUID>" folder, decodes it and passes when it has
// exactly 96,000 frames and the burst lies within 2 samples of where it was.
// Never throws: every error fails the test.
bool codecTimingSelfTest();

// The shift of `decoded` against `reference` in samples (positive: decoded
// comes late), measured on the loudest 1 s window of the reference, or
// absent when it cannot be measured. Reads at most 60 s of each file.
std::optional<int> measureAlignment(const std::filesystem::path& reference, const std::filesystem::path& decoded,
                                    int maxLag, double energyFloor);
std::optional<int> measureAlignment(std::span<const float> reference, std::span<const float> decoded, int maxLag,
                                    double energyFloor);

// The first channel of an audio file, at most `frameLimit` frames.
std::vector<float> readMonoSamples(const std::filesystem::path& file, std::int64_t frameLimit);

// The test signal: 96,000 samples of silence but for a Hann-windowed
// 2-8 kHz chirp of 480 samples at sample 48,000, peak 0.5.
std::vector<float> timingTestSignal();

// A gate that runs its test once, however many threads ask at once, and
// then answers every call from the kept outcome.
class CodecTimingGate {
public:
    explicit CodecTimingGate(std::function<bool()> test) : test_(std::move(test)) {}
    void require();

private:
    std::function<bool()> test_;
    std::once_flag once_;
    bool passed_ = false;
};

}  // namespace bc::OpusFile
