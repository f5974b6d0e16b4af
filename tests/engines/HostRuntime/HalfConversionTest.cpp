/*
 * Holds halvesToFloats and floatsToHalves to the results of the compiler's own _Float16 casts.
 * Results must match bit for bit, except that any NaN is accepted where the cast gives one. Both
 * tests convert fewer elements than the buffers hold and prefill the output, so a write past the
 * count is noticed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engines/HostRuntime/HalfConversion.h"

namespace bc::mlxrt {
namespace {

TEST(HalfConversion, WidensEveryHalfAsTheCastDoes) {
    // All 65,536 patterns, then a count that leaves a ragged tail untouched.
    std::vector<std::uint16_t> halves(65536);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = std::uint16_t(i);
    std::vector<float> floats(halves.size() + 1, 7.0f);
    // Converts 65,531 elements, an odd count that no vector width divides. The five patterns left
    // out, 0xFFFB to 0xFFFF, are all NaNs.
    halvesToFloats(halves.data(), floats.data(), halves.size() - 5);
    for (std::size_t i = 0; i + 5 < halves.size(); ++i) {
        const float expected = float(std::bit_cast<_Float16>(halves[i]));
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(floats[i])) << i;
            continue;
        }
        // Compares bits because 0.0f == -0.0f would hide a lost sign.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(floats[i]), std::bit_cast<std::uint32_t>(expected)) << i;
    }
    for (std::size_t i = halves.size() - 5; i < floats.size(); ++i) EXPECT_EQ(floats[i], 7.0f);
}

TEST(HalfConversion, NarrowsAsTheCastDoes) {
    // Random bit patterns (every exponent, NaN included) and the edges of the
    // half range: overflow to infinity, ties to even, subnormal halves.
    std::mt19937 random(17);
    std::vector<float> values;
    for (int i = 0; i < 300000; ++i) values.push_back(std::bit_cast<float>(std::uint32_t(random())));
    // 65504 is the largest finite half; 65519.99 still rounds down to it, while 65520 is the tie
    // that goes to infinity.
    for (float v : {65504.0f, 65519.99f, 65520.0f, -65520.0f, 6.1e-5f, 5.96e-8f, 2.98e-8f, 2.99e-8f, 0.0f, -0.0f,
                    INFINITY, -INFINITY, 1.00048828125f, 1.00146484375f})
        values.push_back(v);
    std::vector<std::uint16_t> halves(values.size(), 0x1234);
    floatsToHalves(values.data(), halves.data(), values.size() - 3);
    for (std::size_t i = 0; i + 3 < values.size(); ++i) {
        const _Float16 expected = static_cast<_Float16>(values[i]);
        if (std::isnan(float(expected))) {
            ASSERT_TRUE(std::isnan(float(std::bit_cast<_Float16>(halves[i])))) << values[i];
            continue;
        }
        ASSERT_EQ(halves[i], std::bit_cast<std::uint16_t>(expected)) << values[i];
    }
    for (std::size_t i = values.size() - 3; i < values.size(); ++i) EXPECT_EQ(halves[i], 0x1234);
}

}  // namespace
}  // namespace bc::mlxrt
