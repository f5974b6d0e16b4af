/*
 * Checks the engine's framed forward and inverse transforms against the same steps written with
 * the array library. Each length goes through three comparisons: the analysis with the reference,
 * the synthesis of an arbitrary spectrum with the reference, and the synthesis of the analysis
 * with the original signal. Both sides take the same window, scale and filter bank, so a
 * difference can come only from the transforms. The array runtime has to be initialised before the
 * reference functions run, and these hold its lock while they use it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

#include <mlx/fft.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/DeepFilter/SpectralTransform.h"
#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/DeepFilter/Signals.h"

namespace bc {
namespace {

namespace mx = mlx::core;
using dfn::SpectralTransform;
using testing::gaussianNoise;
using testing::maxDifference;

constexpr int kN = SpectralTransform::frameLength, kHop = SpectralTransform::hop, kBins = SpectralTransform::bins;
// The analysis multiplies its window by this and the synthesis divides by it, so it cancels over a
// round trip.
constexpr float kWnorm = 1.0f / kN;

// The squares of two values half a frame apart add up to 1, so windowing once on the way in and
// once on the way out lets overlapping frames sum to the signal. With kN = 4, entries 0 and 2
// would be 0.228 and 0.974, whose squares are 0.052 and 0.948.
std::vector<float> window() {
    std::vector<float> w(kN);
    for (int i = 0; i < kN; ++i) {
        const double a = std::sin(std::numbers::pi / 2 * (i + 0.5) / (kN / 2));
        w[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * a * a));
    }
    return w;
}

// A filter bank of rectangular bands of uneven width, like the model's.
std::vector<float> filterBank(int bands) {
    std::vector<float> fb(static_cast<std::size_t>(kBins) * bands, 0.0f);
    for (int k = 0; k < kBins; ++k) {
        // The square root makes low bands narrow and high ones wide: with 32 bands, a bin a
        // quarter of the way up falls in band 16. Each bin lands in exactly one band.
        const int band = std::min(bands - 1, static_cast<int>(std::sqrt(static_cast<double>(k) / kBins) * bands));
        fb[static_cast<std::size_t>(k) * bands + band] = 1.0f;
    }
    return fb;
}

std::vector<float> copied(const dfn::FrameBuffer& b) { return {b.data(), b.data() + b.size()}; }

float largest(const std::vector<float>& v) {
    float m = 0.0f;
    for (float x : v) m = std::max(m, std::abs(x));
    return m;
}

// The array library's transforms, the way the engine took them before.
struct Reference {
    std::vector<float> real, imag, levels;
};

Reference referenceAnalysis(const std::vector<float>& samples, const std::vector<float>& fb, int bands) {
    const int n = static_cast<int>(samples.size());
    // One sample gives two frames, and kHop samples give three.
    const int F = (n + kHop) / kHop + 1;
    // The hop of zeros in front puts the first samples under two frames. The last frame starts no
    // later than n + kHop, so the kN zeros at the end keep its read inside the buffer.
    std::vector<float> padded(static_cast<std::size_t>(n) + kHop + kN, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin() + kHop);
    const std::vector<float> w = window();
    std::lock_guard lock(mlxrt::mlxLock());
    const mx::array signal(padded.data(), {static_cast<int>(padded.size())}, mx::float32);
    // Row j is a view starting at sample j * kHop, so neighbouring rows overlap.
    const mx::array framed = mx::as_strided(signal, {F, kN}, {kHop, 1}, 0);
    const mx::array spectrum = mx::fft::rfft(framed * (mx::array(w.data(), {kN}, mx::float32) * kWnorm), kN, -1);
    const mx::array xr = mx::real(spectrum), xi = mx::imag(spectrum);
    const mx::array bank(fb.data(), {kBins, bands}, mx::float32);
    // The small constant keeps the logarithm finite: an empty band reads -100 dB.
    const mx::array levels = mx::log10(mx::matmul(xr * xr + xi * xi, bank) + 1e-10f) * 10.0f;
    // The library evaluates lazily; asking for all three at once shares the one forward transform.
    mx::eval({xr, xi, levels});
    return {mlxrt::hostFloats(xr), mlxrt::hostFloats(xi), mlxrt::hostFloats(levels)};
}

std::vector<float> referenceSynthesis(const std::vector<float>& pairs, int F, std::size_t n) {
    const std::vector<float> w = window();
    std::vector<float> frames;
    {
        std::lock_guard lock(mlxrt::mlxLock());
        // Viewing each (real, imaginary) pair as one complex value shrinks the last axis from 2 to
        // 1, and the reshape then removes it.
        const mx::array spectrum = mx::reshape(mx::view(mx::array(pairs.data(), {F, kBins, 2}, mx::float32), mx::complex64), {F, kBins});
        const mx::array out = mx::fft::irfft(spectrum, kN, -1) * (mx::array(w.data(), {kN}, mx::float32) / kWnorm);
        mx::eval(out);
        frames = mlxrt::hostFloats(out);
    }
    // Frame j is added from j * kHop on. The F + 1 hops hold the last frame because a frame spans
    // two hops.
    std::vector<float> sum(static_cast<std::size_t>(F + 1) * kHop, 0.0f);
    for (int j = 0; j < F; ++j)
        for (int k = 0; k < kN; ++k) sum[static_cast<std::size_t>(j) * kHop + k] += frames[static_cast<std::size_t>(j) * kN + k];
    // Drops the leading hop of zeros that the analysis put in front.
    return std::vector<float>(sum.begin() + kHop, sum.begin() + kHop + static_cast<std::ptrdiff_t>(n));
}

TEST(DeepFilterSpectralTransform, EqualsTheArrayLibrarysTransformsAtEveryLength) {
    mlxrt::initialise();
    constexpr int kBands = 32;
    const SpectralTransform transform(window(), kWnorm, filterBank(kBands), kBands);
    // Lengths around a frame's edges, and one of many blocks.
    for (std::size_t n : {std::size_t{1}, std::size_t{479}, std::size_t{480}, std::size_t{961}, std::size_t{48000 + 123}}) {
        SCOPED_TRACE(n);
        const std::vector<float> samples = gaussianNoise(n, static_cast<unsigned>(n), 0.1f);
        const SpectralTransform::Analysis ours = transform.analyse(samples);
        const Reference expected = referenceAnalysis(samples, filterBank(kBands), kBands);
        ASSERT_EQ(ours.frames, SpectralTransform::framesOf(n));
        // Rounding error grows with the size of the values, so the bound is relative to the
        // largest one in the spectrum.
        const float scale = std::max(largest(expected.real), largest(expected.imag));
        EXPECT_LE(maxDifference(copied(ours.real), expected.real), 1e-5f * scale);
        EXPECT_LE(maxDifference(copied(ours.imag), expected.imag), 1e-5f * scale);
        EXPECT_LE(maxDifference(copied(ours.levels), expected.levels), 1e-3f);  // dB

        // An arbitrary spectrum (not one a signal has), the first and last
        // bins' imaginary parts included: they must be ignored.
        const int F = ours.frames;
        const std::vector<float> pairs = gaussianNoise(static_cast<std::size_t>(F) * kBins * 2, 7, 0.01f);
        const std::vector<float> inverse = transform.synthesise(pairs, F, n);
        const std::vector<float> reference = referenceSynthesis(pairs, F, n);
        EXPECT_LE(maxDifference(inverse, reference), 1e-5f * largest(reference));

        // The inverse of the analysis is the signal again.
        std::vector<float> analysed(static_cast<std::size_t>(F) * kBins * 2);
        // Interleaves the two parts, since the synthesis takes real and imaginary values in pairs.
        for (std::size_t i = 0; i < ours.real.size(); ++i) {
            analysed[2 * i] = ours.real[i];
            analysed[2 * i + 1] = ours.imag[i];
        }
        EXPECT_LE(maxDifference(transform.synthesise(analysed, F, n), samples), 1e-5f);
    }
}

TEST(DeepFilterSpectralTransform, RejectsWrongSizes) {
    // Each wrong array is just short of its size: by one value here and in the filter bank, by one
    // complex pair in the spectrum.
    EXPECT_THROW(SpectralTransform(std::vector<float>(kN - 1), kWnorm, filterBank(4), 4), std::invalid_argument);
    EXPECT_THROW(SpectralTransform(window(), kWnorm, std::vector<float>(kBins * 4 - 1), 4), std::invalid_argument);
    const SpectralTransform transform(window(), kWnorm, filterBank(4), 4);
    EXPECT_THROW(transform.synthesise(std::vector<float>(kBins * 2 * 3 - 2), 3, 480), std::invalid_argument);
    // No frames and no samples is a valid request with an empty answer, not an error.
    EXPECT_TRUE(transform.synthesise({}, 0, 0).empty());
}

}  // namespace
}  // namespace bc
