// Settings, plan and report: keys, texts and the strict JSON form.

#include <gtest/gtest.h>

#include <clocale>
#include <random>

#include "Processing/Polish/PolishJson.h"

// Checks that polish settings, plans, reports and analyses keep their exact keys and text, survive
// encoding and decoding unchanged, and are refused when malformed. One sample plan feeds the
// tests: it is encoded, then read back, damaged one field at a time, or mutated at random.
// Decoders report refusal through an empty result, so a test compares either the returned value or
// its absence. The fuzz entry declared here is called directly by the last test and needs C
// linkage to match its definition.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace bc {
namespace {

using nlohmann::json;

// Fills the plan with distinct, mostly non-zero values, so that a field lost or swapped in the
// JSON shows up as inequality. Two optional parts depend on the target: keepLevel has no target
// loudness and video has no mix, so running over the targets covers both present and absent.
PolishPlan samplePlan(PolishSettings::Target target) {
    PolishPlan plan;
    plan.settings = {true, PolishSettings::Strength::strong, target};
    plan.frames = 96000;
    plan.channels = 2;
    plan.eqTaps.assign(1023, 0.0f);
    plan.eqTaps[511] = 1.0f;
    // 0.1f has no exact binary form, so plan equality after a round trip also proves that floats
    // are written with enough digits.
    plan.eqTaps[3] = 0.1f;
    plan.gainDB = {0.0f, -1.5f, 2.25f};
    plan.deEss = {6800.0, -12.5, 7.0};
    plan.compressor = {-33.0, 2.6, 8.0, 1.0};
    plan.normalizationDB = 7.125;
    plan.report.inputLUFS = -24.2;
    plan.report.outputLUFS = -16.04;
    plan.report.targetLUFS = targetLUFS(target);
    plan.report.truePeakDB = -1.23;
    plan.report.speechRatio = 0.61;
    plan.report.originalEnergy = 12.5;
    plan.report.notes = {"a note", "Loudness limited to about -17.3 LUFS to avoid distortion."};
    // The amount's mix figures, kept for plans made with the original.
    if (target != PolishSettings::Target::video)
        plan.report.mix = PolishMix{-19.5, {0.01, 0.02}, {0.011, 0.0}, {0.01, 0.0}, {{0.5f, 0.9f}, {0.95f, -0.25f}}};
    return plan;
}

TEST(PolishSettings, CacheKeysTargetsAndEquality) {
    const PolishSettings on{true, PolishSettings::Strength::strong, PolishSettings::Target::broadcast};
    const PolishSettings off{false, PolishSettings::Strength::strong, PolishSettings::Target::broadcast};
    EXPECT_EQ(on.cacheKey(), "strong-broadcast");
    // The key leaves out enabled, so settings that differ only there share a key and must be told
    // apart by comparing the settings themselves.
    EXPECT_EQ(off.cacheKey(), on.cacheKey());
    EXPECT_NE(on, off);
    EXPECT_EQ(PolishSettings{}.cacheKey(), "standard-podcast");
    EXPECT_EQ(targetLUFS(PolishSettings::Target::podcast), -16.0);
    EXPECT_EQ(targetLUFS(PolishSettings::Target::video), -14.0);
    EXPECT_EQ(targetLUFS(PolishSettings::Target::broadcast), -23.0);
    EXPECT_FALSE(targetLUFS(PolishSettings::Target::keepLevel));
    EXPECT_EQ(json(on).dump(), R"({"enabled":true,"strength":"strong","target":"broadcast"})");
}

TEST(PolishReport, SummaryIsNeverLocalised) {
    PolishReport report;
    report.outputLUFS = -16.04;
    report.truePeakDB = -1.23;
    EXPECT_EQ(report.summary(), "-16.0 LUFS \u00B7 peak -1.2 dBTP");
    // Under a comma-decimal locale, when the machine has one.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // The second locale is tried only if the first is refused. A refused setlocale changes
    // nothing, and with neither installed the block is skipped. The earlier name was copied
    // because later setlocale calls may overwrite the returned text.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "fr_FR.UTF-8")) {
        EXPECT_EQ(report.summary(), "-16.0 LUFS \u00B7 peak -1.2 dBTP");
        const auto plan = samplePlan(PolishSettings::Target::podcast);
        EXPECT_EQ(decodePolishPlan(encodePolishPlan(plan)), plan);
    }
    // The locale belongs to the whole process, so leaving it changed would reach later tests.
    std::setlocale(LC_ALL, previous.c_str());
}

TEST(PolishJson, RoundTripsAndOptionalTarget) {
    for (auto target : kAllPolishTargets) {
        const PolishPlan plan = samplePlan(target);
        const std::string text = encodePolishPlan(plan);
        // Without a target the key must be absent, not null.
        EXPECT_EQ(json::parse(text)["report"].contains("targetLUFS"), target != PolishSettings::Target::keepLevel);
        const auto back = decodePolishPlan(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plan);
    }
    PolishAnalysis analysis;
    analysis.frames = 960;
    analysis.channels = 1;
    // The figures agree with each other: 960 frames are two steps of 480, hence two flags, one of
    // them set.
    analysis.speech = {0, 1};
    analysis.segmentEnergy = {};
    analysis.ltasDB.assign(23, -60.0f);
    analysis.speechFrameCount = 1;
    EXPECT_EQ(decodePolishAnalysis(encodePolishAnalysis(analysis)), analysis);
    // Key order does not matter to readers.
    json reordered = json::parse(encodePolishPlan(samplePlan(PolishSettings::Target::video)));
    // The json type keeps object keys sorted, so the decoder gets alphabetical keys here, with
    // indentation and line breaks.
    EXPECT_EQ(decodePolishPlan(json::parse(reordered.dump()).dump(2)), samplePlan(PolishSettings::Target::video));
}

TEST(PolishJson, RefusesMalformedDocuments) {
    // The podcast sample has both a target loudness and a mix, which the cases below damage.
    const json valid = json::parse(encodePolishPlan(samplePlan(PolishSettings::Target::podcast)));
    struct Case {
        const char* name;
        std::function<void(json&)> damage;
    };
    const Case cases[] = {
        {"unknown strength", [](json& j) { j["settings"]["strength"] = "medium"; }},
        {"unknown target", [](json& j) { j["settings"]["target"] = "radio"; }},
        {"missing enabled", [](json& j) { j["settings"].erase("enabled"); }},
        {"enabled as a number", [](json& j) { j["settings"]["enabled"] = 1; }},
        {"missing report key", [](json& j) { j["report"].erase("crossEnergy"); }},
        {"notes not strings", [](json& j) { j["report"]["notes"] = json::array({1}); }},
        {"frames as text", [](json& j) { j["frames"] = "96000"; }},
        {"frames fractional", [](json& j) { j["frames"] = 96000.5; }},
        {"tap as text", [](json& j) { j["eqTaps"][0] = "0"; }},
        {"taps not an array", [](json& j) { j["eqTaps"] = 1.0; }},
        {"missing compressor key", [](json& j) { j["compressor"].erase("kneeDB"); }},
        {"target as text", [](json& j) { j["report"]["targetLUFS"] = "-16"; }},
        {"not an object", [](json& j) { j = json::array(); }},
        {"mix energies of different lengths", [](json& j) { j["report"]["mix"]["crossEnergy"] = json::array({0.1}); }},
        {"mix peak point not a pair", [](json& j) { j["report"]["mix"]["peakPoints"][0] = json::array({0.5}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so a refusal can only come from that case's own damage.
        json damaged = valid;
        c.damage(damaged);
        EXPECT_FALSE(decodePolishPlan(damaged.dump()));
    }
    EXPECT_FALSE(decodePolishPlan(""));
    EXPECT_FALSE(decodePolishPlan("{"));
    EXPECT_FALSE(decodePolishAnalysis(R"({"version":1})"));
}

TEST(PolishJson, FuzzReplay) {
    // Mutations of valid documents and random bytes through the fuzz entry.
    std::vector<std::string> seeds{encodePolishPlan(samplePlan(PolishSettings::Target::keepLevel))};
    PolishAnalysis analysis;
    analysis.speech = {1, 0, 1};
    analysis.ltasDB.assign(23, -3.5f);
    seeds.push_back(encodePolishAnalysis(analysis));
    // The fixed seed and the standard's exact definition of mt19937 repeat the same inputs on each
    // run.
    std::mt19937 random(1234);
    for (int round = 0; round < 400; ++round) {
        std::string input = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        // An erase or a resize to 0 can empty the text, and the modulo by its size would then
        // divide by zero.
        for (int e = 0; e < edits && !input.empty(); ++e) {
            const std::size_t at = random() % input.size();
            switch (random() % 4) {
                case 0: input[at] = static_cast<char>(random()); break;
                case 1: input.erase(at, 1 + random() % 16); break;
                // The 11 characters are JSON punctuation and number parts, which reach deeper into
                // the parser than random bytes.
                case 2: input.insert(at, 1, "{}[]\":,-0e9"[random() % 11]); break;
                default: input.resize(at); break;
            }
        }
        // Eight of the 400 rounds (0, 50, up to 350) drop the edited text for 200 random bytes.
        if (round % 50 == 0) {
            input.clear();
            for (int i = 0; i < 200; ++i) input.push_back(static_cast<char>(random()));
        }
        // Nothing is compared: the test passes if each call returns without crashing or throwing.
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    SUCCEED();
}

}  // namespace
}  // namespace bc
