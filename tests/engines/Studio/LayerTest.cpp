/*
 * Checks the tiled Mamba layer against the same layer built from separate steps. Seeded random
 * weights and input go through stagedLayer and mambaLayerTiled, along time and along frequency, in
 * both reuse modes. Those two may differ by small rounding steps. The tiled layer then runs again
 * on a ragged three-thread runner and must give the same bytes, since threads may change who
 * computes a tile but not its result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include <mlx/ops.h>

#include "engines/HostRuntime/PooledProducts.h"
#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/StudioNetwork/MambaLayer.h"
#include "engines/HostRuntime/ArrayTesting.h"
#include "tests/engines/Studio/RaggedRunner.h"

namespace bc::reuse {
namespace {

namespace mx = mlx::core;

// Values are rounded to half but stored as float32, so a later roundToHalf leaves them unchanged.
// The generator is seeded from the argument, so a repeated run draws the same values.
mx::array uniformArray(mx::Shape shape, std::uint32_t seed, float lo, float hi) {
    std::size_t n = 1;
    for (int d : shape) n *= std::size_t(d);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = roundToHalf(d(random));
    return testing::toArray(v, shape);
}

// Fills the weights of both modes: stagedLayer takes separateT and residualT for foldShared,
// outputT and outputProjT for the other. Each drawn array has its own seed; with seed 3 they run
// from 3 to 16, clear of the input's 21.
MambaLayerWeights randomLayer(std::uint32_t seed) {
    MambaLayerWeights w;
    w.inputT = uniformArray({64, 1024}, seed, -0.125f, 0.125f);
    w.conv = uniformArray({512, 4}, seed + 1, -0.5f, 0.5f);
    w.convBias = uniformArray({512}, seed + 2, -0.1f, 0.1f);
    w.projectedT = uniformArray({2, 256, 36}, seed + 3, -0.0625f, 0.0625f);
    w.outputT = uniformArray({2, 256, 64}, seed + 4, -0.0625f, 0.0625f);
    w.dt = uniformArray({512, 4}, seed + 5, -0.5f, 0.5f);
    w.deltaBias = uniformArray({512}, seed + 6, -4.0f, -1.0f);
    std::vector<float> aLog(512 * 16);
    // Row after row holds log 1 to log 16: entry 17 is row 1, column 1, and gets log 2.
    for (std::size_t i = 0; i < aLog.size(); ++i) aLog[i] = std::log(float(1 + i % 16));
    w.aLog = testing::toArray(aLog, {512, 16});
    w.skip = uniformArray({512}, seed + 7, 0.5f, 1.5f);
    w.separateT = uniformArray({2, 256, 64}, seed + 8, -0.0625f, 0.0625f);
    w.residualT = uniformArray({64, 64}, seed + 9, -0.125f, 0.125f);
    w.outputProjT = uniformArray({128, 64}, seed + 10, -0.09f, 0.09f);
    w.outputProjBias = uniformArray({64}, seed + 11, -0.1f, 0.1f);
    w.normWeight = uniformArray({64}, seed + 12, 0.5f, 1.5f);
    w.normBias = uniformArray({64}, seed + 13, -0.1f, 0.1f);
    return w;
}

// Multiplies direction r of a by direction r of w, so the two do not mix: {2, 1500, 256} by {2,
// 256, 36} gives {2, 1500, 36}.
mx::array directions(const mx::array& a, const mx::array& w) {
    const int positions = a.shape(1), inner = a.shape(2), cols = w.shape(2);
    std::vector<mx::array> parts;
    for (int r = 0; r < 2; ++r)
        parts.push_back(mx::matmul(mx::reshape(mx::slice(a, {r, 0, 0}, {r + 1, positions, inner}), {positions, inner}),
                                   mx::reshape(mx::slice(w, {r, 0, 0}, {r + 1, inner, cols}), {inner, cols})));
    return mx::stack(parts, 0);
}

// The layer stage by stage over the whole piece, from the kernels' primitives and library ops.
mx::array stagedLayer(const mx::array& xIn, const MambaLayerWeights& w, bool time, ReuseMode mode) {
    SequenceGeometry g{xIn.shape(0), xIn.shape(1), xIn.shape(2), time};
    const int positions = int(g.positions());
    const mx::array x = mx::reshape(xIn, {positions, kModel});
    const mx::array x16 = roundToHalf(x);
    const mx::array xz = roundToHalf(mx::matmul(x16, w.inputT));
    const mx::array c = mambaConv(xz, w.conv, w.convBias, g, mode);
    const mx::array projected = roundToHalf(directions(c, w.projectedT));
    const mx::array s = mambaScan(xz, w.aLog, projected, w.dt, w.deltaBias, c, w.skip, g, mode);
    if (mode == ReuseMode::foldShared) {
        const mx::array y = roundToHalf(directions(s, w.separateT));
        const mx::array r = roundToHalf(mx::matmul(x16, w.residualT));
        return mx::reshape(foldNorm(y, r, x, w.outputProjBias, w.normWeight, w.normBias, mode), xIn.shape());
    }
    const mx::array y = directions(s, w.outputT);
    // x is added to each direction before the join, which sets two 64-wide results side by side to
    // fit the 128 rows of outputProjT.
    const mx::array joined = mx::concatenate({mx::add(mx::squeeze(mx::slice(y, {0, 0, 0}, {1, positions, kModel}), 0), x),
                                              mx::add(mx::squeeze(mx::slice(y, {1, 0, 0}, {2, positions, kModel}), 0), x)},
                                             -1);
    const mx::array o = mx::add(mx::matmul(joined, w.outputProjT), w.outputProjBias);
    // Normalises over the channels of one position. The 1e-5 below keeps the inverse root finite
    // when the channels are equal and the variance is zero.
    const mx::array centred = mx::subtract(o, mx::mean(o, -1, true));
    const mx::array variance = mx::mean(mx::square(centred), -1, true);
    return mx::reshape(mx::add(mx::multiply(mx::multiply(centred, mx::rsqrt(mx::add(variance, mx::array(1e-5f)))), w.normWeight),
                               w.normBias),
                       xIn.shape());
}

// Along time each tile is one 300-step column (5 tiles); along frequency
// the 300 rows of 5 steps fall into five tiles of 51 and one of 45.
TEST(MambaLayerTiled, EqualsTheLayerBuiltStageByStageOnAnyThreadCount) {
    const MambaLayerWeights w = randomLayer(3);
    const mx::array x = uniformArray({1, 300, 5, 64}, 21, -1.5f, 1.5f);
    // Pinned first because the case rests on them: with other tile sizes the 300 rows might not
    // leave a short last tile.
    ASSERT_EQ(mambaTileSequences(300), 1);
    ASSERT_EQ(mambaTileSequences(5), 51);
    for (const bool time : {true, false})
        for (const ReuseMode mode : {ReuseMode::foldShared, ReuseMode::wideScan}) {
            const std::vector<float> staged = testing::readBack(stagedLayer(x, w, time, mode));
            const std::vector<float> tiled = testing::readBack(mambaLayerTiled(x, w, time, mode));
            ASSERT_EQ(tiled.size(), staged.size());
            // Products of another blocking may round a half value the other
            // way: a few such flips are allowed, nothing larger.
            double worst = 0;
            std::size_t differing = 0;
            for (std::size_t i = 0; i < staged.size(); ++i) {
                // Needed before the comparison, which a NaN would pass: std::max(worst, NaN) keeps
                // worst, and NaN > 1e-6 is false.
                ASSERT_TRUE(std::isfinite(tiled[i]));
                const double d = std::fabs(double(tiled[i]) - staged[i]);
                worst = std::max(worst, d);
                differing += d > 1e-6;
            }
            EXPECT_LT(worst, 2e-2) << time << int(mode);
            // With 300 x 5 x 64 = 96000 values, fewer than 960 may differ by more than 1e-6.
            EXPECT_LT(differing, staged.size() / 100) << time << int(mode);

            // Five units over three threads split as 0 to 1, 1 to 3 and 3 to 5. The runner stays
            // set until readBack returns, as mlx may put the work off until then.
            setRaggedRunner(3);
            const std::vector<float> threaded = testing::readBack(mambaLayerTiled(x, w, time, mode));
            setUnitRunner(nullptr);
            EXPECT_EQ(std::memcmp(threaded.data(), tiled.data(), tiled.size() * sizeof(float)), 0) << time << int(mode);
        }
}

}  // namespace
}  // namespace bc::reuse
