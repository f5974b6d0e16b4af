#include "Processing/Polish/VoicePolish.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "Processing/Audio/PCMFileSource.h"
#include "Processing/Polish/BlockPipeline.h"
#include "Processing/Polish/GainSearch.h"
#include "Processing/Polish/PolishDesign.h"
#include "Processing/Polish/PolishJson.h"
#include "Processing/Polish/PolishMix.h"
#include "Processing/Polish/PolishRenderer.h"
#include "Processing/Polish/PolishStrings.h"
#include "Processing/Polish/ShapedBlockStore.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/SafeFiles.h"

namespace bc::VoicePolish {
namespace {

constexpr std::int64_t kBlock = PolishAnalysis::kBlockFrames;
// Blocks read ahead and rendered together: a fixed number, so memory stays
// bounded (about 15 MB a stereo block, two groups held) whatever the core
// count.
constexpr std::int64_t kBlocksTogether = 5;
constexpr double kMeasuredFloor = -69.0;
constexpr double kMinGainDB = -24.0;
constexpr double kMaxGainDB = 20.0;
constexpr double kPermittedExcessDB = 3.0;
constexpr double kToleranceLU = 0.25;
constexpr int kMaxNormalisedPasses = 3;
// A road's loudness is the plain plan's within this, by a gain within
// kRoadGainDB of the plain one.
constexpr double kRoadToleranceLU = 0.05;
constexpr double kRoadGainDB = 3.0;
constexpr int kRoadPasses = 4;
// The step above the plain gain the road's first pass also measures: a share
// of the road's margin (about the gain the road needs), at least a tenth of a dB.
constexpr double kSlopeStepShare = 0.5;
constexpr double kMinSlopeStepDB = 0.1;
// The road limits lower and in a narrower band, so at the plain plan's own
// gain it is never louder than the plain plan: louder by more than this,
// the plain plan does not render what it says (a quieter road is the band's
// or the limiter's doing, which its gain makes up).
constexpr double kRoadLieLU = 0.5;
constexpr std::size_t kMaxCacheBytes = 256u << 20;
constexpr std::int64_t kShapedBytes = std::int64_t{256} << 20;

std::int64_t levelFrameCount(std::int64_t frames) {
    return (frames + PolishAnalysis::kLevelFrame - 1) / PolishAnalysis::kLevelFrame;
}

void report(const ProgressCallback& progress, double value) {
    if (progress) progress(value);
}

// The progress of passes that may be followed by more: the pass under way
// spans [from, from + span); each next one takes half of what is left
// before 1, so the fraction only grows and reaches 1 when the work ends.
struct PassProgress {
    double from;
    double span;
    double at(std::int64_t end, std::int64_t frames) const {
        return from + span * static_cast<double>(end) / static_cast<double>(std::max<std::int64_t>(frames, 1));
    }
    void next() {
        from += span;
        span = (1.0 - from) / 2.0;
    }
};

// A cache file is its JSON object with the SHA-256 of that object's text
// first: {"digest":"<hex>",<the rest>}. A file whose content no longer
// matches is not used; one without the digest (an earlier version's) is read
// as it is.
constexpr std::string_view kDigestHead = "{\"digest\":\"";

std::optional<std::string> readText(const std::filesystem::path& path) {
    try {
        // The stores' rule: a regular file, never a link.
        return fs::readRegularFile(path, kMaxCacheBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool writeText(const std::filesystem::path& path, const std::string& text) {
    try {
        fs::writeAtomically(path, cacheText(text));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool wellFormed(const PolishAnalysis& a) {
    if (a.frames < 0 || a.channels < 1) return false;
    if (static_cast<std::int64_t>(a.speech.size()) != levelFrameCount(a.frames)) return false;
    if (static_cast<std::int64_t>(a.segmentEnergy.size()) != a.frames / LoudnessAccumulator::kSegmentFrames) return false;
    if (a.ltasDB.size() != PolishAnalysis::kBands) return false;
    if (!(a.sibilanceFrequency >= 5000.0 && a.sibilanceFrequency <= 9000.0)) return false;
    if (std::any_of(a.segmentEnergy.begin(), a.segmentEnergy.end(), [](double e) { return e < 0.0; })) return false;
    std::int64_t ones = 0;
    for (auto v : a.speech) {
        if (v > 1) return false;
        ones += v;
    }
    return ones == a.speechFrameCount;
}

// Values the design can produce; anything else (a damaged or edited file)
// could make the filters unstable or the output non-finite.
bool plausible(const PolishPlan& p) {
    const auto& d = p.deEss;
    const auto& c = p.compressor;
    const bool gainsInRange = std::all_of(p.gainDB.begin(), p.gainDB.end(), [](float g) { return std::fabs(g) <= 60.0f; });
    return d.frequency > 0.0 && d.frequency < 24000.0 && std::fabs(d.thresholdDB) <= 200.0 && d.maxReductionDB <= 60.0 &&
           std::fabs(c.thresholdDB) <= 200.0 && c.ratio <= 100.0 && c.kneeDB > 0.0 && c.kneeDB <= 60.0 &&
           c.mix >= 0.0 && c.mix <= 1.0 && p.normalizationDB >= -60.0 && p.normalizationDB <= kMaxGainDB + 1e-9 && p.ceilingDB <= 0.0 &&
           p.ceilingDB >= -60.0 && gainsInRange;
}

bool wellFormed(const PolishPlan& p) {
    return p.frames >= 0 && p.channels >= 1 && p.eqTaps.size() == static_cast<std::size_t>(PolishPlan::kEqTapCount) &&
           static_cast<std::int64_t>(p.gainDB.size()) <= levelFrameCount(p.frames) && plausible(p);
}

// Renders the whole source in 30 s blocks, feeding each block (with the
// original's frames when `original` is given) to `sink` in order, and
// calling `done(end)` for each on the caller. Every block renders from rest,
// so a group of blocks is read on one task and rendered side by side on the
// compute pool, beside the sink's work on the group before.
struct RenderedGroup {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<bool> kept;  // taken from the shaped blocks kept
    std::vector<PlanarAudio> blocks;
    std::vector<PlanarAudio> originals;
    std::vector<PlanarAudio> also;  // finished by the second renderer
};

// The blocks before the normalisation gain (in the road's band) are kept
// after the first pass, so the passes after it only add the gain and the
// limiter: in memory up to kShapedBytes, past that in an unnamed file in
// the cache folder (the recording's store folder, whose disk holds the
// cleaned audio of the same size).
std::shared_ptr<ShapedBlockStore> shapedStoreFor(std::int64_t frames, int channels,
                                                 const std::optional<std::filesystem::path>& folder) {
    return std::make_shared<ShapedBlockStore>(frames, channels, kBlock, kShapedBytes, folder);
}

// With `also` (the same shaping and band, another gain) each block is
// finished by it too, and `sink` gets that block third (else an empty one).
template <class Sink, class Done>
void renderPass(const PolishRenderer& renderer, AudioBlockSource& cleaned, AudioBlockSource* original, bool finish,
                ShapedBlockStore* shaped, const CancellationCheck& cancel, Sink&& sink, Done&& done,
                const PolishRenderer* also = nullptr) {
    const std::int64_t frames = renderer.plan.frames;
    const std::int64_t groupFrames = kBlock * kBlocksTogether;
    const auto groups = static_cast<std::size_t>((frames + groupFrames - 1) / groupFrames);
    const PlanarAudio none;
    // A source that may be read from several threads is read on each
    // block's own task, beside the shaping of the others.
    const bool readSideBySide = cleaned.concurrentReads();
    pipelineGroups(
        groups,
        [&](std::size_t g) {
            RenderedGroup group;
            const std::int64_t first = static_cast<std::int64_t>(g) * groupFrames;
            for (std::int64_t s = first; s < std::min(first + groupFrames, frames); s += kBlock) {
                if (cancel) cancel();
                const std::int64_t end = std::min(s + kBlock, frames);
                const auto index = static_cast<std::size_t>(s / kBlock);
                std::optional<PlanarAudio> kept = shaped ? shaped->get(index) : std::nullopt;
                group.ranges.emplace_back(s, end);
                group.kept.push_back(kept.has_value());
                group.blocks.push_back(kept ? std::move(*kept) : readSideBySide ? PlanarAudio{} : renderer.read(cleaned, s, end));
                if (original) group.originals.push_back(readCancellable(*original, s, end, cancel));
                if (also) group.also.emplace_back();
            }
            ComputePool::shared().parallelFor(group.blocks.size(), 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t b = begin; b < end; ++b) {
                    const std::int64_t s = group.ranges[b].first;
                    const std::int64_t e = group.ranges[b].second;
                    PlanarAudio& block = group.blocks[b];
                    if (!group.kept[b]) {
                        if (readSideBySide) {
                            if (cancel) cancel();
                            block = renderer.read(cleaned, s, e);
                        }
                        block = renderer.banded(renderer.shape(std::move(block), s, e));
                        if (shaped) shaped->put(static_cast<std::size_t>(s / kBlock), block);
                    }
                    if (!also) {
                        block = renderer.finishBanded(std::move(block), s, e, finish);
                        continue;
                    }
                    // The two gains' limiters side by side.
                    PlanarAudio copy = block;
                    ComputePool::shared().parallelFor(2, 1, [&](std::size_t which, std::size_t) {
                        if (which == 0) {
                            block = renderer.finishBanded(std::move(block), s, e, finish);
                        } else {
                            group.also[b] = also->finishBanded(std::move(copy), s, e, true);
                        }
                    });
                }
            });
            return group;
        },
        [&](std::size_t, RenderedGroup& group) {
            for (std::size_t b = 0; b < group.blocks.size(); ++b) {
                sink(group.blocks[b], original ? group.originals[b] : none, also ? group.also[b] : none);
                group.blocks[b] = {};
                if (original) group.originals[b] = {};
                if (also) group.also[b] = {};
            }
        },
        [&](std::size_t g) {
            const std::int64_t first = static_cast<std::int64_t>(g) * groupFrames;
            for (std::int64_t s = first; s < std::min(first + groupFrames, frames); s += kBlock)
                done(std::min(s + kBlock, frames));
        });
}

// One normalised pass (finish on): its loudness meter, and with the
// original the energy sums and the amount's mix figures.
struct NormalisedPass {
    std::unique_ptr<LoudnessAccumulator> meter;
    std::unique_ptr<PolishMixMeter> mix;
    double originalEnergy = 0.0;
    double polishedEnergy = 0.0;
    double crossEnergy = 0.0;
};

NormalisedPass startPass(int channels, bool sumEnergies) {
    NormalisedPass pass;
    pass.meter = std::make_unique<LoudnessAccumulator>(std::max(channels, 1), true);
    if (sumEnergies) pass.mix = std::make_unique<PolishMixMeter>(std::max(channels, 1));
    return pass;
}

// The next block of the pass, with the original's same frames when it sums
// the energies.
void feedPass(NormalisedPass& pass, const PlanarAudio& block, const PlanarAudio& source) {
    const bool sumEnergies = pass.mix != nullptr;
    // The loudness and each of the three sums in order, side by side.
    const auto sum = [&](double& total, const auto& term) {
        for (std::size_t c = 0; c < block.size(); ++c) {
            const auto& p = block[c];
            const auto& o = source[c];
            const std::size_t n = std::min(p.size(), o.size());
            for (std::size_t i = 0; i < n; ++i) total += term(static_cast<double>(o[i]), static_cast<double>(p[i]));
        }
    };
    ComputePool::shared().parallelFor(sumEnergies ? 5 : 1, 1, [&](std::size_t task, std::size_t) {
        if (task == 0) {
            pass.meter->feed(block);
        } else if (task == 4) {
            pass.mix->feed(block, source);
        } else if (task == 1) {
            sum(pass.originalEnergy, [](double o, double) { return o * o; });
        } else if (task == 2) {
            sum(pass.polishedEnergy, [](double, double p) { return p * p; });
        } else {
            sum(pass.crossEnergy, [](double o, double p) { return o * p; });
        }
    });
}

NormalisedPass normalisedPass(const PolishRenderer& renderer, AudioBlockSource& cleaned, AudioBlockSource* original,
                              bool sumEnergies, ShapedBlockStore* shaped, const CancellationCheck& cancel,
                              const std::function<void(std::int64_t)>& done) {
    NormalisedPass pass = startPass(renderer.plan.channels, sumEnergies);
    renderPass(
        renderer, cleaned, original, true, shaped, cancel,
        [&](const PlanarAudio& block, const PlanarAudio& source, const PlanarAudio&) { feedPass(pass, block, source); }, done);
    return pass;
}

// The integrated loudness (LUFS) of a normalised pass, and nothing else:
// what a gain search needs of each try. With `also` that of its gain too,
// in `alsoLUFS`, the shaping shared.
double loudnessPass(const PolishRenderer& renderer, AudioBlockSource& cleaned, ShapedBlockStore* shaped,
                    const CancellationCheck& cancel, const std::function<void(std::int64_t)>& done,
                    const PolishRenderer* also = nullptr, double* alsoLUFS = nullptr) {
    const int channels = std::max(renderer.plan.channels, 1);
    LoudnessAccumulator meter(channels, false);
    std::optional<LoudnessAccumulator> alsoMeter;
    if (also) alsoMeter.emplace(channels, false);
    renderPass(
        renderer, cleaned, nullptr, true, shaped, cancel,
        [&](const PlanarAudio& block, const PlanarAudio&, const PlanarAudio& alsoBlock) {
            ComputePool::shared().parallelFor(also ? 2 : 1, 1, [&](std::size_t task, std::size_t) {
                if (task == 0) {
                    meter.feed(block);
                } else {
                    alsoMeter->feed(alsoBlock);
                }
            });
        },
        done, also);
    if (also && alsoLUFS) *alsoLUFS = LoudnessAccumulator::integratedLoudness(alsoMeter->segmentEnergy());
    return LoudnessAccumulator::integratedLoudness(meter.segmentEnergy());
}

// The report's figures of the last normalised pass.
void reportPass(PolishReport& r, NormalisedPass& pass) {
    r.outputLUFS = LoudnessAccumulator::integratedLoudness(pass.meter->segmentEnergy());
    r.outputLoudnessRange = LoudnessAccumulator::loudnessRange(pass.meter->segmentEnergy());
    if (pass.mix) r.mix = pass.mix->finish();
    float highest = pass.meter->peakInSegment();
    for (float p : pass.meter->segmentPeak()) highest = std::max(highest, p);
    r.truePeakDB = highest > 0.0f ? 20.0 * std::log10(static_cast<double>(highest)) : -200.0;
    r.originalEnergy = pass.originalEnergy;
    r.polishedEnergy = pass.polishedEnergy;
    r.crossEnergy = pass.crossEnergy;
}

}  // namespace

std::string analysisFileName() { return "polish-analysis-v" + std::to_string(PolishAnalysis::kFormatVersion) + ".json"; }

namespace {

std::string planFileNameOf(int version, const PolishSettings& settings, const PolishRoad& road) {
    return "polish-plan-v" + std::to_string(version) + "-" + settings.cacheKey() + (road.plain() ? "" : "-" + road.key()) +
           ".json";
}

// The plan file of this version, or, where there is none, of the version
// before the digests were always written.
std::optional<std::string> readPlanText(const std::filesystem::path& folder, const PolishSettings& settings,
                                        const PolishRoad& road) {
    const auto current = folder / planFileNameOf(PolishPlan::kFormatVersion, settings, road);
    std::error_code error;
    if (std::filesystem::symlink_status(current, error).type() != std::filesystem::file_type::not_found)
        return readText(current);
    return readText(folder / planFileNameOf(PolishPlan::kUndigestedVersion, settings, road));
}

}  // namespace

std::string planFileName(const PolishSettings& settings) {
    return planFileNameOf(PolishPlan::kFormatVersion, settings, PolishRoad{});
}

std::string cacheText(const std::string& json) {
    if (json.size() < 2 || json.front() != '{' || json == "{}") return json;
    return std::string(kDigestHead) + crypto::sha256Hex(json) + "\"," + json.substr(1);
}

std::optional<std::string> cacheContent(const std::string& text) {
    constexpr std::size_t kHex = 64;
    if (!text.starts_with(kDigestHead)) return text;
    const std::size_t tail = kDigestHead.size() + kHex;
    if (text.size() < tail + 2 || text.compare(tail, 2, "\",") != 0) return std::nullopt;
    std::string json = "{" + text.substr(tail + 2);
    if (crypto::sha256Hex(json) != text.substr(kDigestHead.size(), kHex)) return std::nullopt;
    return json;
}

std::optional<PolishAnalysis> analysisFromCache(const std::string& text, std::int64_t frames, int channels) {
    const auto json = cacheContent(text);
    if (!json) return std::nullopt;
    auto analysis = decodePolishAnalysis(*json);
    if (!analysis || analysis->version != PolishAnalysis::kFormatVersion || analysis->frames != frames ||
        analysis->channels != channels || !wellFormed(*analysis))
        return std::nullopt;
    return analysis;
}

std::optional<PolishPlan> planFromCache(const std::string& text, std::int64_t frames, int channels,
                                        const PolishSettings& settings, bool needsEnergies) {
    const auto json = cacheContent(text);
    if (!json) return std::nullopt;
    auto plan = decodePolishPlan(*json);
    if (!plan) return std::nullopt;
    // A file of this version always has its digest: one without was altered.
    const bool digested = text.starts_with(kDigestHead);
    const bool version = plan->version == PolishPlan::kFormatVersion ? digested : plan->version == PolishPlan::kUndigestedVersion;
    if (!version || plan->frames != frames || plan->channels != channels || plan->settings != settings || !wellFormed(*plan))
        return std::nullopt;
    // Made with the original, a plan also holds the figures of the amount's
    // mix; one made before they were kept is made again.
    if (needsEnergies && (!(plan->report.originalEnergy > 0.0) || !plan->report.mix)) return std::nullopt;
    return plan;
}

std::optional<PolishAnalysis> readCachedAnalysis(const std::filesystem::path& folder, std::int64_t frames, int channels) {
    const auto text = readText(folder / analysisFileName());
    if (!text) return std::nullopt;
    return analysisFromCache(*text, frames, channels);
}

std::optional<PolishPlan> readCachedPlan(const std::filesystem::path& folder, std::int64_t frames, int channels,
                                         const PolishSettings& settings, bool needsEnergies) {
    const auto text = readPlanText(folder, settings, PolishRoad{});
    if (!text) return std::nullopt;
    return planFromCache(*text, frames, channels, settings, needsEnergies);
}

bool writeCachedAnalysis(const std::filesystem::path& folder, const PolishAnalysis& analysis) {
    try {
        return writeText(folder / analysisFileName(), encodePolishAnalysis(analysis));
    } catch (const std::exception&) {
        return false;
    }
}

bool writeCachedPlan(const std::filesystem::path& folder, const PolishPlan& plan) {
    try {
        return writeText(folder / planFileName(plan.settings), encodePolishPlan(plan));
    } catch (const std::exception&) {
        return false;
    }
}

double peakExcess(const LoudnessAccumulator& measurement, double gainDB) {
    const auto& energy = measurement.segmentEnergy();
    const auto& peak = measurement.segmentPeak();
    const std::size_t count = std::min(energy.size(), peak.size());
    std::vector<double> excess;
    excess.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double e = energy[i];
        const float p = peak[i];
        if (!(e > 0.0) || !(10.0 * std::log10(e) - 0.691 > -60.0) || !(p > 0.0f)) continue;
        excess.push_back(std::max(0.0, gainDB + 20.0 * std::log10(static_cast<double>(p)) - PolishSettings::defaultCeilingDB));
    }
    if (excess.empty()) return 0.0;
    std::sort(excess.begin(), excess.end());
    const std::size_t n = excess.size();
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * 0.98));
    return excess[std::min(n - 1, index)];
}

std::optional<double> nextNormalisationGain(double target, double reached, double gain, int passesDone,
                                            const std::function<double(double)>& excessAt) {
    if (passesDone >= kMaxNormalisedPasses) return std::nullopt;
    if (!(reached > kMeasuredFloor && target - reached > kToleranceLU)) return std::nullopt;  // no downward correction
    const double corrected = std::clamp(gain + (target - reached), kMinGainDB, kMaxGainDB);
    if (corrected <= gain) return std::nullopt;  // held at the gain limit: another pass cannot help
    if (excessAt(corrected) > kPermittedExcessDB) return std::nullopt;
    return corrected;
}

namespace {

// plan(), with the stored plan left unread when `readStored` is off (one
// found to lie about what it renders).
PolishPlan planned(AudioBlockSource& cleaned, AudioBlockSource* original,
                   const std::optional<std::filesystem::path>& cacheFolder, const PolishSettings& settings,
                   const ProgressCallback& progress, const CancellationCheck& cancel, bool readStored) {
    const std::int64_t frames = cleaned.frames();
    const int channels = cleaned.channels();
    const bool withOriginal = original != nullptr;

    if (cacheFolder && readStored) {
        if (auto cached = readCachedPlan(*cacheFolder, frames, channels, settings, withOriginal)) return *cached;
    }

    // Analysis, shared by every strength and target of the recording.
    double base = 0.0;
    std::optional<PolishAnalysis> cachedAnalysis;
    if (cacheFolder) cachedAnalysis = readCachedAnalysis(*cacheFolder, frames, channels);
    PolishAnalysis analysis;
    if (cachedAnalysis) {
        analysis = std::move(*cachedAnalysis);
    } else {
        analysis = PolishAnalysis::analyze(cleaned, progress, cancel);
        if (cacheFolder) writeCachedAnalysis(*cacheFolder, analysis);
        base = 0.4;
    }

    // Design.
    const PolishTuning tuning = PolishTuning::forStrength(settings.strength);
    const bool enough = enoughSpeech(analysis);
    PolishPlan result;
    if (!enough) result.report.notes.emplace_back(PolishStrings::mostlyNonSpeech);
    result.eqTaps = firTaps(designEQ(analysis, tuning, enough));
    result.gainDB = designGainCurve(analysis, tuning, enough);
    result.deEss = designDeEss(analysis, tuning, enough);
    result.compressor = designCompressor(analysis, tuning, enough);
    result.normalizationDB = 0.0;
    result.ceilingDB = PolishSettings::defaultCeilingDB;
    result.version = PolishPlan::kFormatVersion;
    result.settings = settings;
    result.frames = frames;
    result.channels = channels;

    // Measurement pass: everything but the normalisation gain and the
    // limiter. Keeping the original level measures the original beside it.
    const bool sumEnergies = withOriginal && original->channels() >= channels;
    const bool keepLevel = settings.target == PolishSettings::Target::keepLevel;
    LoudnessAccumulator measurement(std::max(channels, 1), true);
    LoudnessAccumulator originalLevel(std::max(channels, 1), false);
    const auto shaped = shapedStoreFor(frames, channels, cacheFolder);
    renderPass(
        PolishRenderer{result}, cleaned, keepLevel && sumEnergies ? original : nullptr, false, shaped.get(), cancel,
        [&](const PlanarAudio& block, const PlanarAudio& source, const PlanarAudio&) {
            measurement.feed(block);
            if (!source.empty()) originalLevel.feed(source);
        },
        [&](std::int64_t end) {
            report(progress, base + (0.65 - base) * static_cast<double>(end) / static_cast<double>(frames));
        });

    // Normalisation gain, held back where the peaks would distort. Keeping
    // the original level is a target too: the original's own loudness (the
    // cleaned audio's without the original), which the compressor and the
    // de-esser would otherwise leave several dB below.
    std::optional<double> target = targetLUFS(settings.target);
    if (keepLevel) {
        const double level = sumEnergies ? LoudnessAccumulator::integratedLoudness(originalLevel.segmentEnergy())
                                         : analysis.inputLUFS;
        if (level > kMeasuredFloor) target = level;
    }
    double gain = 0.0;
    bool peakLimited = false;
    if (target) {
        const double measured = LoudnessAccumulator::integratedLoudness(measurement.segmentEnergy());
        if (measured > kMeasuredFloor) gain = std::clamp(*target - measured, kMinGainDB, kMaxGainDB);
        const double excess = peakExcess(measurement, gain);
        if (excess > kPermittedExcessDB) {
            gain -= excess - kPermittedExcessDB;
            peakLimited = true;
        }
    }

    // Normalised passes, correcting a shortfall while headroom and the gain
    // limits allow. The first takes the progress to 0.9, each further one
    // half of what is left: it never goes back.
    NormalisedPass pass;
    double reached = -200.0;
    PassProgress passes{0.65, 0.25};
    for (int k = 0;; ++k) {
        result.normalizationDB = gain;
        pass = normalisedPass(PolishRenderer{result}, cleaned, original, sumEnergies, shaped.get(), cancel,
                              [&](std::int64_t end) { report(progress, passes.at(end, frames)); });
        passes.next();
        if (!target) break;
        reached = LoudnessAccumulator::integratedLoudness(pass.meter->segmentEnergy());
        const auto next = nextNormalisationGain(*target, reached, gain, k + 1,
                                                [&](double candidate) { return peakExcess(measurement, candidate); });
        if (!next) break;
        gain = *next;
    }
    if (target && reached > kMeasuredFloor && (peakLimited || *target - reached > kToleranceLU)) {
        const bool noted = std::any_of(result.report.notes.begin(), result.report.notes.end(), [](const std::string& n) {
            return n.rfind(PolishStrings::loudnessLimitedPrefix, 0) == 0;
        });
        if (!noted) result.report.notes.push_back(PolishStrings::loudnessLimited(reached));
    }

    // Report.
    PolishReport& r = result.report;
    r.inputLUFS = analysis.inputLUFS;
    r.inputLoudnessRange = analysis.inputLRA;
    r.targetLUFS = targetLUFS(settings.target);
    reportPass(r, pass);
    r.speechRatio = analysis.speech.empty()
                        ? 0.0
                        : static_cast<double>(analysis.speechFrameCount) / static_cast<double>(analysis.speech.size());

    if (cacheFolder) writeCachedPlan(*cacheFolder, result);
    report(progress, 1.0);
    return result;
}

}  // namespace

PolishPlan plan(AudioBlockSource& cleaned, AudioBlockSource* original,
                const std::optional<std::filesystem::path>& cacheFolder, const PolishSettings& settings,
                const ProgressCallback& progress, const CancellationCheck& cancel) {
    return planned(cleaned, original, cacheFolder, settings, progress, cancel, true);
}

std::string roadPlanFileName(const PolishSettings& settings, const PolishRoad& road) {
    return planFileNameOf(PolishPlan::kFormatVersion, settings, road);
}

namespace {

// The road's plan agrees with the plain plan it was made from: the same
// shaping and notes, its limiter lower by the road's margin, a gain the
// road's search can give, and no louder than the plain plan.
bool madeFrom(const PolishPlan& onRoad, const PolishPlan& shown, double limiterDB) {
    const double gain = onRoad.normalizationDB;
    const double base = shown.normalizationDB;
    const bool loudAsShown = !(shown.report.outputLUFS > kMeasuredFloor) ||
                             onRoad.report.outputLUFS - shown.report.outputLUFS <= kRoadLieLU;
    return std::fabs(onRoad.ceilingDB - limiterDB) < 1e-9 && onRoad.eqTaps == shown.eqTaps && onRoad.gainDB == shown.gainDB &&
           onRoad.deEss == shown.deEss && onRoad.compressor == shown.compressor && onRoad.report.notes == shown.report.notes &&
           gain >= base - kRoadGainDB - 1e-9 && gain <= std::min(base + kRoadGainDB, kMaxGainDB) + 1e-9 && loudAsShown;
}

bool sameShaping(const PolishPlan& a, const PolishPlan& b) {
    return a.eqTaps == b.eqTaps && a.gainDB == b.gainDB && a.deEss == b.deEss && a.compressor == b.compressor;
}

}  // namespace


// The search for a road's gain, from its first pass to the last.
struct RoadSearch {
    std::optional<std::filesystem::path> cacheFolder;
    PolishSettings settings;
    PolishRoad road;
    std::shared_ptr<ShapedBlockStore> shaped;
    bool sumEnergies = false;
    double shownLUFS = -200.0;
    double baseGain = 0.0;
    double atBase = -200.0;  // the first pass's loudness, at baseGain
    double slope = 1.0;      // LU a dB above baseGain, as the first pass measured it
    double drafted = 0.0;    // the gain of the second try, rendered by the caller
};

struct RoadMeasure::State {
    NormalisedPass pass;
};

namespace {

// The road's gain search after its first pass: the loudness of the second
// try is `second(gain)`'s, those after it `later(gain)`'s. The search
// depends on its figures alone, so a search given the same figures again
// takes the same steps.
template <class Second, class Later>
double searchRoadGain(const RoadSearch& s, int tries, Second&& second, Later&& later) {
    if (!(s.shownLUFS > kMeasuredFloor)) return s.baseGain;
    int tried = 0;
    return findGain(s.baseGain, s.shownLUFS, s.baseGain - kRoadGainDB, std::min(s.baseGain + kRoadGainDB, kMaxGainDB),
                    kRoadToleranceLU, tries, kMeasuredFloor,
                    [&](double g) {
                        ++tried;
                        if (tried == 1) return s.atBase;
                        return tried == 2 ? second(g) : later(g);
                    },
                    s.slope)
        .gainDB;
}

void cacheRoadPlan(const RoadSearch& s, const PolishPlan& plan) {
    if (!s.cacheFolder) return;
    try {
        writeText(*s.cacheFolder / roadPlanFileName(s.settings, s.road), encodePolishPlan(plan));
    } catch (const std::exception&) {
    }
}

}  // namespace

RoadDraft draftRoad(AudioBlockSource& cleaned, AudioBlockSource* original,
                    const std::optional<std::filesystem::path>& cacheFolder, const PolishSettings& settings,
                    const PolishRoad& road, const ProgressCallback& progress, const CancellationCheck& cancel) {
    const std::int64_t frames = cleaned.frames();
    const int channels = cleaned.channels();
    const bool withOriginal = original != nullptr;
    RoadDraft draft;
    RoadPlan& result = draft.plans;
    // The plain plan first: its figures are the ones shown.
    std::optional<PolishPlan> shownCached;
    if (cacheFolder) shownCached = readCachedPlan(*cacheFolder, frames, channels, settings, withOriginal);
    if (road.plain()) {
        result.shown = shownCached ? std::move(*shownCached) : plan(cleaned, original, cacheFolder, settings, progress, cancel);
        result.plan = result.shown;
        report(progress, 1.0);
        return draft;
    }
    if (shownCached && cacheFolder) {
        if (const auto text = readPlanText(*cacheFolder, settings, road)) {
            auto cached = planFromCache(*text, frames, channels, settings, withOriginal);
            if (cached && madeFrom(*cached, *shownCached, shownCached->ceilingDB - road.marginDB)) {
                result.shown = std::move(*shownCached);
                result.plan = std::move(*cached);
                report(progress, 1.0);
                return draft;
            }
        }
    }
    // The plain plan's share of the progress when it is made here; the
    // road's first pass (the shaping) takes the rest.
    const double shownShare = shownCached ? 0.0 : 0.6;
    result.shown = shownCached ? std::move(*shownCached)
                               : plan(cleaned, original, cacheFolder, settings,
                                      [&](double f) { report(progress, f * shownShare); }, cancel);

    // The same shaping, limited lower in the codec's band, with the gain
    // before the limiter that gives the plain plan's loudness. The first
    // pass keeps its blocks before the gain, so every later try, and the
    // export's render, only add the gain and the limiter.
    auto search = std::make_shared<RoadSearch>();
    search->cacheFolder = cacheFolder;
    search->settings = settings;
    search->road = road;
    search->sumEnergies = withOriginal && original->channels() >= channels;
    search->shaped = shapedStoreFor(frames, channels, cacheFolder);
    PassProgress passes{shownShare, (1.0 - shownShare) * 0.95};
    bool replanned = false;
    for (;;) {
        result.plan = result.shown;
        result.plan.ceilingDB = result.shown.ceilingDB - road.marginDB;
        const double shownLUFS = result.shown.report.outputLUFS;
        const double baseGain = result.shown.normalizationDB;
        PolishRenderer renderer{result.plan, road.bandHz};
        // The first pass also measures a step above the plain gain, so the
        // search's first step follows this recording's own slope through the
        // limiter (about half an LU a dB on strongly limited speech), and the
        // try after it, made by the caller's render, lands.
        PolishRenderer stepped = renderer;
        stepped.plan.normalizationDB = baseGain + std::max(kSlopeStepShare * road.marginDB, kMinSlopeStepDB);
        double atStep = -200.0;
        const double atBase = loudnessPass(
            renderer, cleaned, search->shaped.get(), cancel,
            [&](std::int64_t end) { report(progress, passes.at(end, frames)); }, &stepped, &atStep);
        passes.next();
        // A plain plan whose gain is not what gave its loudness (a file
        // altered with its digest made again) is planned again from the audio.
        if (!replanned && shownLUFS > kMeasuredFloor && atBase > kMeasuredFloor && atBase - shownLUFS > kRoadLieLU) {
            replanned = true;
            const PassProgress before = passes;
            PolishPlan fresh = planned(cleaned, original, cacheFolder, settings,
                                       [&](double f) { report(progress, before.from + before.span * f); }, cancel, false);
            passes.next();
            if (!sameShaping(fresh, result.shown)) search->shaped = shapedStoreFor(frames, channels, cacheFolder);
            result.shown = std::move(fresh);
            continue;
        }
        search->shownLUFS = shownLUFS;
        search->baseGain = baseGain;
        search->atBase = atBase;
        if (atBase > kMeasuredFloor && atStep > kMeasuredFloor)
            search->slope = (atStep - atBase) / (stepped.plan.normalizationDB - baseGain);
        break;
    }
    // The try after the first is the caller's render, measured in full: it
    // usually lands within the tolerance, and then its figures are the
    // plan's and no pass more is made.
    search->drafted = searchRoadGain(*search, 2, [](double) { return kMeasuredFloor; }, [](double) { return kMeasuredFloor; });
    result.plan.normalizationDB = search->drafted;
    if (search->shaped->keeps()) result.kept = search->shaped;
    draft.settled = false;
    draft.search = std::move(search);
    report(progress, 1.0);
    return draft;
}

RoadMeasure::RoadMeasure(const RoadDraft& draft) : state_(std::make_unique<State>()) {
    if (draft.settled || !draft.search) throw std::logic_error("RoadMeasure: the draft is settled");
    state_->pass = startPass(draft.plans.plan.channels, draft.search->sumEnergies);
}

RoadMeasure::~RoadMeasure() = default;

void RoadMeasure::feed(const PlanarAudio& polished, const PlanarAudio& original) { feedPass(state_->pass, polished, original); }

bool settleRoad(RoadDraft& draft, RoadMeasure& measure, AudioBlockSource& cleaned, AudioBlockSource* original,
                const ProgressCallback& progress, const CancellationCheck& cancel) {
    if (draft.settled || !draft.search) return true;
    RoadSearch& s = *draft.search;
    PolishPlan& roadPlan = draft.plans.plan;
    const std::int64_t frames = cleaned.frames();
    NormalisedPass& measured = measure.state().pass;
    const double measuredLUFS = LoudnessAccumulator::integratedLoudness(measured.meter->segmentEnergy());
    PolishRenderer renderer{roadPlan, s.road.bandHz};
    PassProgress passes{0.0, 0.5};
    const auto loudnessAt = [&](double gain) {
        renderer.plan.normalizationDB = gain;
        const double reached = loudnessPass(renderer, cleaned, s.shaped.get(), cancel,
                                            [&](std::int64_t end) { report(progress, passes.at(end, frames)); });
        passes.next();
        return reached;
    };
    const double gain = searchRoadGain(
        s, kRoadPasses, [&](double g) { return g == s.drafted ? measuredLUFS : loudnessAt(g); }, loudnessAt);
    const bool landed = gain == s.drafted;
    if (landed) {
        reportPass(roadPlan.report, measured);
    } else {
        // The gain found is measured in full once (its report and the mix figures).
        renderer.plan.normalizationDB = gain;
        NormalisedPass full = normalisedPass(renderer, cleaned, original, s.sumEnergies, s.shaped.get(), cancel,
                                             [&](std::int64_t end) { report(progress, passes.at(end, frames)); });
        reportPass(roadPlan.report, full);
    }
    roadPlan.normalizationDB = gain;
    cacheRoadPlan(s, roadPlan);
    if (s.shaped->keeps()) draft.plans.kept = s.shaped;
    draft.settled = true;
    draft.search.reset();
    report(progress, 1.0);
    return landed;
}

RoadPlan planForRoad(AudioBlockSource& cleaned, AudioBlockSource* original,
                     const std::optional<std::filesystem::path>& cacheFolder, const PolishSettings& settings,
                     const PolishRoad& road, const ProgressCallback& progress, const CancellationCheck& cancel) {
    RoadDraft draft = draftRoad(cleaned, original, cacheFolder, settings, road, [&](double f) { report(progress, 0.6 * f); },
                                cancel);
    if (!draft.settled) {
        // The draft's gain, rendered and measured here.
        RoadMeasure measure(draft);
        const std::int64_t frames = cleaned.frames();
        PolishRenderer renderer{draft.plans.plan, road.bandHz};
        renderPass(
            renderer, cleaned, original, true, draft.search->shaped.get(), cancel,
            [&](const PlanarAudio& block, const PlanarAudio& source, const PlanarAudio&) { measure.feed(block, source); },
            [&](std::int64_t end) {
                report(progress, 0.6 + 0.2 * static_cast<double>(end) / static_cast<double>(std::max<std::int64_t>(frames, 1)));
            });
        // Its end is this call's, said once below.
        settleRoad(
            draft, measure, cleaned, original, [&](double f) { if (f < 1.0) report(progress, 0.8 + 0.2 * f); }, cancel);
    }
    report(progress, 1.0);
    return std::move(draft.plans);
}

}  // namespace bc::VoicePolish
