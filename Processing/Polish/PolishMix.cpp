/*
 * Measures a polished recording against its original block by block, then works out what any blend
 * of the two would measure without reading the audio again. feed() sums K-weighted energies into
 * segments and collects sample pairs for the true peak. Filter states, open sums and sample tails
 * carry over from call to call, so blocks must come in recording order. finish() drains the last
 * samples, hands over the result and must come last. The functions after it work on that result
 * alone: the energies give a blend's loudness, the pairs its peak, and both together the gain and
 * the adjusted report.
 */
#include "Processing/Polish/PolishMix.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Processing/Loudness/LoudnessAccumulator.h"
#include "Processing/Loudness/TruePeak.h"
#include "Processing/Polish/PolishStrings.h"
#include "platform/concurrency/ComputePool.h"

namespace bc {

namespace {

constexpr int kSegment = LoudnessAccumulator::kSegmentFrames;
constexpr std::size_t kHistory = 8;  // taps reach 7 samples back and 8 ahead
constexpr std::size_t kChunk = 16;
// Loudness at or below this counts as too quiet to level: it sets no target and gets no loudness
// gain.
constexpr double kMeasuredFloor = -69.0;
constexpr double kMinGainDB = -24.0;
constexpr double kMaxGainDB = 20.0;
constexpr double kToleranceLU = 0.25;

// The meter's three interpolation phases (TruePeak.cpp): weights[p][m]
// multiplies x[j + 8 - m] for the point (p + 1) / 4 of a sample after j.
struct Phases {
    float weights[3][16];
    float reach;  // the most an interpolated value can exceed the largest sample it uses
};

const Phases& phases() {
    // Built on the first call and shared from then on; a local static is initialised once even
    // when threads arrive together.
    static const Phases table = [] {
        Phases t{};
        const auto& kernel = truePeakKernel();
        t.reach = 1.0f;
        for (int p = 0; p < 3; ++p) {
            float sum = 0.0f;
            for (int m = 0; m < 16; ++m) {
                t.weights[p][m] = kernel[static_cast<std::size_t>(p + 4 * m)];
                sum += std::fabs(t.weights[p][m]);
            }
            // An interpolated value is at most the largest sample times the sum of the absolute
            // weights. The extra 0.1 % covers float rounding, and starting at 1 covers the samples
            // themselves, which are compared too.
            t.reach = std::max(t.reach, sum * 1.001f);
        }
        return t;
    }();
    return table;
}

// The original comes first in the pair: (0.4, 0.8) at 0.25 gives 0.25 × 0.8 + 0.4 × 0.75 = 0.5.
float blend(const std::pair<float, float>& point, float amount) {
    return amount * point.second + point.first * (1 - amount);
}

}  // namespace

PolishMixMeter::PolishMixMeter(int channels) : channels_(channels) {
    if (channels < 1) throw std::invalid_argument("PolishMixMeter: at least one channel");
    state_.resize(static_cast<std::size_t>(channels));
    // Zeros stand for the silence before the recording, so the first real sample already has its
    // history.
    for (auto& c : state_) {
        c.polished.assign(kHistory, 0.0f);
        c.original.assign(kHistory, 0.0f);
    }
}

void PolishMixMeter::feed(const PlanarAudio& polished, const PlanarAudio& original) {
    // The checks come before any state changes, so a refused block leaves the meter as it was.
    // Channels beyond channels_ are ignored.
    if (polished.size() < static_cast<std::size_t>(channels_) || original.size() < static_cast<std::size_t>(channels_))
        throw std::invalid_argument("PolishMixMeter::feed: too few channels");
    const std::size_t n = polished[0].size();
    for (int c = 0; c < channels_; ++c)
        if (polished[static_cast<std::size_t>(c)].size() != n || original[static_cast<std::size_t>(c)].size() != n)
            throw std::invalid_argument("PolishMixMeter::feed: channels of different lengths");
    weigh(polished, original, n);
    for (int c = 0; c < channels_; ++c) {
        Channel& channel = state_[static_cast<std::size_t>(c)];
        channel.polished.insert(channel.polished.end(), polished[static_cast<std::size_t>(c)].begin(),
                                polished[static_cast<std::size_t>(c)].end());
        channel.original.insert(channel.original.end(), original[static_cast<std::size_t>(c)].begin(),
                                original[static_cast<std::size_t>(c)].end());
        peaks(channel, false);
    }
}

void PolishMixMeter::weigh(const PlanarAudio& polished, const PlanarAudio& original, std::size_t n) {
    // A mono recording counts twice, as if played from two speakers, which raises its loudness by
    // about 3 LU.
    const double scale = channels_ == 1 ? 2.0 : 1.0;
    // Each channel's sums for the open segment and every one the block
    // reaches, the channels side by side (each recursion runs in order),
    // then added channel by channel and the segments taken in order.
    const std::size_t touched = (static_cast<std::size_t>(segmentFrames_) + n) / kSegment + 1;
    struct Sums {
        std::vector<double> p2, o2, po;
    };
    std::vector<Sums> sums(static_cast<std::size_t>(channels_));
    // Each task writes only its own channel's filters and its own entry of sums, so no lock is
    // needed.
    ComputePool::shared().parallelFor(sums.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            Sums& into = sums[c];
            into.p2.assign(touched, 0.0), into.o2.assign(touched, 0.0), into.po.assign(touched, 0.0);
            Channel& channel = state_[c];
            KWeighting pf = channel.polishedFilter;
            KWeighting of = channel.originalFilter;
            const float* x = polished[c].data();
            const float* y = original[c].data();
            std::size_t segment = 0;
            // Starts at the frames already in the open segment so that the first boundary falls
            // where it is due. Their energy is not in sp, so and sx; it waits in the members and
            // is added once, further down.
            int frames = segmentFrames_;
            double sp = 0, so = 0, sx = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const double p = pf.step(x[i]);
                const double o = of.step(y[i]);
                sp += p * p;
                so += o * o;
                sx += p * o;
                if (++frames == kSegment) {
                    into.p2[segment] = sp, into.o2[segment] = so, into.po[segment] = sx;
                    sp = so = sx = 0;
                    frames = 0;
                    ++segment;
                }
            }
            // What follows the last boundary; zeros when the block ends exactly on one.
            into.p2[segment] = sp, into.o2[segment] = so, into.po[segment] = sx;
            // The filters must go on from here in the next block; starting them afresh would
            // disturb its first energies.
            channel.polishedFilter = pf;
            channel.originalFilter = of;
        }
    });
    std::vector<double> p2(touched, 0.0), o2(touched, 0.0), po(touched, 0.0);
    for (const Sums& channel : sums)
        for (std::size_t k = 0; k < touched; ++k) p2[k] += channel.p2[k], o2[k] += channel.o2[k], po[k] += channel.po[k];
    // With 4800-frame segments, 4000 frames open and 6000 new ones, 10000 / 4800 closes 2
    // segments, and the third entry stays open with 400 frames.
    const std::size_t closed = (static_cast<std::size_t>(segmentFrames_) + n) / kSegment;
    for (std::size_t k = 0; k < closed; ++k) {
        mix_.polishedEnergy.push_back((polishedSum_ + p2[k] * scale) / kSegment);
        mix_.originalEnergy.push_back((originalSum_ + o2[k] * scale) / kSegment);
        mix_.crossEnergy.push_back((crossSum_ + po[k] * scale) / kSegment);
        // The carried sums belong to the first segment closed here; once cleared they add nothing
        // to the later ones.
        polishedSum_ = originalSum_ = crossSum_ = 0;
    }
    polishedSum_ += p2[closed] * scale;
    originalSum_ += o2[closed] * scale;
    crossSum_ += po[closed] * scale;
    segmentFrames_ = static_cast<int>((static_cast<std::size_t>(segmentFrames_) + n) % kSegment);
}

// Keeps only pairs that no other pair matches or beats in both values. Both blend weights are
// non-negative for amounts from 0 to 1, so a beaten pair can never give the highest blend. With
// (0.5, 0.2) and (0.3, 0.4) kept, (0.3, 0.1) is dropped but (0.4, 0.3) stays.
void PolishMixMeter::addPoint(float original, float polished) {
    // A cheap test against one strong pair before the search through all. The champion may itself
    // have been erased since, but then a kept pair is at least as large in both values, so the
    // refusal still holds.
    if (original <= champion_.first && polished <= champion_.second) return;
    auto& points = mix_.peakPoints;
    for (const auto& q : points)
        if (q.first >= original && q.second >= polished) return;
    std::erase_if(points, [&](const auto& q) { return q.first <= original && q.second <= polished; });
    points.emplace_back(original, polished);
    if (std::min(original, polished) > std::min(champion_.first, champion_.second)) champion_ = {original, polished};
}

// Interpolates every sample that has its 8 samples ahead (all, padded with
// silence as the meter's edges are, when `last`), keeping 8 behind and the
// rest for the next block.
void PolishMixMeter::peaks(Channel& channel, bool last) {
    if (last) {
        channel.polished.insert(channel.polished.end(), kHistory, 0.0f);
        channel.original.insert(channel.original.end(), kHistory, 0.0f);
    }
    const Phases& ph = phases();
    const float* p = channel.polished.data();
    const float* o = channel.original.data();
    const std::size_t size = channel.polished.size();
    // Fewer than 8 samples have been fed, so none can be interpolated; going on would also make
    // end - kHistory wrap below zero.
    if (size < 2 * kHistory) return;
    const std::size_t end = size - kHistory;  // samples [kHistory, end) are interpolated now
    for (std::size_t j0 = kHistory; j0 < end; j0 += kChunk) {
        const std::size_t j1 = std::min(j0 + kChunk, end);
        // Nothing in a chunk whose samples are all small can pass the
        // points already kept: skip it without interpolating.
        float largestP = 0.0f, largestO = 0.0f;
        // Covers the windows of the whole chunk: 7 samples behind its first and 8 ahead of its
        // last.
        for (std::size_t k = j0 - 7; k < j1 + 8; ++k) {
            largestP = std::max(largestP, std::fabs(p[k]));
            largestO = std::max(largestO, std::fabs(o[k]));
        }
        // When this holds, addPoint() would refuse each pair of the chunk, and its mirror, at its
        // first test.
        if (largestO * ph.reach <= champion_.first && largestP * ph.reach <= champion_.second) continue;
        for (std::size_t j = j0; j < j1; ++j) {
            addPoint(o[j], p[j]);
            // Pairs are compared upwards only, so the mirrored pair is offered too; without it a
            // negative peak would be missed.
            addPoint(-o[j], -p[j]);
            for (int phase = 0; phase < 3; ++phase) {
                float sp = 0.0f, so = 0.0f;
                for (int m = 0; m < 16; ++m) {
                    sp += ph.weights[phase][m] * p[j + 8 - static_cast<std::size_t>(m)];
                    so += ph.weights[phase][m] * o[j + 8 - static_cast<std::size_t>(m)];
                }
                addPoint(so, sp);
                addPoint(-so, -sp);
            }
        }
    }
    // Leaves 16 samples, 8 of history and 8 still waiting. A first block of 100 makes 108 with the
    // zeros: 92 are interpolated and 92 erased.
    channel.polished.erase(channel.polished.begin(), channel.polished.begin() + static_cast<std::ptrdiff_t>(end - kHistory));
    channel.original.erase(channel.original.begin(), channel.original.begin() + static_cast<std::ptrdiff_t>(end - kHistory));
}

// The padding lets the last 8 samples be interpolated. A segment that is not yet full is left out
// of the energies.
PolishMix PolishMixMeter::finish() {
    for (auto& channel : state_) peaks(channel, true);
    mix_.originalLUFS = LoudnessAccumulator::integratedLoudness(mix_.originalEnergy);
    return std::move(mix_);
}

namespace {

// The mix's segment energies: K-weighting is linear, so they follow from
// the two recordings' and their product's.
std::vector<double> mixEnergy(const PolishMix& mix, float amount) {
    const double a = amount;
    const double b = 1.0 - a;
    std::vector<double> energy(mix.polishedEnergy.size());
    // The square of a·p + b·o, term by term. Where the two cancel, rounding can fall just below
    // zero, hence the floor: p = 2 and o = -1 at one third give 4/9 + 4/9 - 8/9.
    for (std::size_t i = 0; i < energy.size(); ++i)
        energy[i] = std::max(0.0, a * a * mix.polishedEnergy[i] + b * b * mix.originalEnergy[i] + 2 * a * b * mix.crossEnergy[i]);
    return energy;
}

}  // namespace

double mixLoudness(const PolishMix& mix, float amount) {
    return LoudnessAccumulator::integratedLoudness(mixEnergy(mix, amount));
}

double mixPeakDB(const PolishMix& mix, float amount) {
    float highest = 0.0f;
    for (const auto& point : mix.peakPoints) highest = std::max(highest, std::fabs(blend(point, amount)));
    return highest > 0.0f ? 20.0 * std::log10(static_cast<double>(highest)) : -200.0;
}

namespace {

// A fixed target wins; without one the original's own loudness is the target, unless it was too
// quiet to measure.
std::optional<double> targetOf(const PolishReport& report) {
    if (report.targetLUFS) return report.targetLUFS;
    if (report.mix && report.mix->originalLUFS > kMeasuredFloor) return report.mix->originalLUFS;
    return std::nullopt;
}

}  // namespace

// With a target of -16, a mix at -20 LUFS asks for +4 dB. If its peak is -3 dBTP and the ceiling
// -1, 4 dB would reach +1, so the gain becomes 2 dB.
double mixGainToDB(const PolishMix& mix, float amount, std::optional<double> loudnessLUFS) {
    const double loudness = mixLoudness(mix, amount);
    const double peak = mixPeakDB(mix, amount);
    double gain = 0.0;
    if (loudnessLUFS && loudness > kMeasuredFloor) gain = std::clamp(*loudnessLUFS - loudness, kMinGainDB, kMaxGainDB);
    // Runs after the clamp, so a very high peak may push the gain below kMinGainDB, and runs
    // without a loudness target too.
    if (peak > -200.0 && peak + gain > PolishSettings::defaultCeilingDB) gain = PolishSettings::defaultCeilingDB - peak;
    return gain;
}

double mixGainDB(const PolishReport& report, float amount) {
    // Written as a negation so that a NaN amount counts as the full amount.
    if (!report.mix || !(amount < 1.0f)) return 0.0;
    return mixGainToDB(*report.mix, amount, targetOf(report));
}

PolishReport reportAtAmount(const PolishReport& report, float amount) {
    if (!report.mix || !(amount < 1.0f)) return report;
    PolishReport result = report;
    const PolishMix& mix = *report.mix;
    const double gain = mixGainDB(report, amount);
    const double loudness = mixLoudness(mix, amount);
    const double peak = mixPeakDB(mix, amount);
    // Silence keeps its -200 figure instead of being moved by the gain.
    result.outputLUFS = loudness > -200.0 ? loudness + gain : loudness;
    result.truePeakDB = peak > -200.0 ? peak + gain : peak;
    result.outputLoudnessRange = LoudnessAccumulator::loudnessRange(mixEnergy(mix, amount));
    // A note copied from the report speaks of the fully polished audio; it goes before this mix is
    // judged afresh, or two could stand side by side.
    std::erase_if(result.notes, [](const std::string& note) { return note.rfind(PolishStrings::loudnessLimitedPrefix, 0) == 0; });
    const std::optional<double> target = targetOf(report);
    // For a target of -16, an output of -16.4 is 0.4 LU short and gets the note; -16.2 does not.
    if (target && loudness > kMeasuredFloor && *target - result.outputLUFS > kToleranceLU)
        result.notes.push_back(PolishStrings::loudnessLimited(result.outputLUFS));
    return result;
}

}  // namespace bc
