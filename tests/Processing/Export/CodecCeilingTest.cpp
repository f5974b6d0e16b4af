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
#include "Processing/Export/SegmentCeiling.h"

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

// Segments encoded apart, each with a codec stand-in of its own: the file's
// decoded peak per segment is that of the version the file holds.
struct SegmentStandIn {
    std::vector<StandIn> codecs;
    std::map<std::int64_t, int> chosen;  // in the file as last written
    std::map<std::int64_t, int> pending;
    int rewrites = 0;
    std::vector<std::map<std::int64_t, int>> measured;  // what each measure saw

    SegmentCeiling::Outcome run() {
        SegmentCeiling::Steps steps;
        steps.segments = static_cast<std::int64_t>(codecs.size());
        steps.measure = [&] {
            measured.push_back(chosen);
            CodecCeiling::TiledFigures figures;
            for (std::size_t s = 0; s < codecs.size(); ++s) {
                const auto at = chosen.find(static_cast<std::int64_t>(s));
                const int version = at == chosen.end() ? 0 : at->second;
                EXPECT_FALSE(codecs[s].dropped.count(version)) << "segment " << s << " holds a dropped version";
                figures.peakDB.push_back(codecs[s].peakOf(version));
                figures.whole.truePeakDB = std::max(figures.whole.truePeakDB, figures.peakDB.back());
            }
            return figures;
        };
        std::mutex encoding;
        steps.encode = [&](std::int64_t s, const CodecCeiling::Limit& limit, int version) {
            const std::lock_guard lock(encoding);
            auto& limits = codecs[static_cast<std::size_t>(s)].limits;
            EXPECT_EQ(limits.count(version), 0u) << "segment " << s << " version " << version << " made twice";
            limits[version] = limit;
        };
        steps.choose = [&](std::int64_t s, int version) { pending[s] = version; };
        steps.drop = [&](std::int64_t s, int version) {
            EXPECT_TRUE(codecs[static_cast<std::size_t>(s)].dropped.insert(version).second);
        };
        steps.rewrite = [&] {
            ++rewrites;
            for (const auto& [s, version] : pending) chosen[s] = version;
        };
        return SegmentCeiling::hold(kCeiling, kFirstLimit, steps);
    }
};

TEST(SegmentCeilingLadder, OnlySegmentsOverTheCeilingAreEncodedAgainEachOnItsOwnLadder) {
    SegmentStandIn file;
    // Within the margin; 2 dB over (one new encode holds); over more as the
    // limiter bites (holds at the last step); a codec that never stops.
    file.codecs = {StandIn{{0.9}, {}}, StandIn{{2.0}, {}}, StandIn{{2.0, 3.0, 3.5, 3.5}, {}},
                   StandIn{{}, {-0.2, -0.8, -0.5, -0.6}}};
    const SegmentCeiling::Outcome outcome = file.run();
    EXPECT_EQ(outcome.segments, 4);
    EXPECT_EQ(outcome.reencoded, 3);
    EXPECT_EQ(outcome.segmentEncodes, 1 + 3 + 3);
    EXPECT_EQ(outcome.rounds, CodecCeiling::kMaxReencodes);
    EXPECT_EQ(file.codecs[0].limits.size(), 1u);
    // The file ends with each segment's lowest version, and is measured as it is.
    const std::map<std::int64_t, int> kept{{1, 1}, {2, 3}, {3, 1}};
    for (const auto& [s, version] : kept) EXPECT_EQ(file.chosen[s], version) << s;
    EXPECT_EQ(file.measured.back(), file.chosen);
    EXPECT_FALSE(outcome.held);
    EXPECT_NEAR(outcome.peakDB, -0.8, 1e-9);
    // Every version not kept was let go.
    for (std::size_t s = 1; s < file.codecs.size(); ++s)
        for (const auto& [version, limit] : file.codecs[s].limits)
            if (version != 0)
                EXPECT_EQ(file.codecs[s].dropped.count(version), version == kept.at(static_cast<std::int64_t>(s)) ? 0u : 1u)
                    << s << " " << version;
}

TEST(SegmentCeilingLadder, AFileThatHoldsIsNeitherEncodedNorWrittenAgain) {
    SegmentStandIn file;
    file.codecs = {StandIn{{0.9}, {}}, StandIn{{0.5}, {}}};
    const SegmentCeiling::Outcome outcome = file.run();
    EXPECT_TRUE(outcome.held);
    EXPECT_EQ(outcome.reencoded, 0);
    EXPECT_EQ(outcome.rounds, 0);
    EXPECT_EQ(file.rewrites, 0);
    EXPECT_NEAR(outcome.peakDB, kFirstLimit + 0.9, 1e-9);
}

}  // namespace
}  // namespace bc::testing
