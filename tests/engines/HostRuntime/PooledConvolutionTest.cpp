/*
 * Checks pooledConv2d against MLX's own conv2d on random data, for different strides, dilations,
 * paddings and splits of the input into channel parts. Each case runs twice, with float32 parts
 * and with float16 parts, and the largest absolute difference is held under a fixed tolerance. A
 * second test covers the per-row finishing callback and the shapes that must be refused with
 * std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <mlx/ops.h>

#include "engines/HostRuntime/PooledConvolution.h"
#include "engines/HostRuntime/ArrayTesting.h"

namespace bc::mlxrt {
namespace {

namespace mx = mlx::core;

// Arrays are laid out as batch, height, width, channels, and kernels as output channels, kh, kw,
// input channels. The kernel's input channels are the sum of parts, so {3, 3, 2} needs a kernel
// with 8.
struct Case {
    const char* name;
    int height, width, kh, kw;
    std::vector<int> parts;  // channels of each input part
    int cout;
    ConvolutionGeometry geometry;
};

// The library's convolution of the concatenated parts, padded by the library.
mx::array libraryConv(const std::vector<mx::array>& parts, const mx::array& w, const mx::array& bias, const ConvolutionGeometry& g) {
    std::lock_guard lock(mlxLock());
    // Joining along the last axis stacks the channels, which is what pooledConv2d must match when
    // it is handed the separate parts.
    const mx::array x = parts.size() == 1 ? parts[0] : mx::concatenate(parts, -1);
    return mx::add(mx::conv2d(x, w, {g.strideH, g.strideW}, {g.padH, g.padW}, {g.dilationH, g.dilationW}), bias);
}

TEST(PooledConv2d, MatchesTheLibraryConvolution) {
    // The geometry values run stride, dilation, padding, height before width. In the dilated case
    // a 3-row kernel with dilation 4 reaches over 9 rows, so 17 rows with 4 of padding on each
    // side give 17 + 8 - 9 + 1 = 17 output rows. With strides 4 and 2, a 13 x 9 input under a 1 x
    // 3 kernel becomes 4 x 4.
    const Case cases[] = {
        {"3x3 same", 9, 11, 3, 3, {5}, 4, {1, 1, 1, 1, 1, 1}},
        {"dilated along time", 17, 8, 3, 3, {3, 4}, 6, {1, 1, 4, 1, 4, 1}},
        {"strided along frequency", 6, 13, 1, 3, {7}, 5, {1, 2, 1, 1, 0, 0}},
        {"strided both ways", 13, 9, 1, 3, {2}, 3, {4, 2, 1, 1, 0, 0}},
        {"sub-pixel width padding", 4, 7, 1, 3, {8}, 16, {1, 1, 1, 1, 0, 1}},
        {"pointwise to one channel", 5, 6, 1, 1, {3, 3, 2}, 1, {}},
        {"kernel wider than the padded input", 3, 2, 1, 3, {2}, 2, {1, 1, 1, 1, 0, 1}},
    };
    initialise();
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        std::vector<mx::array> parts;
        int channels = 0;
        for (int ci : c.parts) {
            // The batch size is 2, and the seed advances with every tensor so that no two hold the
            // same data, while each run repeats the same numbers.
            parts.push_back(testing::toArray(testing::randomFloats(std::size_t(2 * c.height * c.width * ci), seed++),
                                             {2, c.height, c.width, ci}));
            channels += ci;
        }
        const mx::array w = testing::toArray(testing::randomFloats(std::size_t(c.cout * c.kh * c.kw * channels), seed++),
                                             {c.cout, c.kh, c.kw, channels});
        const mx::array bias = testing::toArray(testing::randomFloats(std::size_t(c.cout), seed++), {c.cout});
        const std::vector<float> want = testing::readBack(libraryConv(parts, w, bias, c.geometry));
        const mx::array got = pooledConv2d(parts, w, bias, c.geometry);
        const std::vector<float> values = testing::readBack(got);
        ASSERT_EQ(values.size(), want.size()) << c.name;
        float worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(values[i] - want[i]));
        // The two sides may add their products in a different order, so the results are compared
        // with a tolerance and not bit for bit.
        EXPECT_LT(worst, 1e-4f) << c.name;

        // Parts stored as float16 are read as their float32 values.
        std::vector<mx::array> halves, widened;
        for (const mx::array& part : parts) {
            halves.push_back(mx::astype(part, mx::float16));
            // The reference gets the halves widened again, not the original parts. The loss from
            // rounding to float16 is then in both results and cannot count as an error.
            widened.push_back(mx::astype(halves.back(), mx::float32));
        }
        const std::vector<float> wantHalf = testing::readBack(libraryConv(widened, w, bias, c.geometry));
        const std::vector<float> gotHalf = testing::readBack(pooledConv2d(halves, w, bias, c.geometry));
        ASSERT_EQ(gotHalf.size(), wantHalf.size()) << c.name;
        worst = 0;
        for (std::size_t i = 0; i < wantHalf.size(); ++i) worst = std::max(worst, std::fabs(gotHalf[i] - wantHalf[i]));
        EXPECT_LT(worst, 1e-4f) << c.name << " (float16 parts)";
    }
}

TEST(PooledConv2d, FinishesEachRowAndRefusesBadShapes) {
    initialise();
    const mx::array x = testing::toArray(testing::randomFloats(2 * 5 * 4 * 3, 4), {2, 5, 4, 3});
    const mx::array w = testing::toArray(testing::randomFloats(2 * 3 * 3 * 3, 5), {2, 3, 3, 3});
    const mx::array bias = testing::toArray({0.5f, -0.5f}, {2});
    const ConvolutionGeometry same{1, 1, 1, 1, 1, 1};
    int calls = 0;
    std::mutex mutex;
    const std::vector<float> plain = testing::readBack(pooledConv2d({x}, w, bias, same));
    // The callback receives a row before the bias is added and has to add it itself. Doubling the
    // sum must give exactly twice the plain result, so a bias left out or added twice would show.
    // Values are interleaved by channel: with 2 channels, row[5] belongs to b[1].
    const std::vector<float> finished = testing::readBack(pooledConv2d({x}, w, bias, same, [&](float* row, int positions, int channels, const float* b) {
        // Rows may be finished on several pool threads at once, so the shared counter needs the
        // lock.
        std::lock_guard lock(mutex);
        ++calls;
        for (int i = 0; i < positions * channels; ++i) row[i] = 2 * (row[i] + b[i % channels]);
    }));
    EXPECT_EQ(calls, 10);  // batch 2 x 5 output rows
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_FLOAT_EQ(finished[i], 2 * plain[i]);

    // Same batch, height and channels as x, but 3 columns wide instead of 4.
    const mx::array other = testing::toArray(testing::randomFloats(2 * 5 * 3 * 3, 6), {2, 5, 3, 3});
    EXPECT_THROW(pooledConv2d({x, other}, w, bias, same), std::invalid_argument);             // parts of other sizes
    EXPECT_THROW(pooledConv2d({x, x}, w, bias, same), std::invalid_argument);                 // channels unlike the kernel's
    EXPECT_THROW(pooledConv2d({x}, w, bias, {1, 1, 4, 1, 0, 1}), std::invalid_argument);       // 5 rows under a 9-row reach
}

}  // namespace
}  // namespace bc::mlxrt
