#pragma once
// The signal-processing stages of voice polish. Each takes one block of
// planar 48 kHz audio (channel 0's length governs) and starts its filters
// and envelopes from rest; stereo detection is linked across channels.

#include <cstdint>
#include <span>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Polish/PolishPlan.h"

namespace bc::PolishDSP {

// Per-sample linear gains for `count` samples from recording position
// `position`, interpolated in dB between frame centres; ones for no gains.
std::vector<float> applyGainCurve(std::span<const float> gainDB, int frameLength, std::int64_t position,
                                  std::int64_t count);

// Attenuates only the sibilance band around `frequency` when it stands out.
PlanarAudio deEss(PlanarAudio block, double frequency, double thresholdDB, double maxReductionDB);

// Soft-knee feed-forward compression on the mean-square level.
PlanarAudio compress(PlanarAudio block, double thresholdDB, double ratio, double kneeDB, double mix);

// True-peak limiter with a 3 ms look-ahead and an exponential release.
PlanarAudio limit(PlanarAudio block, double ceilingDB, double releaseSeconds = 0.08);

// out[i] = min of values[i ... i + window - 1] (clipped to the list), in linear time.
std::vector<float> slidingMinimum(std::span<const float> values, int window);

// Second-order high-pass at `frequency` (Q 0.7071), from zero state.
std::vector<float> highPass(std::span<const float> values, double frequency);

// The same filter in place.
void highPassInPlace(std::span<float> values, double frequency);

// Taps of a linear-phase low-pass (kLowPassTaps, centred) that keeps the
// band below `frequency`: flat within 0.01 dB up to it, half gain 500 Hz
// above it, 80 dB down from 1 kHz above it.
inline constexpr int kLowPassTaps = 255;
std::vector<float> lowPassTaps(double frequency);

}  // namespace bc::PolishDSP
