#pragma once
// The studio network's short-time spectrum at 24 kHz: 960-sample periodic
// Hann frames every 120 samples, 481 bins, log1p magnitude and phase, and
// the inverse with its gathering overlap-add.

#include <cstdint>
#include <utility>
#include <vector>

#include <mlx/array.h>

namespace bc::reuse {

inline constexpr int kFftSize = 960;
inline constexpr int kHop = 120;
inline constexpr int kBins = 481;

inline constexpr std::int64_t spectrumFrames(std::int64_t samples) { return samples / kHop + 1; }

// The periodic Hann window [960] (float32).
mlx::core::array reuseWindow();

// (magnitude, phase), each float32 [1, 481, n / 120 + 1], evaluated.
// Throws ReuseFailure::invalidInput for fewer than 481 samples.
std::pair<mlx::core::array, mlx::core::array> reuseSpectrum(const std::vector<float>& samples);

// Exactly `count` samples: the inverse of reuseSpectrum for spectra shaped
// like its output (filled with 1e-8 or cut to `count`); `count` NaNs when
// either input holds a non-finite value.
std::vector<float> reuseInverse(const mlx::core::array& magnitude, const mlx::core::array& phase, std::int64_t count);

// The overlap-add primitive: frames [batch, count, width] -> [batch, length],
// out[b, t] = sum of frames[b, f, t - f * hop] over the frames covering t,
// in frame order (float32).
mlx::core::array overlapAdd(const mlx::core::array& frames, std::int64_t length, int hop);

}  // namespace bc::reuse
