// The placement rule on its own: each case a run of blocks and where the
// rule puts them.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/media/TimestampPlacement.h"

namespace bc::media {
namespace {

struct In {
    std::optional<std::int64_t> position;
    std::int64_t frames;
};
struct Out {
    std::int64_t silence, skip, keep;
};

struct Case {
    const char* what;
    PlacementClock clock;
    std::vector<In> blocks;
    std::vector<Out> expected;
};

// At 1,000 frames a second: the tolerance is 100 frames, a jump 10,000.
PlacementClock clock(bool mayJump = false, std::optional<std::int64_t> length = std::nullopt,
                     std::optional<std::int64_t> limit = std::nullopt) {
    return {1000, mayJump, length, limit};
}

TEST(TimestampPlacement, PlacesBlocksAsFfmpegsTimestampKeepingDecode) {
    const Case cases[] = {
        {"a small lead is kept", clock(), {{20, 100}}, {{20, 0, 100}}},
        {"audio before zero is dropped", clock(), {{-30, 100}}, {{0, 30, 70}}},
        {"jitter within the tolerance is followed",
         clock(),
         {{0, 100}, {150, 100}, {160, 100}, {240, 100}},
         {{0, 0, 100}, {0, 0, 100}, {0, 0, 100}, {0, 0, 100}}},
        {"a gap past the tolerance is silence", clock(), {{0, 100}, {400, 100}}, {{0, 0, 100}, {300, 0, 100}}},
        {"an overlap past the tolerance is trimmed", clock(), {{0, 500}, {300, 300}}, {{0, 0, 500}, {0, 200, 100}}},
        {"an overlap longer than the block drops it", clock(), {{0, 500}, {100, 200}}, {{0, 0, 500}, {0, 200, 0}}},
        {"untimed blocks follow", clock(), {{0, 100}, {std::nullopt, 100}, {200, 100}}, {{0, 0, 100}, {0, 0, 100}, {0, 0, 100}}},
        {"a clock that may jump is corrected forward and back",
         clock(true),
         {{0, 100}, {500'000, 100}, {500'100, 100}, {50, 100}, {150, 100}},
         {{0, 0, 100}, {0, 0, 100}, {0, 0, 100}, {0, 0, 100}, {0, 0, 100}}},
        {"a gap under the jump in such a clock is still silence", clock(true), {{0, 100}, {2100, 100}}, {{0, 0, 100}, {2000, 0, 100}}},
        {"a clock that may not jump fills the same gap", clock(), {{0, 100}, {500'000, 100}}, {{0, 0, 100}, {499'900, 0, 100}}},
        {"a timestamp beyond the stated length is damage",
         clock(false, 3000),
         {{0, 100}, {3'600'000, 100}, {200, 100}, {300, 100}},
         {{0, 0, 100}, {0, 0, 100}, {0, 0, 100}, {0, 0, 100}}},
        {"a gap within the stated length is not", clock(false, 3000), {{0, 100}, {2900, 100}}, {{0, 0, 100}, {2800, 0, 100}}},
        {"the timeline stops at the limit", clock(false, std::nullopt, 250), {{0, 100}, {300, 100}, {400, 100}},
         {{0, 0, 100}, {150, 0, 0}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimestampPlacement placement(c.clock);
        ASSERT_EQ(c.blocks.size(), c.expected.size());
        std::int64_t total = 0;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            const Placement p = placement.place(c.blocks[i].position, c.blocks[i].frames);
            EXPECT_EQ(p.silence, c.expected[i].silence) << "block " << i;
            EXPECT_EQ(p.skip, c.expected[i].skip) << "block " << i;
            EXPECT_EQ(p.keep, c.expected[i].keep) << "block " << i;
            total += p.silence + p.keep;
        }
        EXPECT_EQ(placement.placed(), total);
    }
}

}  // namespace
}  // namespace bc::media
