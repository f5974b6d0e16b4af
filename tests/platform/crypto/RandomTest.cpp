#include "platform/crypto/Random.h"

#include <gtest/gtest.h>

#include <set>

namespace bc::crypto {
namespace {

TEST(Random, GivesTheRequestedCountOfFreshBytes) {
    EXPECT_TRUE(randomBytes(0).empty());
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 50; ++i) {
        std::vector<std::uint8_t> bytes = randomBytes(16);
        ASSERT_EQ(bytes.size(), 16u);
        seen.insert(bytes);
    }
    EXPECT_EQ(seen.size(), 50u);

    // Every byte value turns up in a large sample (catches a stuck or partial fill).
    std::vector<std::uint8_t> large = randomBytes(1 << 16);
    std::set<std::uint8_t> values(large.begin(), large.end());
    EXPECT_EQ(values.size(), 256u);
}

}  // namespace
}  // namespace bc::crypto
