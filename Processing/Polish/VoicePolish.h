#pragma once
// Voice-polish planning: analyse the cleaned audio, design the processing,
// then render and measure it until the loudness target is met or the
// true-peak headroom runs out. Analyses and plans are cached as JSON in the
// recording's enhanced-store folder, beside "state.json".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Loudness/LoudnessAccumulator.h"
#include "Processing/Polish/PolishAnalysis.h"
#include "Processing/Polish/PolishPlan.h"
#include "Processing/Polish/PolishRoad.h"
#include "Processing/Polish/ShapedBlockStore.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::VoicePolish {

// "polish-analysis-v1.json"
std::string analysisFileName();
// "polish-plan-v1-<strength>-<target>.json"
std::string planFileName(const PolishSettings& settings);

// The cached analysis in `folder` when it is valid for `cleaned`'s frames
// and channels; nullopt for a missing, unreadable or invalid file.
std::optional<PolishAnalysis> readCachedAnalysis(const std::filesystem::path& folder, std::int64_t frames, int channels);
// The cached plan when valid for these frames, channels and settings, and
// (with `needsEnergies`) made with the original recording.
std::optional<PolishPlan> readCachedPlan(const std::filesystem::path& folder, std::int64_t frames, int channels,
                                         const PolishSettings& settings, bool needsEnergies);
// The same checks on a cache file's text (what the readers above read):
// the digest the file carries, when it carries one, then the content.
std::optional<PolishAnalysis> analysisFromCache(const std::string& text, std::int64_t frames, int channels);
std::optional<PolishPlan> planFromCache(const std::string& text, std::int64_t frames, int channels,
                                        const PolishSettings& settings, bool needsEnergies);
// The JSON a cache file holds when its digest matches (or it has none).
std::optional<std::string> cacheContent(const std::string& text);
// A cache file's text for `json`: the digest of the content first.
std::string cacheText(const std::string& json);

// Atomic writes into an existing folder; failures are ignored (returns false).
bool writeCachedAnalysis(const std::filesystem::path& folder, const PolishAnalysis& analysis);
bool writeCachedPlan(const std::filesystem::path& folder, const PolishPlan& plan);

// The plan for `cleaned` with `settings`. `original` (same frames; at least
// as many channels, else the energies stay 0) adds the original/polished
// energy sums to the report. `cacheFolder` is the recording's enhanced-store
// folder, or nullopt for no caching; the folder is never created.
// Progress 0 ... 1 is reported on the calling thread. Throws what `cancel`
// or a read of `cleaned` or `original` throws; cache failures never escape.
PolishPlan plan(AudioBlockSource& cleaned, AudioBlockSource* original,
                const std::optional<std::filesystem::path>& cacheFolder, const PolishSettings& settings,
                const ProgressCallback& progress, const CancellationCheck& cancel = neverCancelled);

// The plan an export on `road` renders, beside the plain plan (plan()) whose
// report is shown: the same shaping, the limiter `road.marginDB` below the
// ceiling in `road.bandHz`, and the normalisation gain that gives it the
// plain plan's loudness (within 0.05 LU, while a gain within 3 dB of the
// plain one does); its report holds its own figures and mix, and the plain
// plan's notes. On the plain road both are the plain plan. Cached beside
// the plain plan (roadPlanFileName); progress and failures as plan()'s.
struct RoadPlan {
    PolishPlan shown;
    PolishPlan plan;
    // When this call rendered the road: its blocks before the gain, for
    // the export's PolishedSource (a cached road plan comes without).
    std::shared_ptr<const ShapedBlockStore> kept;
};
RoadPlan planForRoad(AudioBlockSource& cleaned, AudioBlockSource* original,
                     const std::optional<std::filesystem::path>& cacheFolder, const PolishSettings& settings,
                     const PolishRoad& road, const ProgressCallback& progress, const CancellationCheck& cancel = neverCancelled);
// planForRoad() with its last pass left to the caller's own render (an
// export's, which then need not render the road twice): the search's first
// pass is made, its blocks before the gain kept, and `plans.plan` holds the
// gain that pass points to. The caller renders that plan whole, feeds every
// block to a RoadMeasure and settles. A plan that needs no pass more (cached,
// the plain road) comes settled. Progress 0 ... 1 for the work done here.
struct RoadSearch;
struct RoadDraft {
    RoadPlan plans;
    bool settled = true;
    std::shared_ptr<RoadSearch> search;  // the search so far
};
RoadDraft draftRoad(AudioBlockSource& cleaned, AudioBlockSource* original,
                    const std::optional<std::filesystem::path>& cacheFolder, const PolishSettings& settings,
                    const PolishRoad& road, const ProgressCallback& progress, const CancellationCheck& cancel = neverCancelled);

// An unsettled draft's plan as rendered, measured as the planner's own pass
// measures it: fed the polished blocks from the start, in order, with the
// original's same frames (at least as many channels; empty arrays when the
// draft was made without an original).
class RoadMeasure {
public:
    explicit RoadMeasure(const RoadDraft& draft);
    ~RoadMeasure();
    RoadMeasure(const RoadMeasure&) = delete;
    RoadMeasure& operator=(const RoadMeasure&) = delete;
    void feed(const PlanarAudio& polished, const PlanarAudio& original);

    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Settles `draft` with `measure` (its whole render fed): true when that
// render's loudness lands, its figures then being the plan's; false when
// the search goes on to another gain (its passes made here, over the same
// sources), whose plan `draft.plans.plan` then holds for the caller to
// render again. Caches the road's plan as planForRoad() does.
bool settleRoad(RoadDraft& draft, RoadMeasure& measure, AudioBlockSource& cleaned, AudioBlockSource* original,
                const ProgressCallback& progress, const CancellationCheck& cancel = neverCancelled);
// planFileName() for the plain road; otherwise with "-<road key>" before ".json".
std::string roadPlanFileName(const PolishSettings& settings, const PolishRoad& road);

// The 98th-percentile excess (dB) over the ceiling that gain `gainDB` would
// give the measured segments' true peaks; 0 when no segment qualifies.
double peakExcess(const LoudnessAccumulator& measurement, double gainDB);

// After normalised pass number `passesDone` (1 ... 3) measured `reached`
// LUFS with `gain` dB: the gain for one more pass, or nullopt to stop. Only a
// shortfall of more than 0.25 LU is corrected, within -24 ... +20 dB, and
// only while `excessAt(gain)` stays within 3 dB.
std::optional<double> nextNormalisationGain(double target, double reached, double gain, int passesDone,
                                            const std::function<double(double)>& excessAt);

}  // namespace bc::VoicePolish
