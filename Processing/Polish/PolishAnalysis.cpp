/*
 * Measures a recording in two passes over the same source, so the source must allow its blocks to
 * be read a second time. The first pass turns each block into 10 ms levels and feeds the loudness
 * accumulator; the levels then become speech flags. The second pass needs those flags complete,
 * since it takes spectra of speech frames alone and sums them into the band averages and the
 * sibilance estimate. In both, reading and heavy work happen in the producing step, while the
 * running sums are touched only by the consuming step, in block order, which keeps them free of
 * locks and independent of thread count.
 */
#include "Processing/Polish/PolishAnalysis.h"

#include <algorithm>
#include <cmath>

#include "Processing/Audio/PCMFileSource.h"
#include "Processing/Loudness/LoudnessAccumulator.h"
#include "Processing/Loudness/RealFFT.h"
#include "Processing/Polish/BlockPipeline.h"
#include "Processing/Polish/PolishDSP.h"
#include "platform/concurrency/ComputePool.h"

namespace bc {
namespace {

// Bins are 48000 / 2048 = 23.4375 Hz apart, and a 2048-sample frame has 2048 / 2 + 1 = 1025 of
// them. Bins 171 to 427 span about 4008 to 10008 Hz, bins 213 to 384 about 4992 to 9000 Hz. All of
// these change if the spectrum frame length does.
constexpr int kBins = 1025;
constexpr int kHighFirst = 171;
constexpr int kHighLast = 427;
constexpr int kSibilanceFirst = 213;
constexpr int kSibilanceLast = 384;

void report(const ProgressCallback& progress, double value) {
    if (progress) progress(value);
}

// Blocks read ahead and worked on together; a fixed number, so memory stays
// bounded whatever the core count (two groups are held at a time).
constexpr std::int64_t kBlocksTogether = 5;
// 5 blocks of 1,440,000 frames make 7,200,000, or 150 s at 48 kHz. Being a whole number of blocks,
// it keeps every group's first frame on a block boundary.
constexpr std::int64_t kGroupFrames = PolishAnalysis::kBlockFrames * kBlocksTogether;

struct Block {
    std::int64_t start, end;
    PlanarAudio audio;
};

// Rounds up, so a short last group counts: 7,200,001 frames give 2 groups, 0 frames give 0 and the
// pipeline then does nothing.
std::size_t groupCount(std::int64_t frames) {
    return static_cast<std::size_t>((frames + kGroupFrames - 1) / kGroupFrames);
}

// Reads the blocks of group `g` (sources are read by one task at a time).
std::vector<Block> readGroup(AudioBlockSource& source, std::int64_t frames, std::size_t g,
                             const CancellationCheck& cancel) {
    std::vector<Block> group;
    const std::int64_t first = static_cast<std::int64_t>(g) * kGroupFrames;
    for (std::int64_t s = first; s < std::min(first + kGroupFrames, frames); s += PolishAnalysis::kBlockFrames) {
        // Cancellation is tested before each block is read and works by throwing, which leaves the
        // group unfinished.
        if (cancel) cancel();
        const std::int64_t end = std::min(s + PolishAnalysis::kBlockFrames, frames);
        group.push_back({s, end, source.read(s, end)});
    }
    return group;
}

// The end of each block of group `g`, for progress.
std::vector<std::int64_t> blockEnds(std::int64_t frames, std::size_t g) {
    // The loop must step exactly as in readGroup, or progress would count blocks differently from
    // the reading. With 8,000,000 frames, group 1 starts at 7,200,000 and has the single end
    // 8,000,000.
    std::vector<std::int64_t> ends;
    const std::int64_t first = static_cast<std::int64_t>(g) * kGroupFrames;
    for (std::int64_t s = first; s < std::min(first + kGroupFrames, frames); s += PolishAnalysis::kBlockFrames)
        ends.push_back(std::min(s + PolishAnalysis::kBlockFrames, frames));
    return ends;
}

// What the second pass keeps of one speech frame.
struct SpeechSpectrum {
    std::array<double, PolishAnalysis::kBands> bands;
    double high;
    std::vector<float> power;
};

// The nearest bin, held within 0 to 1024: 1000 Hz gives 42.67 and so bin 43.
int binIndex(double frequency) {
    return static_cast<int>(std::clamp(std::round(frequency * 2048.0 / 48000.0), 0.0, 1024.0));
}

// The normalised spectra of the speech frames of one block, in order.
std::vector<SpeechSpectrum> speechSpectra(const Block& block, const std::vector<std::uint8_t>& speech) {
    std::vector<SpeechSpectrum> spectra;
    RealFFT fft(PolishAnalysis::kSpectrumFrame);
    const std::vector<float> mono = PolishAnalysis::monoMix(block.audio);
    const auto length = static_cast<std::int64_t>(mono.size());
    // Only whole frames inside the block are taken; none reaches into the next block, and a block
    // under 2048 samples gives no spectra. This is what lets blocks be worked on independently.
    for (std::int64_t offset = 0; offset + PolishAnalysis::kSpectrumFrame <= length;
         offset += PolishAnalysis::kSpectrumHop) {
        // A spectrum frame counts as speech by the one 10 ms level frame that holds its centre,
        // counted from the start of the recording. At start 0 and offset 0 the centre is sample
        // 1024, so flag 1024 / 480 = 2 decides.
        const std::int64_t c =
            (block.start + offset + PolishAnalysis::kSpectrumFrame / 2) / PolishAnalysis::kLevelFrame;
        if (c >= static_cast<std::int64_t>(speech.size()) || speech[static_cast<std::size_t>(c)] != 1) continue;
        std::vector<float> p =
            fft.powerSpectrum(std::span<const float>(mono.data() + offset, PolishAnalysis::kSpectrumFrame));
        double total = 0.0;
        for (float v : p) total += v;
        // Near-silent frames are left out, as the division below would blow up their rounding
        // noise; the negated test also drops a total that is not a number.
        if (!(total > 1e-10)) continue;
        // Scaled to a sum of 1, each frame weighs the same in the averages however loud it was,
        // and sums over bins become shares of the frame's power.
        for (float& v : p) v = static_cast<float>(v / total);
        SpeechSpectrum frame{PolishAnalysis::bandLevels(p), 0.0, {}};
        for (int k = kHighFirst; k <= kHighLast; ++k) frame.high += p[static_cast<std::size_t>(k)];
        frame.power = std::move(p);
        spectra.push_back(std::move(frame));
    }
    return spectra;
}

}  // namespace

std::vector<float> PolishAnalysis::monoMix(const PlanarAudio& block) {
    if (block.empty()) return {};
    if (block.size() == 1) return block[0];
    const std::size_t n = block[0].size();
    std::vector<float> mono(n);
    // Channel 1 must be at least as long as channel 0, whose length governs; further channels are
    // ignored.
    for (std::size_t i = 0; i < n; ++i) mono[i] = (block[0][i] + block[1][i]) * 0.5f;
    return mono;
}

float PolishAnalysis::percentile(std::vector<float> values, double fraction) {
    if (values.empty()) return 0.0f;
    std::sort(values.begin(), values.end());
    // With 4 values and fraction 0.5 the position is floor(1.5 + 0.5) = 2, the third smallest.
    const double position = std::floor(fraction * static_cast<double>(values.size() - 1) + 0.5);
    const std::size_t index = position > 0.0 ? static_cast<std::size_t>(position) : 0;
    return values[std::min(values.size() - 1, index)];
}

std::vector<std::uint8_t> PolishAnalysis::detectSpeech(std::span<const float> levels) {
    std::vector<std::uint8_t> speech(levels.size(), 0);
    if (levels.empty()) return speech;
    const std::vector<float> all(levels.begin(), levels.end());
    // The higher of two limits wins: 10 dB above the quiet level or 30 dB below the loud one. With
    // percentiles of -70 and -20 dB these are -60 and -50, so speech starts above -50 and is held
    // above -53.
    const double threshold = std::max(static_cast<double>(percentile(all, 0.1)) + 10.0,
                                      static_cast<double>(percentile(all, 0.95)) - 30.0);
    const double hold = threshold - 3.0;
    int hangover = 0;
    bool previous = false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        bool now = false;
        if (levels[i] > threshold) {
            now = true;
            hangover = 25;
        } else if (previous && levels[i] > hold) {
            now = true;
            hangover = 25;
        } else if (previous) {
            // The count falls before it is tested, so 24 frames (240 ms) after the last one above
            // the hold level still count as speech and the 25th ends the run.
            --hangover;
            now = hangover > 0;
        }
        speech[i] = now ? 1 : 0;
        previous = now;
    }
    // Runs of 5 frames (50 ms) or fewer are not speech.
    std::size_t i = 0;
    while (i < speech.size()) {
        if (speech[i] == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < speech.size() && speech[end] == 1) ++end;
        // The hangover stretches a run to at least 25 frames, so one this short can only be a run
        // cut off by the end of the levels.
        if (end - i <= 5) std::fill(speech.begin() + static_cast<std::ptrdiff_t>(i), speech.begin() + static_cast<std::ptrdiff_t>(end), 0);
        i = end;
    }
    return speech;
}

std::array<double, PolishAnalysis::kBands> PolishAnalysis::bandLevels(std::span<const float> p) {
    std::array<double, kBands> levels{};
    const double step = std::pow(2.0, 1.0 / 6.0);
    for (int b = 0; b < kBands; ++b) {
        const double f = bandCenters[static_cast<std::size_t>(b)];
        const int lo = binIndex(f / step);
        // One bin is taken off because the next band starts there: 1000 Hz covers bins 38 to 47
        // and 1250 Hz starts at 48. The sum starts from bin `lo` itself, so narrow low bands still
        // hold one bin; 100 Hz is bin 4 alone.
        const int hi = binIndex(f * step) - 1;
        if (static_cast<std::size_t>(lo) >= p.size()) continue;
        double value = p[static_cast<std::size_t>(lo)];
        for (int k = lo + 1; k <= hi && static_cast<std::size_t>(k) < p.size(); ++k) value += p[static_cast<std::size_t>(k)];
        levels[static_cast<std::size_t>(b)] = value;
    }
    return levels;
}

PolishAnalysis PolishAnalysis::analyze(AudioBlockSource& source, const ProgressCallback& progress,
                                       const CancellationCheck& cancel) {
    PolishAnalysis result;
    result.frames = source.frames();
    result.channels = source.channels();
    const std::int64_t frames = result.frames;
    LoudnessAccumulator accumulator(std::max(result.channels, 1), false);

    // First pass: the 10 ms levels of each block (its high-pass starts from
    // rest) on the pool; loudness fed in order beside the next group.
    struct LevelGroup {
        std::vector<Block> blocks;
        std::vector<std::vector<float>> levels;
    };
    std::vector<float> levels;
    levels.reserve(static_cast<std::size_t>((frames + kLevelFrame - 1) / kLevelFrame));
    pipelineGroups(
        groupCount(frames),
        [&](std::size_t g) {
            LevelGroup group{readGroup(source, frames, g, cancel), {}};
            group.levels.resize(group.blocks.size());
            ComputePool::shared().parallelFor(group.blocks.size(), 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t task = begin; task < end; ++task) {
                    std::vector<float> mono = monoMix(group.blocks[task].audio);
                    PolishDSP::highPassInPlace(mono, 80.0);
                    // A block is exactly 3000 level frames, so levels joined block after block
                    // stay in step with sample / 480. Only the recording's last frame may be
                    // short, and it is divided by its own length.
                    for (std::size_t f = 0; f < mono.size(); f += kLevelFrame) {
                        const std::size_t last = std::min(f + kLevelFrame, mono.size());
                        double sum = 0.0;
                        for (std::size_t i = f; i < last; ++i) sum += static_cast<double>(mono[i]) * mono[i];
                        const double meanSquare = sum / static_cast<double>(last - f);
                        group.levels[task].push_back(
                            static_cast<float>(10.0 * std::log10(std::max(meanSquare, 1e-12))));
                    }
                }
            });
            return group;
        },
        [&](std::size_t, LevelGroup& group) {
            for (std::size_t b = 0; b < group.blocks.size(); ++b) {
                accumulator.feed(group.blocks[b].audio);
                levels.insert(levels.end(), group.levels[b].begin(), group.levels[b].end());
            }
        },
        [&](std::size_t g) {
            for (std::int64_t end : blockEnds(frames, g))
                report(progress, 0.2 * static_cast<double>(end) / static_cast<double>(frames));
        });

    result.speech = detectSpeech(levels);
    result.speechFrameCount = std::count(result.speech.begin(), result.speech.end(), std::uint8_t{1});
    if (result.speechFrameCount > 0) {
        // The mean is taken over power, not dB: frames at -20 and -40 dB average to about -23 dB,
        // not -30. The levels are those after the 80 Hz high-pass.
        double sum = 0.0;
        for (std::size_t i = 0; i < levels.size(); ++i)
            if (result.speech[i] == 1) sum += std::pow(10.0, levels[i] / 10.0);
        const double mean = sum / static_cast<double>(result.speechFrameCount);
        result.speechRMSdB = 10.0 * std::log10(std::max(mean, 1e-20));
    } else {
        result.speechRMSdB = -80.0;
    }

    // Second pass: the spectra of speech frames, computed block by block on
    // the pool and summed here in their original order.
    std::array<double, kBands> bandSums{};
    std::vector<double> sibilanceSum(kBins, 0.0);
    std::int64_t analysed = 0;
    std::int64_t sibilant = 0;
    std::vector<std::vector<float>> kept;
    pipelineGroups(
        groupCount(frames),
        [&](std::size_t g) {
            // The audio is released when this step returns; only the spectra go on to the summing.
            const std::vector<Block> group = readGroup(source, frames, g, cancel);
            std::vector<std::vector<SpeechSpectrum>> spectra(group.size());
            ComputePool::shared().parallelFor(group.size(), 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t task = begin; task < end; ++task)
                    spectra[task] = speechSpectra(group[task], result.speech);
            });
            return spectra;
        },
        [&](std::size_t, std::vector<std::vector<SpeechSpectrum>>& spectra) {
            for (auto& block : spectra) {
                for (SpeechSpectrum& frame : block) {
                    for (int k = 0; k < kBands; ++k)
                        bandSums[static_cast<std::size_t>(k)] += frame.bands[static_cast<std::size_t>(k)];
                    ++analysed;
                    // More than a quarter of the frame's power lies in about 4 to 10 kHz.
                    if (frame.high > 0.25) {
                        for (int k = 0; k < kBins; ++k)
                            sibilanceSum[static_cast<std::size_t>(k)] += frame.power[static_cast<std::size_t>(k)];
                        ++sibilant;
                    }
                    // Every fourth frame is kept for the threshold, to save memory. The count runs
                    // on across blocks and groups, so grouping does not change the choice. The
                    // move empties the power, so it must follow the sibilance sum.
                    if (analysed % 4 == 0) kept.push_back(std::move(frame.power));
                }
                block.clear();
            }
        },
        [&](std::size_t g) {
            for (std::int64_t end : blockEnds(frames, g))
                report(progress, (0.5 * static_cast<double>(end) / static_cast<double>(frames) + 0.5) * 0.4);
        });

    result.ltasDB.assign(kBands, -60.0f);
    if (analysed > 0)
        for (int b = 0; b < kBands; ++b)
            result.ltasDB[static_cast<std::size_t>(b)] = static_cast<float>(
                10.0 * std::log10(std::max(bandSums[static_cast<std::size_t>(b)] / static_cast<double>(analysed), 1e-20)));

    double H = 7000.0;
    // At least 8 sibilant frames are needed, else 7000 Hz stands. The strongest run of 5
    // neighbouring bins wins, which evens out single-bin spikes; on a tie the lower one stays. Bin
    // 256 would give 6000 Hz.
    if (sibilant > 7) {
        double best = 0.0;
        bool found = false;
        for (int m = kSibilanceFirst; m <= kSibilanceLast; ++m) {
            double w = 0.0;
            for (int k = std::max(m - 2, 0); k <= std::min(m + 2, kBins - 1); ++k) w += sibilanceSum[static_cast<std::size_t>(k)];
            if (w > best) {
                best = w;
                H = m * 48000.0 / 2048.0;
                found = true;
            }
        }
        if (!found) H = 7000.0;
    }
    // For 7000 Hz these are bins 215 and 397. The highest possible centre, 9000 Hz, ends at bin
    // 511, well inside the spectrum.
    const int lo = binIndex(H * 0.72);
    const int hi = binIndex(H * 1.33);
    if (kept.size() >= 20) {
        std::vector<float> bandLevelsDB;
        bandLevelsDB.reserve(kept.size());
        for (const auto& p : kept) {
            double sum = 0.0;
            for (int k = lo; k <= hi; ++k) sum += p[static_cast<std::size_t>(k)];
            bandLevelsDB.push_back(static_cast<float>(10.0 * std::log10(std::max(sum, 1e-12))));
        }
        // Since the spectra are normalised, the threshold is the band's level relative to the
        // whole frame, whatever the recording's loudness. Reaching 20 kept frames takes 80
        // analysed ones.
        result.sibilanceThresholdDB = static_cast<double>(percentile(std::move(bandLevelsDB), 0.88)) + 1.0;
    } else {
        result.sibilanceThresholdDB = -14.0;
    }
    // The search can land slightly below 5000 Hz, at 4992 Hz for bin 213; the band above was
    // measured around the value before this clamp.
    result.sibilanceFrequency = std::clamp(H, 5000.0, 9000.0);

    result.segmentEnergy = accumulator.segmentEnergy();
    result.inputLUFS = LoudnessAccumulator::integratedLoudness(result.segmentEnergy);
    result.inputLRA = LoudnessAccumulator::loudnessRange(result.segmentEnergy);
    result.version = kFormatVersion;
    return result;
}

}  // namespace bc
