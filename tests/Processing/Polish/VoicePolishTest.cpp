// Planning, rendering and caching voice polish on speech made by the tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <cmath>
#include <fstream>
#include <thread>

#include "PolishTestSupport.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Polish/PolishJson.h"
#include "Processing/Polish/FirCorrelator.h"
#include "Processing/Polish/PolishDSP.h"
#include "Processing/Polish/PolishMix.h"
#include "Processing/Polish/PolishRenderer.h"
#include "Processing/Polish/PolishedSource.h"
#include "Processing/Polish/ShapedBlockStore.h"
#include "Processing/Polish/VoicePolish.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/text/Format.h"

namespace bc {
namespace {

// The note of a plan whose loudness was held back, with the figure it reached.
std::string loudnessNote(double lufs) {
    return fmt::format("Loudness limited to about {} LUFS to avoid distortion.", formatFixed(lufs, 1));
}

using test::MemorySource;

constexpr std::int64_t kExportBlock = 1'440'000;

PlanarAudio readAll(AudioBlockSource& source, std::int64_t block = kExportBlock) {
    PlanarAudio out(static_cast<std::size_t>(source.channels()));
    for (std::int64_t s = 0; s < source.frames(); s += block) {
        const auto piece = source.read(s, std::min(s + block, source.frames()));
        for (std::size_t c = 0; c < out.size(); ++c) test::append(out[c], piece[c]);
    }
    return out;
}

bool hasLimitNote(const PolishReport& report) {
    return std::any_of(report.notes.begin(), report.notes.end(),
                       [](const std::string& n) { return n.rfind("Loudness limited", 0) == 0; });
}

int normalisedPasses(const std::vector<double>& progress) {
    // The first normalised pass ends at 0.9, each further one halfway from
    // there to 1; the progress never goes back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    int passes = 0;
    for (double end = 0.9; end < 0.99; end = (end + 1.0) / 2.0)
        if (std::any_of(progress.begin(), progress.end(), [&](double p) { return std::fabs(p - end) < 1e-9; })) ++passes;
    return passes;
}

struct Speech {
    std::shared_ptr<MemorySource> cleaned;
    std::shared_ptr<MemorySource> original;
};

// 35 s of stereo speech with hiss and three clicks: two 30 s blocks.
const Speech& speech() {
    static const Speech s = [] {
        PlanarAudio audio = test::noisySpeech(35.0, 2, -24.0, 12.0);
        PlanarAudio original = audio;
        for (auto& channel : original)
            for (float& v : channel) v *= 1.1f;
        return Speech{std::make_shared<MemorySource>(std::move(audio)), std::make_shared<MemorySource>(std::move(original))};
    }();
    return s;
}

TEST(VoicePolish, PlansForEveryStrengthAndTargetMeetTheirReport) {
    using S = PolishSettings::Strength;
    using T = PolishSettings::Target;
    const PolishSettings cases[] = {{true, S::light, T::podcast},    {true, S::standard, T::podcast},
                                    {true, S::strong, T::podcast},   {true, S::standard, T::video},
                                    {true, S::standard, T::broadcast}, {true, S::strong, T::keepLevel}};
    const Speech& input = speech();
    for (const auto& settings : cases) {
        SCOPED_TRACE(settings.cacheKey());
        std::vector<double> progress;
        const PolishPlan plan = VoicePolish::plan(*input.cleaned, input.original.get(), std::nullopt, settings,
                                                  [&](double p) { progress.push_back(p); });
        EXPECT_EQ(plan.settings, settings);
        EXPECT_EQ(plan.frames, input.cleaned->frames());
        EXPECT_EQ(plan.eqTaps.size(), 1023u);
        EXPECT_EQ(plan.gainDB.size(), static_cast<std::size_t>((plan.frames + 479) / 480));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 1.0);

        // The export path reads 30 s blocks: our meter reproduces the report exactly.
        PolishedSource polished(input.cleaned, plan);
        const PlanarAudio output = readAll(polished);
        const auto ours = test::ourMeasure(output, true);
        EXPECT_EQ(ours.integrated, plan.report.outputLUFS);
        EXPECT_EQ(ours.range, plan.report.outputLoudnessRange);
        EXPECT_EQ(ours.truePeakDB, plan.report.truePeakDB);

        // The limiter holds the ceiling up to the tiny overshoot of a gain that
        // changes between samples (and libebur128's other interpolator).
        const auto reference = test::ebur128Measure(output, true);
        EXPECT_LE(reference.truePeakDB, -1.2 + 0.01);
        EXPECT_LE(plan.report.truePeakDB, -1.2 + 0.01);
        EXPECT_GT(plan.report.speechRatio, 0.5);
        EXPECT_GT(plan.report.originalEnergy, 0.0);
        EXPECT_LE(plan.report.crossEnergy * plan.report.crossEnergy,
                  plan.report.originalEnergy * plan.report.polishedEnergy * (1 + 1e-9));
        if (const auto target = targetLUFS(settings.target)) {
            EXPECT_EQ(plan.report.targetLUFS, target);
            // Only a shortfall of more than 0.25 LU is corrected: where the limiter
            // costs a little loudness (the video target here) the plan may stay short.
            if (settings.target == T::video) {
                EXPECT_GE(reference.integrated, *target - 0.25);
                EXPECT_LE(reference.integrated, *target + 0.1);
            } else {
                EXPECT_NEAR(reference.integrated, *target, 0.1);
            }
            EXPECT_FALSE(hasLimitNote(plan.report));
        } else {
            // Keeping the original level normalises to the original's own
            // loudness, which the compressor alone leaves several dB below.
            const double originalLevel = test::ebur128Measure(readAll(*input.original), false).integrated;
            EXPECT_GT(plan.normalizationDB, 1.0);
            EXPECT_NEAR(reference.integrated, originalLevel, 0.25);
            EXPECT_FALSE(plan.report.targetLUFS);
            EXPECT_FALSE(hasLimitNote(plan.report));
        }
        EXPECT_TRUE(plan.report.notes.empty());
    }
}

// The amount's mix figures, kept from the two recordings fed in uneven
// blocks, are those of the mix itself at every amount: partly in opposite
// phase (a lone point pair of one recording) and with peaks apart.
TEST(PolishMix, FiguresOfEveryAmountAreThoseOfTheMix) {
    PlanarAudio polished = test::noisySpeech(6.0, 2, -16.0, 1.5);
    PlanarAudio original = test::noisySpeech(6.0, 2, -22.0, 2.2);
    for (std::size_t i = 0; i < original[1].size(); ++i) original[1][i] = -0.7f * polished[1][i] + original[1][i];
    PolishMixMeter meter(2);
    for (const auto& [start, end] : {std::pair<std::size_t, std::size_t>{0, 70'001}, {70'001, 70'010}, {70'010, 288'000}}) {
        PlanarAudio p(2), o(2);
        for (int c = 0; c < 2; ++c) {
            p[c].assign(polished[c].begin() + static_cast<std::ptrdiff_t>(start), polished[c].begin() + static_cast<std::ptrdiff_t>(end));
            o[c].assign(original[c].begin() + static_cast<std::ptrdiff_t>(start), original[c].begin() + static_cast<std::ptrdiff_t>(end));
        }
        meter.feed(p, o);
    }
    const PolishMix mix = meter.finish();
    EXPECT_NEAR(mix.originalLUFS, test::ourMeasure(original, false).integrated, 1e-6);
    for (const float amount : {0.0f, 0.25f, 0.48f, 0.9f, 1.0f}) {
        SCOPED_TRACE(amount);
        PlanarAudio blend = polished;
        for (int c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < blend[c].size(); ++i) blend[c][i] = amount * polished[c][i] + original[c][i] * (1 - amount);
        const auto measured = test::ourMeasure(blend, true);
        EXPECT_NEAR(mixLoudness(mix, amount), measured.integrated, 1e-6);
        EXPECT_NEAR(mixPeakDB(mix, amount), measured.truePeakDB, 1e-3);
    }
    // The export's gain brings the mix to the target or to the ceiling, and
    // the report says which.
    PolishReport report;
    report.targetLUFS = -16.0;
    report.mix = mix;
    const PolishReport shown = reportAtAmount(report, 0.48f);
    const double gain = mixGainDB(report, 0.48f);
    EXPECT_NEAR(shown.outputLUFS, mixLoudness(mix, 0.48f) + gain, 1e-9);
    EXPECT_NEAR(shown.truePeakDB, mixPeakDB(mix, 0.48f) + gain, 1e-9);
    EXPECT_LE(shown.truePeakDB, PolishSettings::defaultCeilingDB + 1e-9);
    EXPECT_TRUE(shown.outputLUFS > -16.25 || hasLimitNote(shown));
    EXPECT_EQ(reportAtAmount(report, 1.0f), report);
}

TEST(VoicePolish, SilenceGetsNoGainAndOneNormalisedPass) {
    MemorySource silence(PlanarAudio(2, std::vector<float>(480'000, 0.0f)));
    std::vector<double> progress;
    const auto plan = VoicePolish::plan(silence, nullptr, std::nullopt, PolishSettings{},
                                        [&](double p) { progress.push_back(p); });
    EXPECT_EQ(plan.normalizationDB, 0.0);
    EXPECT_EQ(plan.report.truePeakDB, -200.0);
    ASSERT_FALSE(plan.report.notes.empty());
    EXPECT_EQ(plan.report.notes.front(), "Mostly non-speech audio: tone and level shaping are limited.");
    EXPECT_FALSE(hasLimitNote(plan.report));
    EXPECT_EQ(normalisedPasses(progress), 1);
    EXPECT_EQ(plan.report.speechRatio, 0.0);
    EXPECT_EQ(plan.report.originalEnergy, 0.0);
    EXPECT_EQ(plan.deEss.maxReductionDB, 0.0);
    EXPECT_EQ(plan.compressor.ratio, 1.0);
    EXPECT_EQ(plan.gainDB, std::vector<float>(1000, 0.0f));
}

TEST(VoicePolish, QuietPeakControlledSpeechGetsAtMostTheGainLimit) {
    // Heavily saturated speech has hardly any peaks, so the peak check never
    // holds the gain back; at -50 LUFS the target needs far more than +20 dB.
    PlanarAudio audio{test::speech(12.0)};
    for (float& v : audio[0]) v = std::tanh(v * 40.0f);
    test::scaleToLoudness(audio, -50.0);
    MemorySource quiet(audio);
    std::vector<double> progress;
    const auto plan = VoicePolish::plan(quiet, nullptr, std::nullopt, PolishSettings{},
                                        [&](double p) { progress.push_back(p); });
    EXPECT_EQ(plan.normalizationDB, 20.0);
    EXPECT_EQ(normalisedPasses(progress), 1);  // the clamp leaves nothing to correct
    EXPECT_LT(plan.report.outputLUFS, -16.0 - 5.0);
    const auto limit = std::find_if(plan.report.notes.begin(), plan.report.notes.end(),
                                    [](const std::string& n) { return n.rfind("Loudness limited", 0) == 0; });
    ASSERT_NE(limit, plan.report.notes.end());
    EXPECT_EQ(*limit, loudnessNote(plan.report.outputLUFS));
}

TEST(VoicePolish, PeakLimitedSpeechNotesTheLoudnessReached) {
    // Clicks four times a second: far more than 2 % of the segments would
    // distort at the podcast gain, so the gain is held back and the limiter
    // works hard; the note must give what was reached, not target minus excess.
    MemorySource clicky(test::noisySpeech(12.0, 2, -30.0, 0.25));
    const auto plan = VoicePolish::plan(clicky, nullptr, std::nullopt, PolishSettings{}, nullptr);
    EXPECT_LT(plan.normalizationDB, 14.0);
    const auto count = std::count_if(plan.report.notes.begin(), plan.report.notes.end(),
                                     [](const std::string& n) { return n.rfind("Loudness limited", 0) == 0; });
    EXPECT_EQ(count, 1);
    EXPECT_NE(std::find(plan.report.notes.begin(), plan.report.notes.end(),
                        loudnessNote(plan.report.outputLUFS)),
              plan.report.notes.end());
    EXPECT_LT(plan.report.outputLUFS, -16.25);
    EXPECT_LE(plan.report.truePeakDB, -1.2 + 0.01);
}

TEST(VoicePolish, CorrectionLoopControl) {
    const auto noExcess = [](double) { return 0.0; };
    struct Case {
        const char* name;
        double reached;
        double gain;
        int passes;
        double excess;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"0.2 LU short: close enough", -16.2, 5.0, 1, 0.0, std::nullopt},
        {"0.4 LU over: no downward correction", -15.6, 5.0, 1, 0.0, std::nullopt},
        {"0.5 LU short: corrected", -16.5, 5.0, 1, 0.0, 5.5},
        {"second pass may correct again", -16.5, 5.0, 2, 0.0, 5.5},
        {"three passes at most", -16.5, 5.0, 3, 0.0, std::nullopt},
        {"clamped to +20", -14.0 - 16.0 + 2.0, 19.0, 1, 0.0, 20.0},
        {"already at +20", -30.0, 20.0, 1, 0.0, std::nullopt},
        {"headroom exhausted", -17.0, 5.0, 1, 3.5, std::nullopt},
        {"unmeasurable", -70.0, 0.0, 1, 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto excess = [&c](double) { return c.excess; };
        EXPECT_EQ(VoicePolish::nextNormalisationGain(-16.0, c.reached, c.gain, c.passes, excess), c.expected);
    }
    (void)noExcess;
}

TEST(VoicePolish, CachesAreReusedValidatedAndRewritten) {
    auto folder = fs::TemporaryFolder::create("polish-cache-");
    const std::filesystem::path dir = folder.path();
    MemorySource cleaned(test::noisySpeech(8.0, 1, -26.0, 0.0));
    const PolishSettings standard{true, PolishSettings::Strength::standard, PolishSettings::Target::podcast};

    const auto first = VoicePolish::plan(cleaned, nullptr, dir, standard, nullptr);
    EXPECT_TRUE(std::filesystem::exists(dir / "polish-analysis-v1.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "polish-plan-v2-standard-podcast.json"));

    // Same settings: the stored plan, without reading audio or reporting progress.
    int reads = cleaned.reads();
    int calls = 0;
    const auto second = VoicePolish::plan(cleaned, nullptr, dir, standard, [&](double) { ++calls; });
    EXPECT_EQ(second, first);
    EXPECT_EQ(cleaned.reads(), reads);
    EXPECT_EQ(calls, 0);

    // Another strength: the stored analysis, so progress starts past it.
    std::vector<double> progress;
    const PolishSettings strong{true, PolishSettings::Strength::strong, PolishSettings::Target::podcast};
    VoicePolish::plan(cleaned, nullptr, dir, strong, [&](double p) { progress.push_back(p); });
    ASSERT_FALSE(progress.empty());
    EXPECT_NEAR(progress.front(), 0.65, 1e-12);  // one block: the measurement pass ends at once
    EXPECT_TRUE(std::filesystem::exists(dir / "polish-plan-v2-strong-podcast.json"));

    // A plan made without the original is redone when the original is given.
    MemorySource original(cleaned.samples());
    reads = cleaned.reads();
    const auto withOriginal = VoicePolish::plan(cleaned, &original, dir, standard, nullptr);
    EXPECT_GT(cleaned.reads(), reads);
    EXPECT_GT(withOriginal.report.originalEnergy, 0.0);
    EXPECT_EQ(VoicePolish::readCachedPlan(dir, cleaned.frames(), 1, standard, true), withOriginal);

    // Settings that differ only in `enabled` are another plan.
    EXPECT_FALSE(VoicePolish::readCachedPlan(dir, cleaned.frames(), 1, PolishSettings{false, standard.strength, standard.target}, false));
    // Other frames or channels invalidate both files.
    EXPECT_FALSE(VoicePolish::readCachedPlan(dir, cleaned.frames() + 1, 1, standard, false));
    EXPECT_FALSE(VoicePolish::readCachedAnalysis(dir, cleaned.frames(), 2));
    EXPECT_TRUE(VoicePolish::readCachedAnalysis(dir, cleaned.frames(), 1));
}

// The cache files carry the digest of their content: one altered into other
// valid JSON (a sync tool, an editor) is not used, nor is a plan file of
// this version without its digest; an older plan file (no "digest" key, as
// version 1 wrote them) is read as it is; a link is never followed.
TEST(VoicePolish, AlteredCachesAreNotUsedAndOlderOnesStillAre) {
    auto folder = fs::TemporaryFolder::create("polish-cache-");
    const std::filesystem::path dir = folder.path();
    MemorySource cleaned(test::noisySpeech(4.0, 1, -26.0, 0.0));
    const PolishSettings settings{true, PolishSettings::Strength::standard, PolishSettings::Target::podcast};
    const auto fresh = VoicePolish::plan(cleaned, nullptr, dir, settings, nullptr);
    const auto planFile = dir / VoicePolish::planFileName(settings);
    const auto analysisFile = dir / VoicePolish::analysisFileName();
    const std::string written = fs::readFile(planFile, 1 << 26);
    ASSERT_TRUE(written.starts_with("{\"digest\":\""));
    ASSERT_TRUE(fs::readFile(analysisFile, 1 << 26).starts_with("{\"digest\":\""));

    // Another plausible gain in place of the stored one: still valid JSON.
    const std::string key = "\"normalizationDB\":";
    const std::size_t at = written.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = written.find_first_of(",}", at);
    std::ofstream(planFile, std::ios::trunc) << written.substr(0, at + key.size()) + "3.5" + written.substr(end);
    EXPECT_FALSE(VoicePolish::readCachedPlan(dir, cleaned.frames(), 1, settings, false));
    EXPECT_EQ(VoicePolish::plan(cleaned, nullptr, dir, settings, nullptr), fresh);
    EXPECT_EQ(fs::readFile(planFile, 1 << 26), written);

    // This version without its digest: planned again, and written with it.
    std::ofstream(planFile, std::ios::trunc) << encodePolishPlan(fresh);
    EXPECT_FALSE(VoicePolish::readCachedPlan(dir, cleaned.frames(), 1, settings, false));
    EXPECT_EQ(VoicePolish::plan(cleaned, nullptr, dir, settings, nullptr), fresh);
    EXPECT_EQ(fs::readFile(planFile, 1 << 26), written);

    // Version 1, without the digest, where this version has no file.
    std::filesystem::remove(planFile);
    PolishPlan older = fresh;
    older.version = PolishPlan::kUndigestedVersion;
    const auto olderFile = dir / ("polish-plan-v1-" + settings.cacheKey() + ".json");
    std::ofstream(olderFile, std::ios::trunc) << encodePolishPlan(older);
    EXPECT_EQ(VoicePolish::readCachedPlan(dir, cleaned.frames(), 1, settings, false), older);
    std::filesystem::remove(olderFile);
    ASSERT_EQ(VoicePolish::plan(cleaned, nullptr, dir, settings, nullptr), fresh);

    const auto elsewhere = dir / "elsewhere.json";
    std::filesystem::rename(planFile, elsewhere);
    std::filesystem::create_symlink(elsewhere, planFile);
    EXPECT_FALSE(VoicePolish::readCachedPlan(dir, cleaned.frames(), 1, settings, false));
}

TEST(VoicePolish, InvalidCacheFilesAreIgnoredAndReplaced) {
    auto folder = fs::TemporaryFolder::create("polish-cache-");
    const std::filesystem::path dir = folder.path();
    MemorySource cleaned(test::noisySpeech(4.0, 1, -26.0, 0.0));
    const PolishSettings settings{true, PolishSettings::Strength::light, PolishSettings::Target::broadcast};
    const auto fresh = VoicePolish::plan(cleaned, nullptr, std::nullopt, settings, nullptr);
    const std::string planFile = (dir / VoicePolish::planFileName(settings)).string();
    const std::string analysisFile = (dir / VoicePolish::analysisFileName()).string();
    const std::string valid = encodePolishPlan(fresh);
    auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
        auto j = nlohmann::json::parse(valid);
        edit(j);
        return j.dump();
    };
    struct Case {
        const char* name;
        std::string planText;
        std::string analysisText;
    };
    const Case cases[] = {
        {"not JSON", "garbage", "garbage"},
        {"truncated", valid.substr(0, valid.size() / 2), "{\"version\":1"},
        {"empty", "", ""},
        {"wrong version", edited([](auto& j) { j["version"] = 3; }), "{}"},
        {"other frames", edited([](auto& j) { j["frames"] = 1; }), "[]"},
        {"unknown strength", edited([](auto& j) { j["settings"]["strength"] = "medium"; }), "null"},
        {"short equaliser", edited([](auto& j) { j["eqTaps"] = nlohmann::json::array({1.0}); }), "1"},
        {"not finite", edited([](auto& j) { j["normalizationDB"] = nullptr; }), "\"x\""},
        {"implausible de-esser", edited([](auto& j) { j["deEss"]["frequency"] = 30000.0; }), "{}"},
        {"zero knee", edited([](auto& j) { j["compressor"]["kneeDB"] = 0.0; }), "{}"},
        {"huge gain", edited([](auto& j) { j["normalizationDB"] = 1e300; }), "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(planFile, std::ios::trunc) << c.planText;
        std::ofstream(analysisFile, std::ios::trunc) << c.analysisText;
        const int reads = cleaned.reads();
        const auto plan = VoicePolish::plan(cleaned, nullptr, dir, settings, nullptr);
        EXPECT_EQ(plan, fresh);
        EXPECT_GT(cleaned.reads(), reads);
        EXPECT_EQ(VoicePolish::readCachedPlan(dir, cleaned.frames(), 1, settings, false), fresh);
        EXPECT_TRUE(VoicePolish::readCachedAnalysis(dir, cleaned.frames(), 1));
    }

    // A missing folder is not created and does not fail planning.
    const auto missing = dir / "absent";
    EXPECT_EQ(VoicePolish::plan(cleaned, nullptr, missing, settings, nullptr), fresh);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(VoicePolish, CancellationAndReadErrorsPropagateWithoutCaching) {
    auto folder = fs::TemporaryFolder::create("polish-cache-");
    MemorySource cleaned(test::noisySpeech(4.0, 2, -26.0, 0.0));
    int checks = 0;
    const CancellationCheck cancelSoon = [&] {
        if (++checks == 4) throw CancellationError();
    };
    EXPECT_THROW(VoicePolish::plan(cleaned, nullptr, folder.path(), PolishSettings{}, nullptr, cancelSoon),
                 CancellationError);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / VoicePolish::planFileName(PolishSettings{})));

    MemorySource shortOriginal(PlanarAudio(2, std::vector<float>(1000, 0.0f)));
    EXPECT_ANY_THROW(VoicePolish::plan(cleaned, &shortOriginal, std::nullopt, PolishSettings{}, nullptr));
    cleaned.failFrom(0);
    EXPECT_THROW(VoicePolish::plan(cleaned, nullptr, std::nullopt, PolishSettings{}, nullptr), std::runtime_error);
}

PolishPlan identityPlan(std::int64_t frames, int channels, double normalizationDB = 0.0) {
    PolishPlan plan;
    plan.frames = frames;
    plan.channels = channels;
    plan.eqTaps.assign(1023, 0.0f);
    plan.eqTaps[511] = 1.0f;
    plan.normalizationDB = normalizationDB;
    return plan;
}

// Blocks kept past the memory budget go to an unnamed file in the folder
// given and come back as they were put; with no file to be had, a block is
// not kept (its readers shape it again), never wrong.
TEST(ShapedBlockStore, KeepsBlocksInMemoryOrInAFileAndOnlyWhatFits) {
    auto folder = fs::TemporaryFolder::create("shaped-store-");
    const std::int64_t frames = 70'000;
    const auto blockOf = [](const ShapedBlockStore& store, std::size_t index, float seed) {
        const auto [from, to] = store.span(index);
        PlanarAudio block(2, std::vector<float>(static_cast<std::size_t>(to - from)));
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < block[c].size(); ++i) block[c][i] = seed + static_cast<float>(c) + 1e-4f * static_cast<float>(i);
        return block;
    };
    struct Case {
        const char* name;
        std::int64_t memoryBytes;
        std::optional<std::filesystem::path> spill;
        bool keeps;
    };
    const Case cases[] = {
        {"in memory", 1 << 26, std::nullopt, true},
        {"in a file", 0, folder.path(), true},
        {"nowhere to go", 0, std::nullopt, false},
        {"a folder that is not there", 0, folder.path() / "absent", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShapedBlockStore store(frames, 2, 30'000, c.memoryBytes, c.spill);
        ASSERT_EQ(store.blocks(), 3u);
        EXPECT_EQ(store.span(1), std::make_pair(std::int64_t{0}, std::int64_t{70'000}));  // margins clipped
        EXPECT_EQ(store.keeps(), c.keeps);
        EXPECT_FALSE(store.has(0));
        EXPECT_FALSE(store.get(0));
        for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(store.put(b, blockOf(store, b, static_cast<float>(b))), c.keeps);
        EXPECT_FALSE(store.put(0, PlanarAudio(2, std::vector<float>(5))));  // not the block's length
        for (std::size_t b = 0; b < 3; ++b) {
            EXPECT_EQ(store.has(b), c.keeps);
            if (c.keeps) {
                EXPECT_EQ(store.get(b), blockOf(store, b, static_cast<float>(b)));
            }
        }
    }
    // The file has no name: nothing is left in the folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(PolishedSource, ShortReadsUseTheAlignedWindow) {
    auto base = std::make_shared<MemorySource>(test::noisySpeech(25.0, 2, -20.0, 0.0));
    PolishedSource source(base, identityPlan(base->frames(), 2, 3.0));
    PolishRenderer renderer{source.plan()};

    const auto big = source.read(0, 480'000);
    EXPECT_FALSE(source.cachedRange());  // exactly 10 s: rendered directly
    EXPECT_EQ(big, renderer.render(*base, 0, 480'000, true));

    source.read(0, 479'999);
    EXPECT_EQ(source.cachedRange(), std::make_pair(std::int64_t{0}, std::int64_t{480'000}));

    const auto straddle = source.read(479'990, 480'010);
    EXPECT_EQ(source.cachedRange(), std::make_pair(std::int64_t{0}, std::int64_t{480'010}));
    const auto window = renderer.render(*base, 0, 480'010, true);
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_EQ(straddle[c], std::vector<float>(window[c].begin() + 479'990, window[c].end()));
    const int reads = base->reads();
    const auto inside = source.read(480'000, 480'010);
    EXPECT_EQ(base->reads(), reads);  // served from the cached window
    EXPECT_EQ(inside[0], std::vector<float>(window[0].begin() + 480'000, window[0].end()));

    // The last frame is readable; past it, empty and reversed ranges are refused.
    EXPECT_EQ(source.read(base->frames() - 1, base->frames())[0].size(), 1u);
    for (auto [start, end] : {std::pair<std::int64_t, std::int64_t>{0, base->frames() + 1}, {5, 5}, {6, 5}, {-1, 3}}) {
        try {
            source.read(start, end);
            ADD_FAILURE() << start << " " << end;
        } catch (const AudioFailure& failure) {
            EXPECT_EQ(failure.kind(), AudioFailure::Kind::invalidSettings);
        }
    }

    // A failing base read leaves the cached window as it was.
    const auto before = source.cachedRange();
    base->failFrom(0);
    EXPECT_THROW(source.read(10, 20), std::runtime_error);
    EXPECT_EQ(source.cachedRange(), before);
}

TEST(PolishedSource, TinySourcesAndMismatchedPlans) {
    auto tiny = std::make_shared<MemorySource>(PlanarAudio{test::noise(0.1, 30.0 / 48000.0, 8)});
    PolishedSource source(tiny, identityPlan(30, 1));
    EXPECT_EQ(source.read(0, 1)[0].size(), 1u);
    EXPECT_EQ(source.cachedRange(), std::make_pair(std::int64_t{0}, std::int64_t{30}));
    EXPECT_THROW(PolishedSource(tiny, identityPlan(31, 1)), AudioFailure);
    EXPECT_THROW(PolishedSource(tiny, identityPlan(30, 2)), AudioFailure);
}

TEST(PolishedSource, ConcurrentReadersGetTheSameSamples) {
    auto base = std::make_shared<MemorySource>(test::noisySpeech(22.0, 2, -20.0, 0.0));
    PolishedSource shared(base, identityPlan(base->frames(), 2, 2.0));
    PolishedSource alone(base, identityPlan(base->frames(), 2, 2.0));
    const std::pair<std::int64_t, std::int64_t> ranges[] = {{1000, 5000}, {500'000, 504'800}, {960'100, 970'000}, {10, 900'000}};
    std::vector<PlanarAudio> results(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            const auto [start, end] = ranges[t % 4];
            results[t] = shared.read(start, end);
        });
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < results.size(); ++t) {
        const auto [start, end] = ranges[t % 4];
        EXPECT_EQ(results[t], alone.read(start, end)) << t;
    }
}

TEST(PolishRenderer, FinishOnlyAddsTheGainAndTheLimiter) {
    const Speech& input = speech();
    auto plan = VoicePolish::plan(*input.cleaned, nullptr, std::nullopt, PolishSettings{}, nullptr);
    const PolishRenderer renderer{plan};
    const std::int64_t start = 500'000, end = 700'000;
    const auto raw = renderer.render(*input.cleaned, start, end, false);
    const auto done = renderer.render(*input.cleaned, start, end, true);
    const auto gain = static_cast<float>(std::pow(10.0, plan.normalizationDB / 20.0));
    std::size_t untouched = 0;
    for (std::size_t c = 0; c < raw.size(); ++c)
        for (std::size_t i = 0; i < raw[c].size(); ++i) {
            const float scaled = raw[c][i] * gain;
            EXPECT_LE(std::fabs(done[c][i]), std::fabs(scaled) + 1e-7f);  // the limiter only lowers
            untouched += done[c][i] == scaled;
        }
    EXPECT_GT(untouched, raw[0].size());  // most samples are not limited
    // The margins: a range rendered on its own matches the same range of a longer render
    // once the filters have settled.
    const auto longer = renderer.render(*input.cleaned, start - 200'000, end, true);
    for (std::size_t i = 0; i < done[0].size(); i += 1001)
        EXPECT_NEAR(done[0][i], longer[0][i + 200'000], 1e-3f);
}

// For a codec that keeps 19 kHz: the finish low-passes there before its
// limiter, so the limited peaks are those of what the codec will keep. Taken
// down to the band afterwards, as the codec does, the whole-band render's
// noise bursts rise well over the ceiling; the band's render stays at it.
TEST(PolishRenderer, ACodecsBandIsLimitedBeforeTheLimiter) {
    PlanarAudio audio(2);
    for (int burst = 0; burst < 60; ++burst)
        for (auto& channel : audio) {
            test::append(channel, std::vector<float>(9'600, 0.0f));
            test::append(channel, test::noise(0.5, 0.01, static_cast<std::uint32_t>(burst * 2 + channel.size() % 2)));
        }
    auto cleaned = std::make_shared<test::MemorySource>(audio);
    PolishPlan plan;
    plan.frames = cleaned->frames();
    plan.channels = 2;
    plan.normalizationDB = 6.0;
    plan.ceilingDB = -1.2;
    constexpr double kBand = 19'000.0;
    const auto keptByCodecPeakDB = [&](PlanarAudio rendered) {
        bandLimit(rendered, kBand);
        return test::ourMeasure(rendered, true).truePeakDB;
    };
    const PolishRenderer whole{plan};
    const PolishRenderer banded{plan, kBand};
    const PlanarAudio wholeRender = whole.render(*cleaned, 0, plan.frames, true);
    const PlanarAudio bandRender = banded.render(*cleaned, 0, plan.frames, true);
    EXPECT_LE(test::ourMeasure(wholeRender, true).truePeakDB, plan.ceilingDB + 0.05);
    EXPECT_LE(test::ourMeasure(bandRender, true).truePeakDB, plan.ceilingDB + 0.05);
    const double wholeRise = keptByCodecPeakDB(wholeRender) - plan.ceilingDB;
    const double bandRise = keptByCodecPeakDB(bandRender) - plan.ceilingDB;
    std::printf("taken down to the band: the whole band's render %.2f dB over the ceiling, the band's %.2f dB\n", wholeRise,
                bandRise);
    EXPECT_GT(wholeRise, 0.5);
    // What the limiter's own gain changes put above the band is little.
    EXPECT_LT(bandRise, 0.25);
    EXPECT_LT(bandRise, wholeRise / 4);
    // Next to nothing is left above the band.
    double inBand = 0.0, above = 0.0;
    for (const auto& channel : bandRender) {
        std::vector<float> low(channel.size());
        FirCorrelator(PolishDSP::lowPassTaps(kBand + 1'000.0), PolishDSP::kLowPassTaps / 2).apply(channel, low);
        for (std::size_t i = 0; i < channel.size(); ++i) {
            inBand += static_cast<double>(low[i]) * low[i];
            above += static_cast<double>(channel[i] - low[i]) * (channel[i] - low[i]);
        }
    }
    EXPECT_LT(above, inBand * 1e-5);
    // A source made for export says so to its renderer; the preview's does not.
    EXPECT_EQ(PolishedSource(cleaned, plan, kBand).read(0, plan.frames), bandRender);
    EXPECT_EQ(PolishedSource(cleaned, plan).read(0, plan.frames), wholeRender);
}

// An export's road: the plain plan's shaping and notes, the limiter lower
// in the codec's band, the gain that makes up for it, so the road renders
// as loud as the plain plan that is shown, at every amount as at 100 %;
// kept beside the plain plan and used again without reading audio.
TEST(VoicePolish, ARoadsPlanIsAsLoudAsThePlainOneAndKeptBesideIt) {
    auto folder = fs::TemporaryFolder::create("polish-road-");
    const std::filesystem::path dir = folder.path();
    auto cleaned = std::make_shared<MemorySource>(test::noisySpeech(12.0, 2, -30.0, 0.7));
    MemorySource original(cleaned->samples());
    const PolishSettings settings{true, PolishSettings::Strength::strong, PolishSettings::Target::video};
    const PolishRoad road{0.5, 19'500.0};

    const VoicePolish::RoadPlan plans = VoicePolish::planForRoad(*cleaned, &original, dir, settings, road, nullptr);
    const PolishPlan& shown = plans.shown;
    EXPECT_EQ(VoicePolish::readCachedPlan(dir, cleaned->frames(), 2, settings, true), shown);
    EXPECT_TRUE(std::filesystem::exists(dir / "polish-plan-v2-strong-video-19500hz-0.50db.json"));
    EXPECT_EQ(VoicePolish::roadPlanFileName(settings, road), "polish-plan-v2-strong-video-19500hz-0.50db.json");
    const PolishPlan& onRoad = plans.plan;
    EXPECT_DOUBLE_EQ(onRoad.ceilingDB, shown.ceilingDB - 0.5);
    EXPECT_EQ(onRoad.eqTaps, shown.eqTaps);
    EXPECT_EQ(onRoad.gainDB, shown.gainDB);
    EXPECT_EQ(onRoad.report.notes, shown.report.notes);
    EXPECT_NEAR(onRoad.report.outputLUFS, shown.report.outputLUFS, 0.05);

    // What the export renders on the road is what its report says.
    PolishedSource rendered(cleaned, onRoad, road.bandHz);
    const test::Reference measured = test::ourMeasure(readAll(rendered), true);
    EXPECT_NEAR(measured.integrated, onRoad.report.outputLUFS, 0.01);
    EXPECT_NEAR(measured.truePeakDB, onRoad.report.truePeakDB, 0.01);
    EXPECT_LE(measured.truePeakDB, onRoad.ceilingDB + 0.05);

    // Below 100 %, its mix brought to the loudness shown at the amount gets there.
    ASSERT_TRUE(onRoad.report.mix.has_value());
    for (const float amount : {0.8f, 0.46f}) {
        const double wanted = reportAtAmount(shown.report, amount).outputLUFS;
        const PolishMix& mix = *onRoad.report.mix;
        EXPECT_NEAR(mixLoudness(mix, amount) + mixGainToDB(mix, amount, wanted), wanted, 0.02) << amount;
    }

    // Asked again: both plans from their files, no audio read.
    const int reads = cleaned->reads();
    const VoicePolish::RoadPlan again = VoicePolish::planForRoad(*cleaned, &original, dir, settings, road, nullptr);
    EXPECT_EQ(cleaned->reads(), reads);
    EXPECT_EQ(again.plan, onRoad);
    EXPECT_EQ(again.shown, shown);
    // The plain road is the plain plan.
    const VoicePolish::RoadPlan plain = VoicePolish::planForRoad(*cleaned, &original, dir, settings, PolishRoad{}, nullptr);
    EXPECT_EQ(plain.plan, shown);

    // The blocks the road kept before its gain render what the audio does.
    ASSERT_TRUE(plans.kept);
    EXPECT_FALSE(again.kept);
    PolishedSource fromKept(cleaned, onRoad, road.bandHz, plans.kept);
    EXPECT_EQ(readAll(fromKept), readAll(rendered));
}

// A plan file may be altered and its digest made again: a road plan must
// agree with the plain plan it was made from, and a plain plan whose gain
// does not give its loudness on the road is planned again from the audio.
// Whatever the files say, the road renders the plain plan's loudness, and
// its gain search stays within the normalisation's limit.
TEST(VoicePolish, AlteredPlansWithTheirDigestMadeAgainAreNotTrusted) {
    auto folder = fs::TemporaryFolder::create("polish-road-");
    const std::filesystem::path dir = folder.path();
    auto cleaned = std::make_shared<MemorySource>(test::noisySpeech(12.0, 2, -30.0, 0.7));
    MemorySource original(cleaned->samples());
    const PolishSettings settings{true, PolishSettings::Strength::standard, PolishSettings::Target::podcast};
    const PolishRoad road{0.5, 19'500.0};
    const VoicePolish::RoadPlan made = VoicePolish::planForRoad(*cleaned, &original, dir, settings, road, nullptr);
    const auto plainFile = dir / VoicePolish::planFileName(settings);
    const auto roadFile = dir / VoicePolish::roadPlanFileName(settings, road);
    const std::string plainText = fs::readFile(plainFile, 1 << 26);
    const std::string roadText = fs::readFile(roadFile, 1 << 26);
    ASSERT_LE(made.shown.normalizationDB, 14.0);

    const auto withGain = [](const PolishPlan& p, double gain) {
        PolishPlan altered = p;
        altered.normalizationDB = gain;
        return VoicePolish::cacheText(encodePolishPlan(altered));
    };
    struct Case {
        const char* name;
        std::string plain;
        std::string onRoad;
    };
    const Case cases[] = {
        {"road gain 20 dB up", plainText, withGain(made.plan, made.plan.normalizationDB + 20.0)},
        {"road gain 6 dB down", plainText, withGain(made.plan, made.plan.normalizationDB - 6.0)},
        {"road without its digest", plainText, encodePolishPlan(made.plan)},
        {"plain gain 6 dB up", withGain(made.shown, made.shown.normalizationDB + 6.0), roadText},
        {"plain gain 20 dB up", withGain(made.shown, made.shown.normalizationDB + 20.0), roadText},
        {"plain without its digest", encodePolishPlan(made.shown), roadText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(plainFile, std::ios::trunc) << c.plain;
        std::ofstream(roadFile, std::ios::trunc) << c.onRoad;
        const int reads = cleaned->reads();
        const VoicePolish::RoadPlan again = VoicePolish::planForRoad(*cleaned, &original, dir, settings, road, nullptr);
        EXPECT_GT(cleaned->reads(), reads);
        EXPECT_EQ(again.shown, made.shown);
        EXPECT_EQ(again.plan, made.plan);
        EXPECT_EQ(fs::readFile(plainFile, 1 << 26), plainText);
        EXPECT_EQ(fs::readFile(roadFile, 1 << 26), roadText);
    }

    // Speech too quiet for the target: the plain plan holds at +20 dB and
    // the road, limited lower, may not go past it.
    PlanarAudio audio{test::speech(12.0)};
    for (float& v : audio[0]) v = std::tanh(v * 40.0f);
    test::scaleToLoudness(audio, -50.0);
    MemorySource quiet(audio);
    const auto quietFolder = fs::TemporaryFolder::create("polish-road-");
    const VoicePolish::RoadPlan held = VoicePolish::planForRoad(quiet, nullptr, quietFolder.path(), PolishSettings{}, road, nullptr);
    EXPECT_EQ(held.shown.normalizationDB, 20.0);
    EXPECT_LE(held.plan.normalizationDB, 20.0);
    // Held quieter than the plain plan, the road's plan is still its own and used again.
    const int reads = quiet.reads();
    EXPECT_EQ(VoicePolish::planForRoad(quiet, nullptr, quietFolder.path(), PolishSettings{}, road, nullptr).plan, held.plan);
    EXPECT_EQ(quiet.reads(), reads);
}

// A draft leaves the road's last pass to its caller's render. Measured
// there, it settles on the plan planForRoad makes; a render that misses the
// loudness (here one at another gain) sends the search on, and the plan it
// settles on renders what its report says.
TEST(VoicePolish, ADraftedRoadSettlesOnItsCallersRender) {
    auto cleaned = std::make_shared<MemorySource>(test::noisySpeech(65.0, 2, -30.0, 0.7));
    MemorySource original(cleaned->samples());
    const PolishSettings settings{true, PolishSettings::Strength::strong, PolishSettings::Target::podcast};
    // A band this narrow takes loudness away: the road needs a gain of its own.
    const PolishRoad road{0.5, 3'000.0};
    const auto made = fs::TemporaryFolder::create("polish-road-");
    const VoicePolish::RoadPlan planned = VoicePolish::planForRoad(*cleaned, &original, made.path(), settings, road, nullptr);

    const auto renderInto = [&](VoicePolish::RoadMeasure& measure, const PolishPlan& plan,
                                std::shared_ptr<const ShapedBlockStore> kept) {
        PolishedSource rendered(cleaned, plan, road.bandHz, std::move(kept));
        for (std::int64_t at = 0; at < cleaned->frames(); at += PolishAnalysis::kBlockFrames) {
            const std::int64_t end = std::min(at + PolishAnalysis::kBlockFrames, cleaned->frames());
            measure.feed(rendered.read(at, end), original.read(at, end));
        }
    };
    for (const double offByDB : {0.0, 1.0}) {
        SCOPED_TRACE(offByDB);
        const auto folder = fs::TemporaryFolder::create("polish-road-");
        VoicePolish::plan(*cleaned, &original, folder.path(), settings, nullptr);  // as a preview leaves it
        VoicePolish::RoadDraft draft = VoicePolish::draftRoad(*cleaned, &original, folder.path(), settings, road, nullptr);
        ASSERT_FALSE(draft.settled);
        ASSERT_TRUE(draft.plans.kept);
        ASSERT_NE(draft.plans.plan.normalizationDB, draft.plans.shown.normalizationDB);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / VoicePolish::roadPlanFileName(settings, road)));
        EXPECT_EQ(draft.plans.shown, planned.shown);
        PolishPlan rendered = draft.plans.plan;
        rendered.normalizationDB += offByDB;
        VoicePolish::RoadMeasure measure(draft);
        renderInto(measure, rendered, draft.plans.kept);
        const bool landed = VoicePolish::settleRoad(draft, measure, *cleaned, &original, nullptr);
        EXPECT_TRUE(draft.settled);
        const PolishPlan& settled = draft.plans.plan;
        EXPECT_EQ(VoicePolish::readCachedPlan(folder.path(), cleaned->frames(), 2, settings, true), planned.shown);
        if (offByDB == 0.0) {
            EXPECT_TRUE(landed);
            EXPECT_EQ(settled, planned.plan);
        } else {
            EXPECT_FALSE(landed);
            EXPECT_NEAR(settled.report.outputLUFS, planned.shown.report.outputLUFS, 0.05);
            PolishedSource again(cleaned, settled, road.bandHz);
            const test::Reference measured = test::ourMeasure(readAll(again), true);
            EXPECT_NEAR(measured.integrated, settled.report.outputLUFS, 0.01);
            EXPECT_NEAR(measured.truePeakDB, settled.report.truePeakDB, 0.01);
        }
        // The plan settled on is the road's from now on.
        const VoicePolish::RoadDraft next = VoicePolish::draftRoad(*cleaned, &original, folder.path(), settings, road, nullptr);
        EXPECT_TRUE(next.settled);
        EXPECT_EQ(next.plans.plan, settled);
    }
}

// The road's progress covers all of its work: it never goes back and says
// done only when the plan is ready, with the plain plan cached or not.
TEST(VoicePolish, ARoadsProgressOnlyGrowsAndEndsWithItsWork) {
    auto folder = fs::TemporaryFolder::create("polish-road-");
    auto cleaned = std::make_shared<MemorySource>(test::noisySpeech(65.0, 2, -30.0, 0.7));
    const PolishSettings settings{true, PolishSettings::Strength::standard, PolishSettings::Target::podcast};
    for (const bool plainCached : {false, true}) {
        SCOPED_TRACE(plainCached);
        std::filesystem::remove(folder.path() / VoicePolish::roadPlanFileName(settings, PolishRoad{0.5, 19'500.0}));
        std::vector<double> progress;
        VoicePolish::planForRoad(*cleaned, nullptr, folder.path(), settings, PolishRoad{0.5, 19'500.0},
                                 [&](double p) { progress.push_back(p); });
        ASSERT_GE(progress.size(), 4u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), 1.0);
        EXPECT_LT(progress[progress.size() - 2], 1.0);
        EXPECT_GE(progress.front(), 0.0);
    }
}

}  // namespace
}  // namespace bc
