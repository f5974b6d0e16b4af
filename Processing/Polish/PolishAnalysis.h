#pragma once
// What voice polish needs to know about a cleaned recording before it
// designs its processing: speech activity per 10 ms, the speech level, the
// long-term speech spectrum in 23 third-octave bands, the sibilance band
// and the BS.1770 loudness with its 100 ms segment energies.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

struct PolishAnalysis {
    static constexpr int kFormatVersion = 1;
    static constexpr std::int64_t kBlockFrames = 1'440'000;
    static constexpr int kLevelFrame = 480;
    static constexpr int kSpectrumFrame = 2048;
    static constexpr int kSpectrumHop = 1024;
    static constexpr int kBands = 23;
    static constexpr std::array<double, kBands> bandCenters = {
        100, 125, 160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250,
        1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000};

    int version = kFormatVersion;
    std::int64_t frames = 0;
    int channels = 0;
    std::vector<std::uint8_t> speech;  // per 10 ms frame: 1 speech, 0 not
    std::vector<double> segmentEnergy; // K-weighted 100 ms segment energies
    std::vector<float> ltasDB;         // 23 band levels of the normalised speech spectrum
    std::int64_t speechFrameCount = 0;
    double speechRMSdB = -80.0;
    double sibilanceFrequency = 7000.0;
    double sibilanceThresholdDB = -14.0;
    double inputLUFS = -200.0;
    double inputLRA = 0.0;

    bool operator==(const PolishAnalysis&) const = default;

    // Two passes over `source` in 30 s blocks. Reports progress 0 ... 0.4.
    // Throws what the source's read or `cancel` throws.
    static PolishAnalysis analyze(AudioBlockSource& source, const ProgressCallback& progress,
                                  const CancellationCheck& cancel = neverCancelled);

    // Speech decisions for 10 ms frame levels in dB.
    static std::vector<std::uint8_t> detectSpeech(std::span<const float> levels);
    // Nearest rank with halves rounded up; 0 for an empty list.
    static float percentile(std::vector<float> values, double fraction);
    // Channel 0, or the mean of channels 0 and 1.
    static std::vector<float> monoMix(const PlanarAudio& block);
    // Sums of a normalised 1025-bin spectrum over the 23 bands.
    static std::array<double, kBands> bandLevels(std::span<const float> spectrum);
};

}  // namespace bc
