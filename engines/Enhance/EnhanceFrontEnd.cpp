/*
 * Turns 48 kHz audio into normalised log-mel features. enhanceAnalysis has to come first: it reads
 * the channel for its peak, then again for the statistics of its frames, and enhanceFeatures needs
 * the result for a token range. Both go through frameBlock, which has conditioned16k decimate,
 * high-pass and level the samples before logMelFrames, so features are made the same way as the
 * statistics that normalise them. The front end's filters stay fixed once built, while its
 * transform buffers are overwritten as frames are computed.
 */
#include "engines/Enhance/EnhanceFrontEnd.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>

#include "engines/Enhance/EnhanceFailure.h"

namespace bc {
namespace {

constexpr int kFFTSize = 512;
constexpr int kCentreTap = 192;
// Below 8,000 Hz, the highest frequency 16 kHz samples can hold, which leaves the filter room to
// fall off before content folds back.
constexpr double kCutOff = 7600.0;
constexpr double kRate48 = 48000.0;
constexpr double kKaiserBeta = 10.06126;  // 0.1102 × (100 − 8.7)
// 30 s at 48 kHz; kStatisticsBlock is 30 s too, at 10 ms a frame, so memory stays bounded for a
// long channel.
constexpr std::int64_t kPeakBlock = 1'440'000;
constexpr std::int64_t kStatisticsBlock = 3000;  // frames
constexpr std::int64_t kWarmUp = 8000;           // 16 kHz samples of high-pass settling
// Keeps the logarithm finite for a band without power: silence gives ln(2^-23), about -15.94.
constexpr float kLogFloor = std::numeric_limits<float>::epsilon();
constexpr float kSampleScale = 1073741824.0f;    // 2^30: power of 16-bit samples

double melOf(double hertz) { return 1127.0 * std::log(1.0 + hertz / 700.0); }

}  // namespace

// The first 193 taps (up to the centre) in double, scaled to sum 1 over all
// 385, and mirrored.
std::vector<double> enhanceDecimationTaps() {
    const double band = 2.0 * kCutOff / kRate48;
    std::vector<double> half(kCentreTap + 1);
    const double norm = std::cyl_bessel_i(0.0, kKaiserBeta);
    for (int n = 0; n <= kCentreTap; ++n) {
        const double t = n - kCentreTap;
        const double x = band * t;
        // The centre tap takes the limit 1, since the formula would divide 0 by 0 there.
        const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double r = t / kCentreTap;
        const double kaiser = std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        half[static_cast<std::size_t>(n)] = band * sinc * kaiser;
    }
    // The centre counts once and the other 192 taps twice, for their mirror images. Dividing by
    // this sum makes the gain at 0 Hz exactly one up to rounding.
    double sum = half[kCentreTap];
    for (int n = 0; n < kCentreTap; ++n) sum += 2.0 * half[static_cast<std::size_t>(n)];
    std::vector<double> taps(kEnhanceTaps);
    for (int n = 0; n <= kCentreTap; ++n) {
        const double value = half[static_cast<std::size_t>(n)] / sum;
        taps[static_cast<std::size_t>(n)] = value;
        taps[static_cast<std::size_t>(kEnhanceTaps - 1 - n)] = value;
    }
    return taps;
}

namespace {

std::vector<float> makeTaps() {
    const std::vector<double> taps = enhanceDecimationTaps();
    return std::vector<float>(taps.begin(), taps.end());
}

// Triangular filters spaced evenly in mel: 80 centres and two outer edges make 81 gaps of about
// 34.67 mel between 20 and 8,000 Hz. Bin 1 (31.25 Hz, about 49.2 mel) is halfway up band 0, which
// rises from 31.75 mel, so its weight is about 0.50. Bin 0 lies below the lowest edge and adds to
// no band.
std::vector<float> makeBank() {
    const double low = melOf(20.0);
    const double delta = (melOf(8000.0) - low) / (kEnhanceBands + 1);
    std::vector<float> bank(static_cast<std::size_t>(kEnhanceFFTBins) * kEnhanceBands, 0.0f);
    for (int i = 0; i < kEnhanceFFTBins; ++i) {
        const double m = melOf(i * (16000.0 / kFFTSize));
        for (int j = 0; j < kEnhanceBands; ++j) {
            const double left = low + j * delta;
            const double right = left + 2.0 * delta;
            const double weight = std::max(0.0, std::min((m - left) / delta, (right - m) / delta));
            bank[static_cast<std::size_t>(i) * kEnhanceBands + static_cast<std::size_t>(j)] = static_cast<float>(weight);
        }
    }
    return bank;
}

// A Hann curve raised to the power 0.85. Dividing by 399 makes it symmetric, with 0 at both ends.
std::vector<float> makeWindow() {
    std::vector<float> window(kEnhanceFrameLength);
    for (int i = 0; i < kEnhanceFrameLength; ++i)
        window[static_cast<std::size_t>(i)] = static_cast<float>(
            std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kEnhanceFrameLength - 1)), 0.85));
    return window;
}

// Callers copy the samples into buffers sized for the requested range, so another count must stop
// here.
void requireCount(const std::vector<float>& samples, std::int64_t expected) {
    if (static_cast<std::int64_t>(samples.size()) != expected) throw EnhanceFailure::invalidInput();
}

// High-passed, levelled 16 kHz samples [from, to) (inside 0 ..< len16), the
// filter started up to 8,000 samples earlier.
std::vector<float> conditioned16k(std::int64_t from, std::int64_t to, const EnhanceAnalysis& analysis,
                                  const SampleReader& read, const std::vector<float>& taps) {
    if (from >= to) return {};
    // The high-pass is recursive and starts from rest, so a block cut from mid-channel would begin
    // with a transient. For from = 480,000 it starts at 472,000 and the first 8,000 outputs are
    // dropped; at from = 0 nothing comes before.
    const std::int64_t warm = std::max<std::int64_t>(0, from - kWarmUp);
    std::vector<float> filtered = enhanceHighPass(decimate16k(warm, to, analysis.frames48, read, taps));
    std::vector<float> out(filtered.begin() + (from - warm), filtered.end());
    for (float& value : out) value *= analysis.gain;
    return out;
}

// Log-mel frames [first, end) of the channel, computed as one block.
std::vector<float> frameBlock(std::int64_t first, std::int64_t end, const EnhanceAnalysis& analysis,
                              const SampleReader& read, EnhanceFrontEnd& frontEnd) {
    if (first >= end) return {};
    const std::int64_t len16 = (analysis.frames48 + 2) / 3;
    // The range holds exactly end - first frames. Frames 0 to 3,000 span -160 to 480,080, and
    // those 480,240 samples give (480,240 - 400) / 160 + 1 = 3,000.
    const std::int64_t start = kEnhanceFrameShift * first - kEnhanceFrameShift;
    const std::int64_t stop = kEnhanceFrameShift * (end - 1) + (kEnhanceFrameLength - kEnhanceFrameShift);
    std::vector<float> samples(static_cast<std::size_t>(stop - start), 0.0f);
    const std::int64_t from = std::max<std::int64_t>(start, 0);
    const std::int64_t to = std::min(stop, len16);
    // A block may lie wholly past the audio: with len16 = 470,000, frame 3,000 starts at 479,840.
    // Then from >= to, nothing is read and the zeros stand.
    const std::vector<float> inside = conditioned16k(from, to, analysis, read, frontEnd.taps());
    std::copy(inside.begin(), inside.end(), samples.begin() + (from - start));
    return frontEnd.logMelFrames(samples);
}

}  // namespace

std::int64_t enhanceFbankFrames(std::int64_t frames48) {
    // Rounds up, so one or two leftover samples still count. 48,000 samples give 16,000, then
    // (16,000 + 15,920) / 160 + 1 = 200 frames.
    const std::int64_t len16 = (frames48 + 2) / 3;
    return (len16 + 15920) / kEnhanceFrameShift + 1;
}

// Owns the kiss_fftr configuration and frees it, so it must not be copied; EnhanceFrontEnd holds
// it by unique_ptr.
struct EnhanceFrontEnd::Transform {
    kiss_fftr_cfg config = nullptr;
    std::vector<float> frame = std::vector<float>(kFFTSize);
    std::vector<kiss_fft_cpx> spectrum = std::vector<kiss_fft_cpx>(kEnhanceFFTBins);
    std::vector<float> power;
    Transform() {
        config = kiss_fftr_alloc(kFFTSize, 0, nullptr, nullptr);
        if (!config) throw std::bad_alloc();
    }
    ~Transform() { kiss_fftr_free(config); }
};

EnhanceFrontEnd::EnhanceFrontEnd()
    : taps_(makeTaps()), bank_(makeBank()), window_(makeWindow()), transform_(std::make_unique<Transform>()) {}
// Defined here because unique_ptr needs the complete Transform to delete it. A moved-from front
// end has no transform, so logMelFrames must not be called on it.
EnhanceFrontEnd::~EnhanceFrontEnd() = default;
EnhanceFrontEnd::EnhanceFrontEnd(EnhanceFrontEnd&&) noexcept = default;
EnhanceFrontEnd& EnhanceFrontEnd::operator=(EnhanceFrontEnd&&) noexcept = default;

std::vector<float> EnhanceFrontEnd::logMelFrames(std::span<const float> samples) {
    // The subtraction below is unsigned and would wrap for a shorter input.
    if (samples.size() < static_cast<std::size_t>(kEnhanceFrameLength)) return {};
    const std::size_t frames = (samples.size() - kEnhanceFrameLength) / kEnhanceFrameShift + 1;
    Transform& t = *transform_;
    t.power.assign(frames * kEnhanceFFTBins, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* x = samples.data() + f * kEnhanceFrameShift;
        double sum = 0;
        for (int i = 0; i < kEnhanceFrameLength; ++i) sum += x[i];
        const float mean = static_cast<float>(sum / kEnhanceFrameLength);
        float previous = x[0] - mean;
        // The first sample has no predecessor and stands in for its own, hence 1 - 0.97 = 0.03.
        t.frame[0] = 0.03f * previous * window_[0];
        for (int i = 1; i < kEnhanceFrameLength; ++i) {
            const float current = x[i] - mean;
            t.frame[static_cast<std::size_t>(i)] = (current - 0.97f * previous) * window_[static_cast<std::size_t>(i)];
            // Keeps the value before pre-emphasis, because the filter works on neighbouring inputs
            // and not on its own output.
            previous = current;
        }
        // Pads the 400 windowed samples to the 512 the transform reads.
        std::fill(t.frame.begin() + kEnhanceFrameLength, t.frame.end(), 0.0f);
        // kiss_fftr is unscaled: |X[k]|² is the power itself.
        kiss_fftr(t.config, t.frame.data(), t.spectrum.data());
        float* power = t.power.data() + f * kEnhanceFFTBins;
        for (int k = 0; k < kEnhanceFFTBins; ++k) {
            const kiss_fft_cpx c = t.spectrum[static_cast<std::size_t>(k)];
            power[k] = (c.r * c.r + c.i * c.i) * kSampleScale;
        }
    }
    std::vector<float> out(frames * kEnhanceBands, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* power = t.power.data() + f * kEnhanceFFTBins;
        float* bands = out.data() + f * kEnhanceBands;
        for (int k = 0; k < kEnhanceFFTBins; ++k) {
            const float p = power[k];
            // The bank is stored by bin, so one bin's 80 weights are contiguous and each bin is
            // spread over the bands in turn.
            const float* weights = bank_.data() + static_cast<std::size_t>(k) * kEnhanceBands;
            for (int j = 0; j < kEnhanceBands; ++j) bands[j] += p * weights[j];
        }
        for (int j = 0; j < kEnhanceBands; ++j) bands[j] = std::log(std::max(bands[j], kLogFloor));
    }
    return out;
}

// Computes just the outputs it keeps, moving the filter three input samples per output. The taps
// must number 385, since the buffer is sized for that reach.
std::vector<float> decimate16k(std::int64_t from, std::int64_t to, std::int64_t frames, const SampleReader& read,
                               std::span<const float> taps) {
    if (from >= to) return {};
    // Output i needs inputs 3i - 192 to 3i + 192. One output therefore takes 3 + 382 = 385
    // samples, one per tap.
    const std::int64_t low = 3 * from - kCentreTap;
    const std::int64_t high = 3 * to + 190;  // the last output's last tap, plus one
    std::vector<float> x(static_cast<std::size_t>(high - low), 0.0f);
    const std::int64_t readFrom = std::max<std::int64_t>(low, 0);
    const std::int64_t readTo = std::min(high, frames);
    // A range wholly outside the channel is left as zeros without calling the reader.
    if (readFrom < readTo) {
        const std::vector<float> part = read(readFrom, readTo);
        requireCount(part, readTo - readFrom);
        std::copy(part.begin(), part.end(), x.begin() + (readFrom - low));
    }
    const std::size_t count = static_cast<std::size_t>(to - from);
    const std::size_t length = taps.size();
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float* window = x.data() + 3 * i;
        float sum = 0.0f;
        for (std::size_t k = 0; k < length; ++k) sum += taps[k] * window[k];
        out[i] = sum;
    }
    return out;
}

std::vector<float> enhanceHighPass(std::span<const float> samples) {
    // The b values sum to 0, which removes a constant offset. The a values are added below, so
    // their signs are already turned. The poles lie at radius 0.986, so the start-up transient has
    // died out long before 8,000 samples.
    constexpr double b0 = 0.9862117951198143, b1 = -1.9724235902396285, b2 = 0.9862117951198143;
    constexpr double a1 = 1.9722334702056963, a2 = -0.9726137102735609;
    std::vector<float> out(samples.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double x = samples[n];
        const double y = b0 * x + b1 * x1 + b2 * x2 + a1 * y1 + a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out[n] = static_cast<float>(y);
    }
    return out;
}

EnhanceAnalysis enhanceAnalysis(std::int64_t frames, const SampleReader& read, const CancellationCheck& check,
                                EnhanceFrontEnd& frontEnd) {
    if (frames <= 0) throw EnhanceFailure::invalidInput();
    float peak = 0;
    for (std::int64_t start = 0; start < frames; start += kPeakBlock) {
        check();
        const std::int64_t end = std::min(start + kPeakBlock, frames);
        const std::vector<float> block = read(start, end);
        requireCount(block, end - start);
        for (const float value : block) {
            // std::max would silently pass over a NaN, so it has to be caught before the
            // comparison.
            if (!std::isfinite(value)) throw EnhanceFailure::invalidInput();
            peak = std::max(peak, std::fabs(value));
        }
    }
    EnhanceAnalysis analysis;
    analysis.frames48 = frames;
    // A subnormal peak would give an infinite gain: such a channel is silence.
    const float gain = peak > 0 ? 0.9f / peak : 0.0f;
    analysis.gain = std::isfinite(gain) ? gain : 0.0f;
    // frameBlock reads frames48 and gain, and the loop below needs this count, so all three are
    // set before the second pass.
    analysis.fbankFrames = enhanceFbankFrames(frames);

    std::vector<double> sum(kEnhanceBands, 0.0), squares(kEnhanceBands, 0.0);
    for (std::int64_t m = 0; m < analysis.fbankFrames; m += kStatisticsBlock) {
        check();
        const std::vector<float> block =
            frameBlock(m, std::min(m + kStatisticsBlock, analysis.fbankFrames), analysis, read, frontEnd);
        for (std::size_t i = 0; i < block.size(); ++i) {
            const double value = block[i];
            // Blocks are frame-major with 80 values a frame, so the remainder is the band.
            sum[i % kEnhanceBands] += value;
            squares[i % kEnhanceBands] += value * value;
        }
    }
    const double n = static_cast<double>(analysis.fbankFrames);
    analysis.mean.resize(kEnhanceBands);
    analysis.invStd.resize(kEnhanceBands);
    for (int j = 0; j < kEnhanceBands; ++j) {
        const double mean = sum[static_cast<std::size_t>(j)] / n;
        const double numerator = squares[static_cast<std::size_t>(j)] - mean * mean * n;
        // A channel of even one sample has 100 frames, so the n - 1 branch is the one taken here.
        double variance = n >= 2 ? numerator / (n - 1) : numerator;
        // Rounding can push a constant band's variance just below 0. The added 1e-7 also keeps the
        // root above 0 and holds invStd to about 3,162.
        variance = variance >= 0 ? variance + 1e-7 : 1e-7;
        analysis.mean[static_cast<std::size_t>(j)] = static_cast<float>(mean);
        analysis.invStd[static_cast<std::size_t>(j)] = static_cast<float>(1.0 / std::sqrt(variance));
    }
    return analysis;
}

std::vector<float> enhanceFeatures(std::int64_t first, std::int64_t last, const EnhanceAnalysis& analysis,
                                   const SampleReader& read, EnhanceFrontEnd& frontEnd) {
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(last - first, 0)) * kEnhanceTokenValues,
                           0.0f);
    const std::int64_t begin = 2 * first;
    // Stops at the last real frame. With 101 frames, token 50 gets frame 100 and its second 80
    // values stay 0; a range wholly past the end leaves the loop nothing to do.
    const std::int64_t end = std::min(analysis.fbankFrames, 2 * last);
    const std::vector<float> frames = frameBlock(begin, end, analysis, read, frontEnd);
    for (std::int64_t k = 0; k < end - begin; ++k) {
        const float* values = frames.data() + k * kEnhanceBands;
        // Frame 2t + h of token t lands at (t − first)·160 + 80h = (k)·80.
        float* target = out.data() + k * kEnhanceBands;
        for (int j = 0; j < kEnhanceBands; ++j)
            target[j] = (values[j] - analysis.mean[static_cast<std::size_t>(j)]) *
                        analysis.invStd[static_cast<std::size_t>(j)];
    }
    return out;
}

}  // namespace bc
