#pragma once
// Programme loudness after ITU-R BS.1770-4 / EBU R128 for 48 kHz audio:
// K-weighted 100 ms segment energies (and, optionally, per-segment true
// peaks) accumulated block by block, and the integrated loudness and
// loudness range computed from them. One accumulator serves one task.

#include <cstdint>
#include <span>
#include <vector>

#include "Processing/Loudness/KWeighting.h"

namespace bc {

class LoudnessAccumulator {
public:
    static constexpr int kSegmentFrames = 4800;

    LoudnessAccumulator(int channels, bool measurePeak);

    // One block: one array per channel, none shorter than the first, whose
    // length is the block's frame count. Throws std::invalid_argument when
    // the block breaks that rule.
    void feed(const std::vector<std::vector<float>>& block);
    void feed(std::span<const std::span<const float>> block);

    int channels() const { return channels_; }
    bool measuresPeak() const { return measurePeak_; }
    const std::vector<double>& segmentEnergy() const { return segmentEnergy_; }
    const std::vector<float>& segmentPeak() const { return segmentPeak_; }
    // Peaks are those of everything fed so far as one stream, wherever the
    // blocks were cut: the last 8 samples' interpolation, which reaches 8
    // ahead, assumes silence after them until the next block arrives.
    // The largest true peak of the unfinished segment.
    float peakInSegment() const { return peakInSegment_; }
    int runningFrames() const { return runningFrames_; }

    // LUFS; -200 for no segments or a mean of 0, -70 when every block is gated out.
    static double integratedLoudness(std::span<const double> segmentEnergy);
    // LU; 0 when too short or too little lies above the gates.
    static double loudnessRange(std::span<const double> segmentEnergy);
    // Nearest rank of a non-empty ascending list (halves rounded up);
    // throws std::invalid_argument for an empty list.
    static double percentile(std::span<const double> sorted, double fraction);

    // -0.691 + 10 log10(z).
    static double loudness(double meanPower);

private:
    int channels_;
    std::vector<KWeighting> filters_;
    double running_ = 0.0;
    int runningFrames_ = 0;
    float peakInSegment_ = 0.0f;
    std::vector<std::vector<float>> tail_;
    std::vector<double> segmentEnergy_;
    std::vector<float> segmentPeak_;
    bool measurePeak_;

    void weigh(std::span<const std::span<const float>> block, std::size_t n);
    // Peaks of the `pending` samples before the block and of the block's own.
    void measurePeaks(std::span<const std::span<const float>> block, std::size_t n, std::size_t pending);

    // Samples after a sample that its interpolated points reach.
    static constexpr std::int64_t kLook = 8;
    std::int64_t fed_ = 0;
    // Each segment's peak over the samples whose successors were all fed.
    std::vector<float> finalPeaks_;

    // Work buffers reused across blocks.
    std::vector<float> joined_;
    std::vector<float> channelPeaks_;
    std::vector<float> peaks_;
};

}  // namespace bc
