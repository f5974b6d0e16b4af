#pragma once
// Per-sample true peaks by 4-times oversampling (a 63-tap Kaiser-windowed
// sinc, beta 8). Thread-safe: the kernel is built once and then only read.

#include <array>
#include <span>
#include <vector>

namespace bc {

// The 63 interpolation coefficients; coefficient 31 is 1.
const std::array<float, 63>& truePeakKernel();

// For each sample, the largest magnitude at it and at the three points a
// quarter, a half and three quarters of a sample after it. With gate > 0,
// samples whose +-8 neighbourhood stays below the gate are not interpolated.
// Lists of 16 samples or fewer are not interpolated at all.
std::vector<float> truePeakSamples(std::span<const float> samples, float gate);

// The same into `out` (at least samples.size() long), without allocating
// when `gate` is 0.
void truePeakSamplesInto(std::span<const float> samples, float gate, std::span<float> out);

}  // namespace bc
