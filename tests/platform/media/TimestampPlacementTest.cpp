// The placement rule on its own: each case a run of blocks and where the
// rule puts them.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/media/TimestampPlacement.h"

namespace bc::media {
namespace {

// One block as the demuxing side would hand it over: its stamp in frames, empty when the block is
// untimed, and its length.
struct In {
    std::optional<std::int64_t> position;
    std::int64_t frames;
};
// The expected answer for one block: silence inserted before it, frames dropped from its front,
// and frames kept. A block that is dropped whole still has an entry, with keep at 0.
struct Out {
    std::int64_t silence, skip, keep;
};

struct Case {
    const char* what;
    PlacementClock clock;
    std::vector<In> blocks;
    std::vector<Out> expected;
};

// At 1,000 frames a second: the tolerance is 100 frames (1 where the clock
// is exact), a jump 10,000, a departure told within 8,000.
PlacementClock clock(bool mayJump = false, std::optional<std::int64_t> length = std::nullopt,
                     std::optional<std::int64_t> limit = std::nullopt, bool exact = false) {
    // Filled by position, so the order here must follow the fields of PlacementClock. The last two
    // start empty, and filmClock sets one of them by name.
    return {1000, mayJump, length, limit, exact, {}, {}};
}
PlacementClock exactClock(bool mayJump = false) { return clock(mayJump, std::nullopt, std::nullopt, true); }
// An exact clock in a file whose picture's stamps run over [from, to].
PlacementClock filmClock(std::int64_t from, std::int64_t to) {
    PlacementClock film = exactClock();
    // A single run, given as a pair of first and last stamp.
    film.othersRun = {{from, to}};
    return film;
}

// `count` blocks of 100 frames stamped from `at` on.
std::vector<In> run(int count, std::int64_t at) {
    std::vector<In> blocks;
    // run(3, 400) gives the stamps 400, 500 and 600, each where the block before it ends.
    for (int i = 0; i < count; ++i) blocks.push_back({at + 100 * i, 100});
    return blocks;
}
// `count` blocks of 100 frames a muxer stacked from stamp `at` on, each
// `tick` after the one before.
std::vector<In> stacked(int count, std::int64_t at, std::int64_t tick = 0) {
    std::vector<In> blocks;
    // The stamps advance by the tick alone while each block still carries 100 frames: stacked(3,
    // 301, 1) gives 301, 302 and 303, and a tick of 0 repeats one stamp.
    for (int i = 0; i < count; ++i) blocks.push_back({at + tick * i, 100});
    return blocks;
}
// Lets a case spell its stream as a sum of runs. The left side is taken by value, so the arguments
// stay unchanged.
std::vector<In> operator+(std::vector<In> a, const std::vector<In>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Expects `count` blocks kept whole with nothing before them. It fits only blocks of 100 frames,
// the length that run and stacked produce.
std::vector<Out> follow(int count) { return std::vector<Out>(static_cast<std::size_t>(count), Out{0, 0, 100}); }
std::vector<Out> operator+(std::vector<Out> a, const std::vector<Out>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case runs through a placement of its own, and the answers are compared block by block
// against a timeline added up beside them.
TEST(TimestampPlacement, PlacesEveryBlockAtItsStamp) {
    // The overlap case: five blocks end at 500, then come stamps 230, 330, 430 and 530. The first
    // two lie wholly before 500 and are dropped, the third loses 70 frames and keeps 30, and the
    // fourth follows. Runs of 90 or 81 blocks span more than the 8,000 frames within which a
    // departure is told, so they count as lasting, while the short runs that return to the
    // expected place count as damage. With the limit at 250, a block stamped 300 after audio
    // ending at 100 leaves 150 of silence and no sound.
    const Case cases[] = {
        {"a small lead is kept", clock(), {{20, 100}}, {{20, 0, 100}}},
        {"audio before zero is dropped", clock(), {{-30, 100}}, {{0, 30, 70}}},
        {"jitter within the tolerance is followed",
         clock(),
         {{0, 100}, {150, 100}, {160, 100}, {240, 100}},
         {{0, 0, 100}, {0, 0, 100}, {0, 0, 100}, {0, 0, 100}}},
        {"a gap past the tolerance is silence", clock(), run(1, 0) + run(3, 400), follow(1) + std::vector<Out>{{300, 0, 100}} + follow(2)},
        {"a lost block in an exact clock is silence at once", exactClock(), run(2, 0) + run(3, 205),
         follow(2) + std::vector<Out>{{5, 0, 100}} + follow(2)},
        {"an overlap is trimmed to its stamp to the sample, over as many blocks as it covers",
         exactClock(),
         run(5, 0) + run(4, 230),
         follow(5) + std::vector<Out>{{0, 100, 0}, {0, 100, 0}, {0, 70, 30}} + follow(1)},
        {"so is one in an inexact clock", clock(), run(5, 0) + run(4, 350), follow(5) + std::vector<Out>{{0, 100, 0}, {0, 50, 50}} + follow(2)},
        {"untimed blocks follow", clock(), {{0, 100}, {std::nullopt, 100}, {200, 100}}, follow(3)},
        {"one block late is a damaged stamp", exactClock(), run(3, 0) + run(1, 800) + run(3, 400), follow(7)},
        {"so is a run of them moved ahead and back", exactClock(), run(3, 0) + run(5, 4300) + run(3, 800), follow(11)},
        {"or moved back", exactClock(), run(3, 0) + run(5, -3700) + run(3, 800), follow(11)},
        {"a departure ahead at the end adds no time", exactClock(), run(3, 0) + run(2, 600'300), follow(5)},
        {"but a short one is a gap", exactClock(), run(3, 0) + run(2, 900), follow(3) + std::vector<Out>{{600, 0, 100}} + follow(1)},
        {"a clock that may jump is corrected forward and back",
         clock(true),
         run(2, 0) + run(90, 500'000) + run(90, 50),
         follow(182)},
        {"a gap under the jump in such a clock is still silence", clock(true), run(1, 0) + run(90, 2100),
         follow(1) + std::vector<Out>{{2000, 0, 100}} + follow(89)},
        {"a clock that may not jump fills the same gap", clock(), run(1, 0) + run(90, 500'000),
         follow(1) + std::vector<Out>{{499'900, 0, 100}} + follow(89)},
        {"a lasting timestamp beyond the stated length is damage", clock(false, 3000), run(1, 0) + run(90, 3'600'000), follow(91)},
        {"a gap within the stated length is not", clock(false, 3000), run(1, 0) + run(90, 2900),
         follow(1) + std::vector<Out>{{2800, 0, 100}} + follow(89)},
        {"the timeline stops at the limit", clock(false, std::nullopt, 250), {{0, 100}, {300, 100}, {400, 100}},
         {{0, 0, 100}, {150, 0, 0}, {0, 0, 0}}},
        // The shapes ffmpeg's muxers write when stamps go back: each later
        // packet at the last stamp, or a tick after it, until they catch up.
        {"a stamp standing still after audio carries no time", exactClock(), run(4, 0) + stacked(3, 300) + run(2, 700), follow(9)},
        {"nor one creeping by a tick", exactClock(), run(4, 0) + stacked(3, 301, 1) + run(2, 700), follow(9)},
        {"a run ahead and its muxer's stack are one damaged run", exactClock(), run(3, 0) + run(2, 800) + stacked(4, 900) + run(2, 900),
         follow(11)},
        {"in an inexact clock too", clock(), run(3, 0) + run(2, 800) + stacked(4, 900) + run(2, 900), follow(11)},
        {"a step back stacked, then lasting, is trimmed to the true stamps", exactClock(),
         run(5, 0) + stacked(3, 401, 1) + run(3, 500),
         follow(8) + std::vector<Out>{{0, 100, 0}, {0, 100, 0}, {0, 100, 0}}},
        {"a run ahead whose stack never catches up ends as damage", exactClock(), run(3, 0) + run(1, 2300) + stacked(40, 2300),
         follow(44)},
        {"a gap at the end that the picture runs through is real", filmClock(0, 3000), run(3, 0) + run(1, 2000),
         follow(3) + std::vector<Out>{{1700, 0, 100}}},
        {"one the picture only jumps across too is not", filmClock(0, 300), run(3, 0) + run(1, 2000), follow(4)},
        {"two real gaps in a row are each their own", exactClock(), run(2, 0) + run(3, 250) + run(81, 600),
         follow(2) + std::vector<Out>{{50, 0, 100}} + follow(2) + std::vector<Out>{{50, 0, 100}} + follow(80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, because the placement carries its position and any undecided
        // blocks from one call to the next.
        TimestampPlacement placement(c.clock);
        std::vector<Placement> placed;
        // A call answers with a list, not with one placement, since a strange stamp can be judged
        // only by those that follow. The answers are therefore gathered in order and compared
        // after finish.
        for (const In& block : c.blocks)
            for (const Placement& p : placement.place(block.position, block.frames)) placed.push_back(p);
        for (const Placement& p : placement.finish()) placed.push_back(p);
        // Every block must be answered exactly once, even one dropped whole. A wrong count stops
        // the test here, before the loop indexes the expected values.
        ASSERT_EQ(placed.size(), c.expected.size());
        std::int64_t total = 0;
        for (std::size_t i = 0; i < placed.size(); ++i) {
            const Placement& p = placed[i];
            EXPECT_EQ(p.silence, c.expected[i].silence) << "block " << i;
            EXPECT_EQ(p.skip, c.expected[i].skip) << "block " << i;
            EXPECT_EQ(p.keep, c.expected[i].keep) << "block " << i;
            // The position is where the kept audio begins, after its silence. For the block
            // stamped 400 after audio ending at 100, the total of 100 plus 300 of silence gives
            // 400, and the total then grows to 500. Skipped frames add nothing.
            EXPECT_EQ(p.at, total + p.silence) << "block " << i;
            total += p.silence + p.keep;
        }
        // The placement's own count must match the sum of silence and kept frames, and nothing may
        // be left undecided once finish has returned.
        EXPECT_EQ(placement.placed(), total);
        EXPECT_EQ(placement.held(), 0);
    }
}

// Stamps from one or more tracks go in one by one in stream order, and the start must be the
// earliest stamp that is not judged damaged.
TEST(TimelineStart, IsWhereTheUndamagedStampsPutIt) {
    struct StartCase {
        const char* what;
        std::vector<std::pair<std::int64_t, std::int64_t>> stamps;  // track, stamp (at 1,000 a second)
        std::int64_t start;
    };
    // track(2, 200, 10) gives ten stamps of track 2, from 200 to 1100 in steps of 100.
    const auto track = [](std::int64_t number, std::int64_t from, int count, std::int64_t step = 100) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (int i = 0; i < count; ++i) out.push_back({number, from + step * i});
        return out;
    };
    // An ordinary lambda called by name, so joining three pieces takes nested calls.
    const auto operator_plus = [](auto a, const auto& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // What counts is how long the early stamps last. One block at -10,000 amid a run from 0 is
    // ignored, and so are five from 0 to 400 amid a clock near 3,600,000. A hundred stamps from 0
    // to 9,900 after a run at 20,000 do move the start to 0.
    const StartCase cases[] = {
        {"the earliest of any track", operator_plus(track(1, 500, 10), track(2, 200, 10)), 200},
        {"a block stamped 15 s before its place moves nothing",
         operator_plus(operator_plus(track(1, 0, 50), track(1, 5000 - 15000, 1)), track(1, 5100, 50)), 0},
        {"nor a Cluster stamped 0 on a clock from an hour",
         operator_plus(operator_plus(track(1, 3'600'000, 50), track(1, 0, 5)), track(1, 3'605'500, 50)), 3'600'000},
        {"a run before it that lasts does", operator_plus(track(1, 20'000, 10), track(1, 0, 100)), 0},
        {"and a picture's frames a little out of order stay", {{1, 80}, {1, 0}, {1, 40}, {1, 160}, {1, 120}}, 0},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        TimelineStart start(1000);
        // Asked before the first stamp goes in, when there is no start to report.
        EXPECT_FALSE(start.start());
        for (const auto& [number, stamp] : c.stamps) start.add(number, stamp);
        EXPECT_EQ(start.start(), c.start);
    }
}

}  // namespace
}  // namespace bc::media
