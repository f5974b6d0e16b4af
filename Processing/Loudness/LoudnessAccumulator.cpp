/*
 * Turns a stream of audio blocks into one mean K-weighted energy, and optionally one true peak,
 * per 4800-frame segment, and computes gated loudness figures from such energies. Each feed() runs
 * weigh() and measurePeaks() side by side, then sorts the sample peaks into segments. Filter
 * states, the running sum and a short tail of input carry over between calls, so blocks must
 * arrive in stream order and may have any length. The static functions work only on the energies
 * they are given.
 */
#include "Processing/Loudness/LoudnessAccumulator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Processing/Loudness/TruePeak.h"
#include "platform/concurrency/ComputePool.h"

namespace bc {
namespace {

// Input kept from the block before: the 8 samples still to be taken again
// and the 8 (with margin) their interpolation reaches back.
constexpr std::size_t kTail = 32;

}  // namespace

LoudnessAccumulator::LoudnessAccumulator(int channels, bool measurePeak)
    : channels_(channels), measurePeak_(measurePeak) {
    // Checked before the resizing below, where a negative count would convert to a huge size.
    if (channels < 1) throw std::invalid_argument("LoudnessAccumulator: at least one channel");
    filters_.resize(static_cast<std::size_t>(channels));
    tail_.assign(static_cast<std::size_t>(channels), std::vector<float>(kTail, 0.0f));
}

// A power of zero gives minus infinity, so the gating code below tests for a positive power before
// calling this.
double LoudnessAccumulator::loudness(double meanPower) { return -0.691 + 10.0 * std::log10(meanPower); }

// Builds views only, without copying samples, and hands them to the span overload.
void LoudnessAccumulator::feed(const std::vector<std::vector<float>>& block) {
    std::vector<std::span<const float>> spans(block.begin(), block.end());
    feed(std::span<const std::span<const float>>(spans));
}

// The checks come before any member changes, so a block refused here leaves the accumulator as it
// was. An empty block is ignored, and channels beyond channels_ are not read.
void LoudnessAccumulator::feed(std::span<const std::span<const float>> block) {
    if (block.empty() || block[0].empty()) return;
    if (block.size() < static_cast<std::size_t>(channels_))
        throw std::invalid_argument("LoudnessAccumulator::feed: too few channels");
    const std::size_t n = block[0].size();
    for (int c = 0; c < channels_; ++c)
        if (block[static_cast<std::size_t>(c)].size() < n)
            throw std::invalid_argument("LoudnessAccumulator::feed: short channel");

    // The true peaks (themselves in pieces on the pool) beside the
    // K-weighted energies, whose recursion runs in order; the segments'
    // peaks are then taken from both.
    const std::int64_t fedBefore = fed_;
    // Samples from earlier blocks whose peaks must be taken again: none for the first block, 3 if
    // only 3 frames were fed before, otherwise 8.
    const std::size_t pending = measurePeak_ ? static_cast<std::size_t>(std::min<std::int64_t>(kLook, fedBefore)) : 0;
    // The two tasks write separate members: weigh() the filters, running sum and energies,
    // measurePeaks() the tails and peak buffers. Keep it so, since they may run at the same time.
    ComputePool::shared().parallelFor(measurePeak_ ? 2 : 1, 1, [&](std::size_t task, std::size_t) {
        if (task == 0) {
            weigh(block, n);
        } else {
            measurePeaks(block, n, pending);
        }
    });
    // Both tasks are done with the old position. After 10000 frames two segments are closed and
    // 400 frames are running, which matches what weigh() has pushed.
    fed_ = fedBefore + static_cast<std::int64_t>(n);
    const auto closed = static_cast<std::size_t>(fed_ / kSegmentFrames);
    if (!measurePeak_) {
        // Zeros keep this list as long as segmentEnergy_ when peaks are not measured.
        segmentPeak_.resize(closed, 0.0f);
        return;
    }
    // Samples with their 8 successors in hand are final; the last 8 are
    // interpolated against silence (the stream's end, as far as anyone can
    // tell yet) and taken again with the next block, so the peaks never
    // depend on where the blocks were cut.
    const std::int64_t first = fedBefore - static_cast<std::int64_t>(pending);
    // With 1000 frames fed before and 500 now, samples 992 to 1491 become final and 1492 to 1499
    // stay provisional. Below 8 frames in total this is negative and nothing is final.
    const std::int64_t finalEnd = fed_ - kLook;
    const auto firstSegment = static_cast<std::size_t>(first / kSegmentFrames);
    // The extra entry collects the segment still being filled.
    finalPeaks_.resize(closed + 1, 0.0f);
    segmentPeak_.resize(closed, 0.0f);
    // Kept apart and dropped after this call: a peak interpolated against silence can exceed the
    // real one, and a maximum could not be lowered again.
    std::vector<float> provisional(closed + 1 - firstSegment, 0.0f);
    for (std::size_t t = 0; t < peaks_.size(); ++t) {
        const std::int64_t at = first + static_cast<std::int64_t>(t);
        const auto segment = static_cast<std::size_t>(at / kSegmentFrames);
        float& into = at < finalEnd ? finalPeaks_[segment] : provisional[segment - firstSegment];
        into = std::max(into, peaks_[t]);
    }
    // Starts at the segment of the first retaken sample, which may have closed earlier. After
    // exactly 4800 frames, the next block still revises segment 0.
    for (std::size_t k = firstSegment; k < closed; ++k)
        segmentPeak_[k] = std::max(finalPeaks_[k], provisional[k - firstSegment]);
    peakInSegment_ = std::max(finalPeaks_[closed], provisional[closed - firstSegment]);
}

void LoudnessAccumulator::measurePeaks(std::span<const std::span<const float>> block, std::size_t n, std::size_t pending) {
    peaks_.assign(pending + n, 0.0f);
    for (int c = 0; c < channels_; ++c) {
        auto& tail = tail_[static_cast<std::size_t>(c)];
        // Only the block's first n samples belong to it: a longer channel
        // array must not leak later samples into the peaks or the tail.
        const auto samples = block[static_cast<std::size_t>(c)].first(n);
        // At least 33 samples, so even a one-frame block is above the 16 that
        // truePeakSamplesInto() leaves uninterpolated.
        joined_.resize(kTail + n);
        std::copy(tail.begin(), tail.end(), joined_.begin());
        std::copy(samples.begin(), samples.end(), joined_.begin() + kTail);
        channelPeaks_.resize(joined_.size());
        truePeakSamplesInto(joined_, 0.0f, channelPeaks_);
        // The tail's zeros before the stream's start are the silence the
        // interpolation assumes there anyway.
        for (std::size_t t = 0; t < pending + n; ++t)
            peaks_[t] = std::max(peaks_[t], channelPeaks_[kTail - pending + t]);
        // Taken from the joined samples rather than the block, so blocks shorter than the tail
        // keep part of the older input.
        std::copy(joined_.end() - kTail, joined_.end(), tail.begin());
    }
}

// Filters the block in runs that end at segment boundaries: with 4000 frames already running, a
// block of 1000 is taken as 800, closing the segment, then 200.
void LoudnessAccumulator::weigh(std::span<const std::span<const float>> block, std::size_t n) {
    // Mono energy counts twice, as if the signal played in both stereo channels, which adds about
    // 3 dB.
    const double scale = channels_ == 1 ? 2.0 : 1.0;
    std::size_t f = 0;
    while (f < n) {
        const std::size_t run = std::min<std::size_t>(n - f, static_cast<std::size_t>(kSegmentFrames - runningFrames_));
        double running = running_;
        if (channels_ == 2) {
            // The filters run as local copies and must be written back, or the next run would
            // start from stale states.
            KWeighting left = filters_[0];
            KWeighting right = filters_[1];
            const float* l = block[0].data();
            const float* r = block[1].data();
            for (std::size_t i = f; i < f + run; ++i) {
                const double yl = left.step(l[i]);
                const double yr = right.step(r[i]);
                running += yl * yl + yr * yr;
            }
            filters_[0] = left;
            filters_[1] = right;
        } else if (channels_ == 1) {
            KWeighting mono = filters_[0];
            const float* x = block[0].data();
            for (std::size_t i = f; i < f + run; ++i) {
                const double y = mono.step(x[i]);
                running += (y * y) * scale;
            }
            filters_[0] = mono;
        } else {
            for (std::size_t i = f; i < f + run; ++i) {
                double sum = 0.0;
                for (int c = 0; c < channels_; ++c) {
                    const double y = filters_[static_cast<std::size_t>(c)].step(block[static_cast<std::size_t>(c)][i]);
                    sum += y * y;
                }
                running += sum;
            }
        }
        running_ = running;
        runningFrames_ += static_cast<int>(run);
        f += run;
        if (runningFrames_ == kSegmentFrames) {
            segmentEnergy_.push_back(running_ / kSegmentFrames);
            running_ = 0.0;
            runningFrames_ = 0;
        }
    }
}

// Averages overlapping blocks of four segments (400 ms, moved by 100 ms) and gates them twice.
// With fewer than four segments it takes the plain mean, ungated.
double LoudnessAccumulator::integratedLoudness(std::span<const double> s) {
    const std::size_t n = s.size();
    if (n == 0) return -200.0;
    if (n < 4) {
        double sum = 0.0;
        for (double e : s) sum += e;
        const double mean = sum / static_cast<double>(n);
        return mean > 0.0 ? loudness(mean) : -200.0;
    }
    std::vector<double> kept;
    kept.reserve(n - 3);
    // Written as k + 3 < n; ten segments give seven blocks.
    for (std::size_t k = 0; k + 3 < n; ++k) {
        const double z = (s[k] + s[k + 1] + s[k + 2] + s[k + 3]) * 0.25;
        if (z > 0.0 && loudness(z) > -70.0) kept.push_back(z);
    }
    if (kept.empty()) return -70.0;
    double sum = 0.0;
    for (double z : kept) sum += z;
    const double mean = sum / static_cast<double>(kept.size());
    // The second gate lies 10 below the level of the mean power, not below the mean of the levels.
    // A mean power of 0.01 is -20.691, so the gate is -30.691.
    const double relative = mean > 0.0 ? loudness(mean) - 10.0 : -210.0;
    double gatedSum = 0.0;
    std::size_t gatedCount = 0;
    for (double z : kept) {
        if (loudness(z) > relative) {
            gatedSum += z;
            ++gatedCount;
        }
    }
    if (gatedCount == 0) return -70.0;
    const double gatedMean = gatedSum / static_cast<double>(gatedCount);
    return gatedMean > 0.0 ? loudness(gatedMean) : -200.0;
}

// Uses windows of 30 segments (3 s) moved by one segment, and returns the spread between the 10th
// and 95th percentile of the levels that pass both gates.
double LoudnessAccumulator::loudnessRange(std::span<const double> s) {
    const std::size_t n = s.size();
    if (n < 30) return 0.0;
    std::vector<double> kept;
    kept.reserve(n - 29);
    double sum = 0.0;
    for (std::size_t i = 0; i < 30; ++i) sum += s[i];
    for (std::size_t k = 0; k + 30 <= n; ++k) {
        // Slides the sum: for k = 1 it adds s[30] and drops s[0]. Rounding may leave a tiny
        // negative sum after silence, which the test for w > 0 rejects before the logarithm.
        if (k > 0) sum = sum + s[k + 29] - s[k - 1];
        const double w = sum / 30.0;
        if (w > 0.0 && loudness(w) > -70.0) kept.push_back(w);
    }
    if (kept.empty()) return 0.0;
    double keptSum = 0.0;
    for (double w : kept) keptSum += w;
    const double mean = keptSum / static_cast<double>(kept.size());
    const double relative = mean > 0.0 ? loudness(mean) - 20.0 : -220.0;
    std::vector<double> levels;
    levels.reserve(kept.size());
    for (double w : kept) {
        const double level = loudness(w);
        if (level > relative) levels.push_back(level);
    }
    // percentile() picks by rank and needs ascending order.
    std::sort(levels.begin(), levels.end());
    if (levels.size() < 2) return 0.0;
    // With 21 levels these are the entries at index 19 and 2.
    return percentile(levels, 0.95) - percentile(levels, 0.10);
}

double LoudnessAccumulator::percentile(std::span<const double> sorted, double fraction) {
    if (sorted.empty()) throw std::invalid_argument("LoudnessAccumulator::percentile: empty list");
    const std::size_t n = sorted.size();
    const double position = std::floor(fraction * static_cast<double>(n - 1) + 0.5);
    // A negative or NaN position becomes rank 0, as casting it to an unsigned type would be
    // undefined.
    const auto rank = position > 0.0 ? static_cast<std::size_t>(position) : std::size_t{0};
    return sorted[std::min(n - 1, rank)];
}

}  // namespace bc
