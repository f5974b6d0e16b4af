#pragma once
// The Enhance feature front end: 48 kHz samples decimated to 16 kHz, a
// high-pass near 50 Hz, the channel's level, 25 ms Povey frames every 10 ms
// and an 80-band log-mel filterbank; the per-channel analysis that fixes the
// level and the band normalisation; and the normalised features of any
// token range (two frames, 160 values, per 20 ms token).
//
// Frame geometry at 16 kHz: frame k covers [160k - 160, 160k + 240), zeros
// outside the channel; token t holds frames 2t and 2t + 1 and starts at
// 48 kHz sample 960t. A channel of N samples has len16 = (N + 2) / 3 and
// (len16 + 15920) / 160 + 1 frames, about one second past its end.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engines/HostRuntime/SampleReader.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

inline constexpr int kEnhanceBands = 80;
inline constexpr int kEnhanceFrameLength = 400;
inline constexpr int kEnhanceFrameShift = 160;
inline constexpr int kEnhanceFFTBins = 257;   // of the 512-point transform
inline constexpr int kEnhanceTokenValues = 160;  // two frames of 80 bands
inline constexpr int kEnhanceTaps = 385;

struct EnhanceAnalysis {
    std::int64_t frames48 = 0;   // channel length in 48 kHz samples
    float gain = 0;              // 0.9 / peak; 0 for a silent channel
    std::int64_t fbankFrames = 0;
    std::vector<float> mean;     // per band, over all frames
    std::vector<float> invStd;   // per band

    std::int64_t tokens() const { return (fbankFrames + 1) / 2; }
    bool operator==(const EnhanceAnalysis&) const = default;
};

// The decimation low-pass in double (the float taps are these, rounded).
std::vector<double> enhanceDecimationTaps();

// Feature frames of a channel of `frames48` samples.
std::int64_t enhanceFbankFrames(std::int64_t frames48);

// The filters and the transform, built once per engine. The transform's work
// buffers make it one task's at a time.
class EnhanceFrontEnd {
public:
    EnhanceFrontEnd();
    ~EnhanceFrontEnd();
    EnhanceFrontEnd(EnhanceFrontEnd&&) noexcept;
    EnhanceFrontEnd& operator=(EnhanceFrontEnd&&) noexcept;

    // Decimation low-pass: Kaiser-windowed sinc, 385 taps, cut-off 7,600 Hz
    // at 48 kHz, beta 10.06126, summing to 1, symmetric about tap 192.
    const std::vector<float>& taps() const { return taps_; }
    // 257 rows (FFT bins) of 80 band weights.
    const std::vector<float>& bank() const { return bank_; }
    const std::vector<float>& window() const { return window_; }

    // 80 log-mel values per full 400-sample frame at a 160-sample shift
    // (frame-major); nothing when fewer than 400 samples. `samples` are at
    // the scale of floats in [-1, 1].
    std::vector<float> logMelFrames(std::span<const float> samples);

private:
    struct Transform;
    std::vector<float> taps_;
    std::vector<float> bank_;
    std::vector<float> window_;
    std::unique_ptr<Transform> transform_;
};

// 16 kHz samples [from, to) of a channel of `frames` 48 kHz samples:
// sample i = sum over k of taps[k] · x[3i - 192 + k], zeros outside the
// channel. A read returning another count than asked: EnhanceFailure::invalidInput.
std::vector<float> decimate16k(std::int64_t from, std::int64_t to, std::int64_t frames, const SampleReader& read,
                               std::span<const float> taps);

// The second-order high-pass near 50 Hz, in double, from rest.
std::vector<float> enhanceHighPass(std::span<const float> samples);

// The channel's analysis: peak and gain, then the per-band statistics of
// every frame. Reads in bounded blocks; `check` between them. A channel of
// no samples, a short read or a non-finite sample: EnhanceFailure::invalidInput.
EnhanceAnalysis enhanceAnalysis(std::int64_t frames, const SampleReader& read, const CancellationCheck& check,
                                EnhanceFrontEnd& frontEnd);

// Normalised features of tokens [first, last), token-major, 160 per token;
// tokens or half tokens past the last frame are 0.
std::vector<float> enhanceFeatures(std::int64_t first, std::int64_t last, const EnhanceAnalysis& analysis,
                                   const SampleReader& read, EnhanceFrontEnd& frontEnd);

}  // namespace bc
