// The ladder of the check after the codec, driven by a codec stand-in whose
// decoded peak is the limiter's ceiling plus the gain plus an overshoot
// chosen for each encode: it holds at once, after one new encode, after
// several, or never, and then keeps the encode that peaked lowest.

#include <gtest/gtest.h>

#include <functional>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "Processing/Export/CodecCeiling.h"
#include "Processing/Export/PatchCeiling.h"

namespace bc::testing {
namespace {

constexpr double kCeiling = -1.2;
constexpr double kFirstLimit = -2.2;

struct StandIn {
    StandIn(std::vector<double> over, std::vector<double> fixed) : overshoot(std::move(over)), fixedPeak(std::move(fixed)) {}

    std::vector<double> overshoot;  // per encode, the last repeated
    // Ignores the limit when set: a codec that never stops overshooting.
    std::vector<double> fixedPeak;
    std::map<int, CodecCeiling::Limit> limits{{0, CodecCeiling::Limit{kFirstLimit, 0.0, 0.0}}};
    std::function<CodecCeiling::Limit(double)> keepLoudness;
    std::set<int> dropped;
    std::vector<int> measured;

    double peakOf(int n) const {
        const auto at = [](const std::vector<double>& v, int i) { return v[std::min<std::size_t>(i, v.size() - 1)]; };
        if (!fixedPeak.empty()) return at(fixedPeak, n);
        const CodecCeiling::Limit& limit = limits.at(n);
        // A gain before the limiter lifts the loudness, not the peak.
        return limit.ceilingDB + limit.afterGainDB + at(overshoot, n);
    }

    CodecCeiling::Outcome run() {
        CodecCeiling::Steps steps;
        steps.decodedPeak = [&](int n) {
            EXPECT_FALSE(dropped.count(n)) << "encode " << n << " measured after it was dropped";
            measured.push_back(n);
            return peakOf(n);
        };
        steps.encode = [&](const CodecCeiling::Limit& limit, int n) {
            EXPECT_EQ(limits.count(n), 0u) << "encode " << n << " made twice";
            limits[n] = limit;
        };
        steps.drop = [&](int n) { EXPECT_TRUE(dropped.insert(n).second) << "encode " << n << " dropped twice"; };
        steps.keepLoudness = keepLoudness;
        return CodecCeiling::hold(kCeiling, kFirstLimit, steps);
    }
};

TEST(CodecCeilingLadder, HoldsAtOnceAfterOneAfterSeveralOrKeepsTheLowest) {
    struct Case {
        const char* name;
        std::vector<double> overshoot;
        std::vector<double> fixedPeak;
        int kept;      // the encode kept
        bool held;
        double peak;   // its decoded peak
    };
    const Case cases[] = {
        // Within the codec's margin: the first encode stands, nothing more is made.
        {"at once", {0.9}, {}, 0, true, -1.3},
        // 2 dB over the first limit, as noise bursts make AAC: one new
        // encode limited 1 dB (the excess) + 0.1 dB lower holds.
        {"after one", {2.0}, {}, 1, true, kCeiling - CodecCeiling::kMarginDB},
        // The overshoot grows as the limiter bites: the limiter steps do
        // not hold, the last step lowers the gain after the lowest one.
        {"after several", {2.0, 3.0, 3.5, 3.5}, {}, 3, true, kCeiling - CodecCeiling::kMarginDB},
        // A codec that gives the same peaks whatever it is given: the
        // export keeps the lowest of them.
        {"never", {}, {-0.2, -0.8, -0.5, -0.6}, 1, false, -0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn codec{c.overshoot, c.fixedPeak};
        const CodecCeiling::Outcome outcome = codec.run();
        EXPECT_EQ(outcome.encode, c.kept);
        EXPECT_EQ(outcome.held, c.held);
        EXPECT_NEAR(outcome.peakDB, c.peak, 1e-9);
        EXPECT_LE(static_cast<int>(codec.limits.size()) - 1, CodecCeiling::kMaxReencodes);
        // Exactly the one kept is left.
        for (const auto& [n, limit] : codec.limits) EXPECT_EQ(codec.dropped.count(n), n == c.kept ? 0u : 1u) << n;
        if (c.kept > 0) {
            ASSERT_TRUE(outcome.limit.has_value());
            EXPECT_EQ(outcome.limit->ceilingDB, codec.limits[c.kept].ceilingDB);
            EXPECT_EQ(outcome.limit->afterGainDB, codec.limits[c.kept].afterGainDB);
        } else {
            EXPECT_FALSE(outcome.limit.has_value());
        }
    }
}

TEST(CodecCeilingLadder, LimiterStepsKeepTheLoudnessAndTheLastLowersTheGainAfterTheLowestTry) {
    StandIn codec{{2.0, 3.0, 3.5, 3.5}, {}};
    std::vector<double> asked;
    codec.keepLoudness = [&](double ceilingDB) {
        asked.push_back(ceilingDB);
        return CodecCeiling::Limit{ceilingDB, 0.25 * static_cast<double>(asked.size()), 0.0};
    };
    codec.run();
    ASSERT_EQ(codec.limits.size(), 4u);
    // Lowered by the excess plus the margin from the one before, with the
    // loudness-keeping gain before the limiter.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NEAR(asked[0], kFirstLimit - (kFirstLimit + 2.0 - kCeiling) - CodecCeiling::kMarginDB, 1e-9);
    EXPECT_NEAR(asked[1], asked[0] - (codec.peakOf(1) - kCeiling) - CodecCeiling::kMarginDB, 1e-9);
    for (int n : {1, 2}) {
        EXPECT_EQ(codec.limits[n].ceilingDB, asked[static_cast<std::size_t>(n - 1)]);
        EXPECT_EQ(codec.limits[n].gainDB, 0.25 * n);
        EXPECT_EQ(codec.limits[n].afterGainDB, 0.0);
    }
    // The lowest try was encode 2: it again, down after its limiter by its
    // excess plus the margin.
    EXPECT_EQ(codec.limits[3].ceilingDB, codec.limits[2].ceilingDB);
    EXPECT_EQ(codec.limits[3].gainDB, codec.limits[2].gainDB);
    EXPECT_NEAR(codec.limits[3].afterGainDB, -(codec.peakOf(2) - kCeiling) - CodecCeiling::kMarginDB, 1e-9);
    EXPECT_NEAR(codec.peakOf(3), kCeiling - CodecCeiling::kMarginDB, 1e-9);
}

// Patches of a file encoded apart, each with a codec stand-in of its own
// (keyed by the packet it starts at): after a rewrite the file's packets
// in a patch decode as the version it holds.
struct PatchStandIn {
    std::vector<double> firstPeaks;           // one a packet
    std::map<std::int64_t, StandIn> codecs;   // by patch start
    // The error of a new encode with the short lead-in over the file's own
    // (dB), by patch start; 0 unless given.
    std::map<std::int64_t, double> shortLeadInError;
    // Packets the whole file shows over the ceiling only once written
    // again, by the number of writes.
    std::map<int, std::map<std::int64_t, double>> hiddenUntilWritten;
    std::map<std::int64_t, std::pair<PatchCeiling::Patch, int>> written;  // by patch start
    int rewrites = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> leadIns;  // patch start, lead-in of each encode
    std::mutex encoding;

    PatchCeiling::Outcome run() {
        PatchCeiling::Steps steps;
        steps.reach = 4;
        steps.shortLeadIn = 256;
        steps.longLeadIn = 1024;
        steps.measure = [&] {
            CodecCeiling::TiledFigures figures;
            figures.peakDB = firstPeaks;
            for (const auto& [writes, hidden] : hiddenUntilWritten)
                if (rewrites >= writes)
                    for (const auto& [k, peak] : hidden) figures.peakDB[static_cast<std::size_t>(k)] = peak;
            for (const auto& [first, entry] : written) {
                const auto& [patch, version] = entry;
                EXPECT_FALSE(codecs.at(first).dropped.count(version)) << "patch " << first << " holds a dropped version";
                for (std::int64_t k = patch.first; k < patch.end; ++k)
                    figures.peakDB[static_cast<std::size_t>(k)] = codecs.at(first).peakOf(version);
            }
            for (const double peak : figures.peakDB) figures.whole.truePeakDB = std::max(figures.whole.truePeakDB, peak);
            return figures;
        };
        steps.encode = [&](const PatchCeiling::Patch& patch, const CodecCeiling::Limit& limit, int version, std::int64_t leadIn) {
            const std::lock_guard lock(encoding);
            leadIns.emplace_back(patch.first, leadIn);
            auto codec = codecs.find(patch.first);
            EXPECT_NE(codec, codecs.end()) << "no patch expected at " << patch.first;
            if (codec == codecs.end()) return PatchCeiling::Try{};
            auto& limits = codec->second.limits;
            // The long lead-in makes the same version again.
            if (leadIn == 256) EXPECT_EQ(limits.count(version), 0u) << "patch " << patch.first << " version " << version << " made twice";
            limits[version] = limit;
            const double error = leadIn == 256 && shortLeadInError.count(patch.first) ? shortLeadInError.at(patch.first) : 0.0;
            return PatchCeiling::Try{codec->second.peakOf(version), -60.0 + error, -60.0};
        };
        steps.drop = [&](const PatchCeiling::Patch& patch, int version) {
            EXPECT_TRUE(codecs.at(patch.first).dropped.insert(version).second);
        };
        steps.rewrite = [&](const std::vector<std::pair<PatchCeiling::Patch, int>>& kept) {
            ++rewrites;
            written.clear();
            for (const auto& entry : kept) written[entry.first.first] = entry;
        };
        return PatchCeiling::hold(kCeiling, kFirstLimit, steps);
    }
};

TEST(PatchCeilingLadder, PacketsOverTheCeilingMakePatchesJoinedWhereTheirLeadInsWouldOverlap) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> over;
        std::vector<PatchCeiling::Patch> patches;
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"one", {100}, {{96, 105}}},
        {"at the stream's edges", {1, 1998}, {{0, 6}, {1994, 2000}}},
        {"a run", {300, 301, 302}, {{296, 307}}},
        {"closer than a lead-in", {100, 300}, {{96, 305}}},
        {"a lead-in apart", {100, 366}, {{96, 105}, {362, 371}}},
        // Near ones joined up to the longest patch, then a new one begins.
        {"a long run of near ones", {100, 300, 500, 700, 900, 1100, 1300},
         {{96, 1105}, {1296, 1305}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> peaks(2000, -3.0);
        for (const std::int64_t k : c.over) peaks[static_cast<std::size_t>(k)] = -1.1;
        // At the ceiling is not over it.
        peaks[1600] = kCeiling;
        EXPECT_EQ(PatchCeiling::patchesOver(peaks, kCeiling, 4, 256), c.patches);
    }
}

TEST(PatchCeilingLadder, OnlyPatchesOverTheCeilingAreEncodedAgainEachOnItsOwnLadder) {
    PatchStandIn file;
    file.firstPeaks.assign(2000, -3.0);
    // Within the margin; 2 dB over (one new encode holds); over more as the
    // limiter bites (holds at the last step); a codec that never stops.
    file.firstPeaks[50] = kFirstLimit + 0.9;
    file.firstPeaks[600] = kFirstLimit + 2.0;
    file.firstPeaks[1200] = kFirstLimit + 2.0;
    file.firstPeaks[1800] = -0.2;
    file.codecs.emplace(596, StandIn{{2.0}, {}});
    file.codecs.emplace(1196, StandIn{{2.0, 3.0, 3.5, 3.5}, {}});
    file.codecs.emplace(1796, StandIn{{}, {-0.2, -0.8, -0.5, -0.6}});
    const PatchCeiling::Outcome outcome = file.run();
    EXPECT_EQ(outcome.patches, 3);
    EXPECT_EQ(outcome.patchEncodes, 1 + 3 + 3);
    EXPECT_EQ(outcome.longLeadIns, 0);
    EXPECT_EQ(outcome.rounds, CodecCeiling::kMaxReencodes);
    EXPECT_EQ(outcome.packetsEncoded, 7 * (9 + 256));
    // Written once, with each patch's lowest version, and measured as it is.
    EXPECT_EQ(outcome.writes, 1);
    EXPECT_EQ(file.rewrites, 1);
    const std::map<std::int64_t, int> kept{{596, 1}, {1196, 3}, {1796, 1}};
    ASSERT_EQ(file.written.size(), kept.size());
    for (const auto& [first, version] : kept) EXPECT_EQ(file.written.at(first).second, version) << first;
    EXPECT_FALSE(outcome.held);
    EXPECT_NEAR(outcome.peakDB, -0.8, 1e-9);
    // Every version not kept was let go.
    for (const auto& [first, codec] : file.codecs)
        for (const auto& [version, limit] : codec.limits)
            if (version != 0) EXPECT_EQ(codec.dropped.count(version), version == kept.at(first) ? 0u : 1u) << first << " " << version;
}

TEST(PatchCeilingLadder, AFileThatHoldsIsNeitherEncodedNorWrittenAgain) {
    PatchStandIn file;
    file.firstPeaks.assign(100, kFirstLimit + 0.5);
    file.firstPeaks[40] = kFirstLimit + 0.9;
    const PatchCeiling::Outcome outcome = file.run();
    EXPECT_TRUE(outcome.held);
    EXPECT_EQ(outcome.patches, 0);
    EXPECT_EQ(outcome.rounds, 0);
    EXPECT_EQ(outcome.writes, 0);
    EXPECT_EQ(file.rewrites, 0);
    EXPECT_NEAR(outcome.peakDB, kFirstLimit + 0.9, 1e-9);
}

TEST(PatchCeilingLadder, AnEncodeFarOffItsInputIsMadeAgainWithTheLongLeadIn) {
    PatchStandIn file;
    file.firstPeaks.assign(3000, -3.0);
    file.firstPeaks[500] = -0.5;
    file.firstPeaks[2000] = -0.5;
    file.codecs.emplace(496, StandIn{{0.5}, {}});
    file.codecs.emplace(1996, StandIn{{0.5}, {}});
    // A codec's error moves by a few dB from encode to encode: within the
    // allowance the short lead-in stands; past it the encode is made again.
    file.shortLeadInError = {{496, PatchCeiling::kFidelityDB - 1.0}, {1996, PatchCeiling::kFidelityDB + 4.0}};
    const PatchCeiling::Outcome outcome = file.run();
    EXPECT_TRUE(outcome.held);
    const std::vector<std::pair<std::int64_t, std::int64_t>> leadIns{{496, 256}, {1996, 256}, {1996, 1024}};
    auto made = file.leadIns;
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, leadIns);
    EXPECT_EQ(outcome.longLeadIns, 1);
    EXPECT_EQ(outcome.patchEncodes, 3);
    EXPECT_EQ(outcome.packetsEncoded, (9 + 256) + (9 + 256) + (9 + 1024));
}

TEST(PatchCeilingLadder, APeakTheWrittenFileShowsAnewGetsAPatchOfItsOwnAndTheWritesStop) {
    PatchStandIn file;
    file.firstPeaks.assign(3000, -3.0);
    file.firstPeaks[500] = -0.5;
    file.codecs.emplace(496, StandIn{{0.5}, {}});
    file.codecs.emplace(2496, StandIn{{0.5}, {}});
    file.codecs.emplace(1496, StandIn{{0.5}, {}});
    // Shown only by the written file: one away from the patch made (a patch
    // of its own) and one within its reach (left as it is: that patch has
    // settled); then one more after the second write, which is the last.
    file.hiddenUntilWritten = {{1, {{2500, -0.7}, {507, -0.9}}}, {2, {{1500, -0.6}}}};
    const PatchCeiling::Outcome outcome = file.run();
    EXPECT_EQ(outcome.writes, PatchCeiling::kMaxWrites);
    EXPECT_EQ(outcome.patches, 2);
    EXPECT_EQ(file.codecs.at(496).limits.size(), 2u);
    EXPECT_EQ(file.codecs.at(2496).limits.size(), 2u);
    EXPECT_EQ(file.codecs.at(1496).limits.size(), 1u);
    EXPECT_EQ(file.written.size(), 2u);
    // The figures are the file's as last measured.
    EXPECT_FALSE(outcome.held);
    EXPECT_NEAR(outcome.peakDB, -0.6, 1e-9);
}

}  // namespace
}  // namespace bc::testing
