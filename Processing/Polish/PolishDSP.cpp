#include "Processing/Polish/PolishDSP.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>

#include "Processing/Loudness/Biquad.h"
#include "Processing/Loudness/TruePeak.h"
#include "platform/concurrency/ComputePool.h"

namespace bc::PolishDSP {
namespace {

constexpr double kRate = 48000.0;
// Samples per piece of a per-sample map on the compute pool, at the least.
constexpr std::size_t kPieceSamples = 32768;

bool isEmpty(const PlanarAudio& block) { return block.empty() || block[0].empty(); }

// Every channel is used up to channel 0's length; a shorter one is padded so
// indexing stays inside it.
std::size_t governLength(PlanarAudio& block) {
    const std::size_t n = block[0].size();
    for (auto& channel : block)
        if (channel.size() < n) channel.resize(n, 0.0f);
    return n;
}

// Runs `body(begin, end)` over pieces of [0, n) on the compute pool. Only
// for work whose every output depends on its own index alone, so pieces give
// the same values wherever they are cut.
template <class Body>
void eachPiece(std::size_t n, Body&& body) {
    ComputePool::shared().parallelFor(n, ComputePool::grainFor(n, kPieceSamples), body);
}

// Runs `body(c)` for every channel side by side.
template <class Body>
void eachChannel(std::size_t channels, Body&& body) {
    ComputePool::shared().parallelFor(channels, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) body(c);
    });
}

// A reduction in dB smoothed in order, rising with `attackA` and falling
// with `releaseA`; `s` carries the state from one chunk to the next.
void smoothInPlace(std::span<double> level, double& s, double attackA, double releaseA) {
    for (double& value : level) {
        const double r = value;
        const double a = s < r ? attackA : releaseA;
        s = a * s + (1.0 - a) * r;
        value = s;
    }
}

}  // namespace

std::vector<float> applyGainCurve(std::span<const float> gainDB, int frameLength, std::int64_t position,
                                  std::int64_t count) {
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 1.0f);
    const auto n = static_cast<std::int64_t>(gainDB.size());
    if (n == 0 || count <= 0 || frameLength <= 0) return out;
    const double length = frameLength;
    const double half = frameLength / 2;  // integer half, as frame centres are 480k + 240
    auto clamp = [n](std::int64_t k) { return std::clamp<std::int64_t>(k, 0, n - 1); };
    eachPiece(out.size(), [&](std::size_t begin, std::size_t end) {
        for (auto i = static_cast<std::int64_t>(begin); i < static_cast<std::int64_t>(end); ++i) {
            const double t = (static_cast<double>(position + i) - half) / length;
            const double floorT = std::floor(t);
            const auto J = static_cast<std::int64_t>(floorT);
            const float a = gainDB[static_cast<std::size_t>(clamp(J))];
            const float b = gainDB[static_cast<std::size_t>(clamp(J + 1))];
            const float dB = a + (b - a) * static_cast<float>(t - floorT);
            out[static_cast<std::size_t>(i)] = std::pow(10.0f, dB / 20.0f);
        }
    });
    return out;
}

PlanarAudio deEss(PlanarAudio block, double frequency, double thresholdDB, double maxReductionDB) {
    if (isEmpty(block) || maxReductionDB <= 0.0) return block;
    const std::size_t n = governLength(block);
    const std::size_t channels = block.size();

    const double w = 2.0 * std::numbers::pi * frequency / kRate;
    const double alpha = std::sin(w) / 2.8;
    Biquad bandPass;
    bandPass.b0 = alpha / (1.0 + alpha);
    bandPass.b1 = 0.0;
    bandPass.b2 = -alpha / (1.0 + alpha);
    bandPass.a1 = -2.0 * std::cos(w) / (1.0 + alpha);
    bandPass.a2 = (1.0 - alpha) / (1.0 + alpha);

    std::vector<std::vector<float>> band(channels);
    eachChannel(channels, [&](std::size_t c) {
        band[c].resize(n);
        Biquad filter = bandPass;
        const float* x = block[c].data();
        float* y = band[c].data();
        for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<float>(filter.step(x[i]));
    });

    const double fullA = 0.9989588756797245;
    const double bandA = 0.9948052065178371;
    const double attackA = 0.9706766195180196;
    const double releaseA = 0.9993057966262922;
    std::vector<double> smoothed(n);
    // Below this share of the full level the band is far enough under the
    // threshold that the reduction is 0 whatever the rounding of the two
    // logarithms (their error is some 1e-13 dB, the margin 4e-6 dB), so most
    // samples skip them and still get exactly what the logarithms would give.
    const double clearlyBelow = std::pow(10.0, thresholdDB / 10.0) * (1.0 - 1e-6);
    // As in compress: chunk by chunk, the level recursions run in order, the
    // reduction of each sample in pieces on the pool, then the smoothing in
    // order, each with the arithmetic of one loop doing all in turn.
    // `smoothed` holds the full level, then the reduction, then its smoothing.
    constexpr std::size_t kChunk = 262'144;
    std::vector<double> bandLevel(std::min(n, kChunk));
    double full = 0.0;
    double bandEnergy = 0.0;
    double s = 0.0;
    for (std::size_t from = 0; from < n; from += kChunk) {
        const std::size_t count = std::min(kChunk, n - from);
        double* level = smoothed.data() + from;
        for (std::size_t k = 0; k < count; ++k) {
            double fullNow = 0.0;
            double bandNow = 0.0;
            for (std::size_t c = 0; c < channels; ++c) {
                const double x = block[c][from + k];
                const double b = band[c][from + k];
                fullNow = std::max(fullNow, x * x);
                bandNow = std::max(bandNow, b * b);
            }
            full = fullA * full + (1.0 - fullA) * fullNow;
            bandEnergy = bandA * bandEnergy + (1.0 - bandA) * bandNow;
            level[k] = full;
            bandLevel[k] = bandEnergy;
        }
        eachPiece(count, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const double fullAt = level[k];
                const double bandAt = bandLevel[k];
                double r = 0.0;
                if (fullAt > 1e-9 && !(bandAt > 1e-20 && bandAt < fullAt * clearlyBelow)) {
                    const double bandDB = bandAt <= 1e-20 ? -200.0 : 10.0 * std::log10(bandAt);
                    const double d = 0.9 * (bandDB - 10.0 * std::log10(std::max(fullAt, 1e-20)) - thresholdDB);
                    r = d >= 0.0 ? std::min(d, maxReductionDB) : 0.0;
                }
                level[k] = r;
            }
        });
        smoothInPlace(std::span<double>(level, count), s, attackA, releaseA);
    }

    std::vector<float> multiplier(n);
    eachPiece(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double reduction = smoothed[std::min(i + 96, n - 1)];
            // Under 1e-7 dB the power rounds to 1.0f in any case.
            multiplier[i] = std::fabs(reduction) < 1e-7 ? 1.0f : static_cast<float>(std::pow(10.0, -reduction / 20.0));
        }
        for (std::size_t c = 0; c < channels; ++c) {
            float* x = block[c].data();
            const float* b = band[c].data();
            for (std::size_t i = begin; i < end; ++i) x[i] = x[i] + (multiplier[i] - 1.0f) * b[i];
        }
    });
    return block;
}

PlanarAudio compress(PlanarAudio block, double thresholdDB, double ratio, double kneeDB, double mix) {
    if (isEmpty(block) || ratio <= 1.0) return block;
    const std::size_t n = governLength(block);
    const std::size_t channels = block.size();
    const double detectA = 0.9979188352992993;
    const double attackA = 0.9986120751709083;
    const double releaseA = 0.999940477961983;
    const double slope = 1.0 - 1.0 / ratio;
    // Levels clearly under the knee give no reduction: the logarithm is
    // skipped there (see deEss for the margin).
    const double underKnee = std::pow(10.0, (thresholdDB - kneeDB / 2.0) / 10.0) * (1.0 - 1e-6);
    // The detector and the smoothing are recursions, the level, the
    // reduction and the gain maps of one sample each: chunk by chunk, the
    // recursions run in order and the maps in pieces on the pool, each step
    // with the arithmetic of one loop doing all in turn. `level` holds the
    // detector, then the reduction, then the smoothed reduction.
    constexpr std::size_t kChunk = 262'144;
    std::vector<double> level(std::min(n, kChunk));
    double e = 0.0;
    double s = 0.0;
    for (std::size_t from = 0; from < n; from += kChunk) {
        const std::size_t count = std::min(kChunk, n - from);
        for (std::size_t k = 0; k < count; ++k) {
            double peak = 0.0;
            for (std::size_t c = 0; c < channels; ++c) {
                const double x = block[c][from + k];
                peak = std::max(peak, x * x);
            }
            e = detectA * e + (1.0 - detectA) * peak;
            level[k] = e;
        }
        eachPiece(count, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const double detected = level[k];
                double r = 0.0;
                if (!(detected > 1e-20 && detected < underKnee)) {
                    const double o = 10.0 * std::log10(std::max(detected, 1e-20)) - thresholdDB;
                    if (2.0 * o > kneeDB) {
                        r = slope * o;
                    } else if (2.0 * o > -kneeDB) {
                        const double knee = o + kneeDB / 2.0;
                        r = knee * knee * slope / (2.0 * kneeDB);
                    }
                }
                level[k] = r;
            }
        });
        smoothInPlace(std::span<double>(level.data(), count), s, attackA, releaseA);
        eachPiece(count, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const double smoothed = level[k];
                // Under 1e-9 dB the factor is within 2^-30 of 1, so every
                // float sample comes out unchanged either way.
                const double gain = std::fabs(smoothed) < 1e-9 ? 1.0 : std::pow(10.0, -smoothed / 20.0);
                const double factor = (1.0 - mix) + mix * gain;
                for (std::size_t c = 0; c < channels; ++c)
                    block[c][from + k] = static_cast<float>(block[c][from + k] * factor);
            }
        });
    }
    return block;
}

std::vector<float> slidingMinimum(std::span<const float> values, int window) {
    const std::size_t count = values.size();
    std::vector<float> out(count);
    if (count == 0) return out;
    const std::size_t w = static_cast<std::size_t>(std::max(window, 1));
    // Indices from i onwards whose values increase from the front.
    std::deque<std::size_t> candidates;
    for (std::size_t k = count; k-- > 0;) {
        while (!candidates.empty() && values[candidates.back()] >= values[k]) candidates.pop_back();
        candidates.push_back(k);
        while (candidates.front() >= k + w) candidates.pop_front();
        out[k] = values[candidates.front()];
    }
    return out;
}

PlanarAudio limit(PlanarAudio block, double ceilingDB, double releaseSeconds) {
    if (isEmpty(block)) return block;
    const std::size_t n = governLength(block);
    const float ceiling = static_cast<float>(std::pow(10.0, ceilingDB / 20.0));
    // The true peaks are taken in pieces on the pool, channel by channel.
    std::vector<float> peak(n, 0.0f);
    std::vector<float> channelPeak(n);
    for (const auto& channel : block) {
        truePeakSamplesInto(std::span<const float>(channel.data(), n), ceiling / 2.0f, channelPeak);
        for (std::size_t i = 0; i < n; ++i) peak[i] = std::max(peak[i], channelPeak[i]);
    }
    std::vector<float> gain(n, 1.0f);
    bool exceeds = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (peak[i] > ceiling) {
            gain[i] = ceiling / peak[i];
            exceeds = true;
        }
    }
    if (!exceeds) return block;

    constexpr std::size_t kWindow = 144;
    const std::vector<float> minimum = slidingMinimum(gain, static_cast<int>(kWindow));
    const double r = std::exp(-1.0 / (std::max(releaseSeconds, 1e-5) * kRate));
    const float release = static_cast<float>(r);
    const float attackShare = static_cast<float>(1.0 - r);
    double sum = 0.0;
    float h = 1.0f;
    // Before the block the gain is taken to have been the first one needed:
    // a peak in its first 3 ms (the start of a recording) has no look-ahead
    // to fade into and is otherwise let through almost untouched.
    const double before = minimum.empty() ? 1.0 : static_cast<double>(minimum[0]);
    for (std::size_t i = 0; i < n; ++i) {
        sum += minimum[i];
        if (i >= kWindow) sum -= minimum[i - kWindow];
        const double missing = static_cast<double>(kWindow - std::min(i + 1, kWindow)) * before;
        const float average = static_cast<float>((sum + missing) / static_cast<double>(kWindow));
        h = average < h ? average : std::min(average, attackShare + release * h);
        for (auto& channel : block) channel[i] *= h;
    }
    return block;
}

void highPassInPlace(std::span<float> values, double frequency) {
    Biquad filter = Biquad::highPass(frequency, 0.7071, kRate);
    for (float& v : values) v = static_cast<float>(filter.step(v));
}

std::vector<float> highPass(std::span<const float> values, double frequency) {
    std::vector<float> out(values.begin(), values.end());
    highPassInPlace(out, frequency);
    return out;
}

std::vector<float> lowPassTaps(double frequency) {
    constexpr double kLowPassTransition = 1000.0;
    // A windowed sinc; Kaiser's beta 8 gives the 80 dB over a transition of
    // about 1 kHz at 48 kHz with these taps.
    constexpr double kBeta = 8.0;
    const int centre = kLowPassTaps / 2;
    // The transition lies above the band kept.
    const double cutoff = (frequency + kLowPassTransition / 2) / kRate;
    const double norm = std::cyl_bessel_i(0.0, kBeta);
    std::vector<double> taps(static_cast<std::size_t>(kLowPassTaps));
    double sum = 0.0;
    for (int k = 0; k < kLowPassTaps; ++k) {
        const double n = k - centre;
        const double sinc = n == 0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * n) / (std::numbers::pi * n);
        const double r = n / centre;
        const double window = std::cyl_bessel_i(0.0, kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
        taps[static_cast<std::size_t>(k)] = sinc * window;
        sum += taps[static_cast<std::size_t>(k)];
    }
    std::vector<float> out;
    out.reserve(taps.size());
    for (const double t : taps) out.push_back(static_cast<float>(t / sum));
    return out;
}

}  // namespace bc::PolishDSP
