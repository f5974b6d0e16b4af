#pragma once
// Test signals and their comparison for the fast engine's tests.

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace bc::testing {

// Gaussian noise of standard deviation `scale`, from a fixed seed.
inline std::vector<float> gaussianNoise(std::size_t n, unsigned seed, float scale) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = normal(generator);
    return v;
}

// The largest absolute difference; the sizes must match.
inline float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

}  // namespace bc::testing
