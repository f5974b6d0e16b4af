/*
 * Tests the SEMamba network from its weights to its output signal. Weight maps are generated, then
 * loaded as they are or damaged in one place to see that the loader refuses them. Loaded networks
 * are checked for output shapes, for agreement between the pooled and library forms of the
 * convolutions, and against an external float64 reference. That last comparison passes data
 * through files in a temporary folder and judges both results as signals, after the same inverse
 * transform.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <nlohmann/json.hpp>

#include "engines/StudioNetwork/ReuseFailure.h"
#include "engines/StudioNetwork/ReuseSpectrum.h"
#include "engines/StudioNetwork/SEMamba.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/HostRuntime/ArrayTesting.h"
#include "platform/fs/TemporaryFolder.h"
#include "engines/Studio/StudioFixture.h"
#include "tools/StudioPacks/StudioPackGenerator.h"

namespace bc::reuse {
namespace {

namespace mx = mlx::core;

// Built on first use and shared by the tests through a const reference, so a test that damages the
// weights has to copy the map first.
const WeightMap& smallWeights() {
    static const WeightMap weights = studiopacks::networkWeights({7, 2, 1.0f});
    return weights;
}

// True just for a ReuseFailure of kind damagedWeights. A load that succeeds or a failure of
// another kind gives false, and an exception of another type passes through and fails the test.
// The blocks argument has to fit the map, or an intact map would count as damaged.
bool damaged(const WeightMap& weights, int blocks = 2) {
    try {
        loadSEMamba(weights, ReuseMode::foldShared, blocks);
    } catch (const ReuseFailure& failure) {
        return failure.kind() == ReuseFailure::Kind::damagedWeights;
    }
    return false;
}

TEST(SEMambaWeights, TheTreeAndItsStrictLoader) {
    EXPECT_EQ(semambaParameters(kStudioBlocks).size(), 1416u);
    // 96 arrays outside the blocks and 44 in each block: 96 + 2 x 44 = 184, and 96 + 30 x 44 =
    // 1416 for the full tree.
    EXPECT_EQ(semambaParameters(2).size(), 96u + 88u);
    // The studio pack's 30-block tree loads; one array fewer or more does not.
    const WeightMap full = studiopacks::networkWeights({1, kStudioBlocks, 1.0f});
    ASSERT_EQ(full.size(), 1416u);
    const SEMamba network = loadSEMamba(full, ReuseMode::foldShared, kStudioBlocks);
    WeightMap fewer = full;
    fewer.erase("tfMamba.29.freqMamba.norm.bias");
    EXPECT_TRUE(damaged(fewer, kStudioBlocks));
    WeightMap more = full;
    // Blocks count from 0, so index 30 lies just past the last of the 30 blocks.
    more.emplace("tfMamba.30.timeMamba.norm.bias", mx::zeros({64}));
    EXPECT_TRUE(damaged(more, kStudioBlocks));

    // Half-precision set: the Mamba directions' matrices and the encoder's convolutions.
    int halves = 0;
    for (const auto& [name, value] : network.parameters()) {
        EXPECT_EQ(value.dtype() == mx::float16, isHalfParameter(name)) << name;
        halves += value.dtype() == mx::float16;
    }
    EXPECT_EQ(halves, 30 * 2 * 2 * 6 + 6 * 2);
    EXPECT_TRUE(isHalfParameter("tfMamba.3.timeMamba.backward.conv1d.bias"));
    EXPECT_FALSE(isHalfParameter("tfMamba.3.timeMamba.backward.dtProj.bias"));
    EXPECT_FALSE(isHalfParameter("tfMamba.3.timeMamba.outputProj.weight"));
    EXPECT_FALSE(isHalfParameter("denseEncoder.conv1.layers.1.weight"));
    EXPECT_FALSE(isHalfParameter("maskDecoder.denseBlock.layers.0.layers.0.weight"));

    // The renamed map keeps its array count, so counting alone would not find this damage.
    // Extracting the node lets the key change while the array stays in place.
    WeightMap renamed = smallWeights();
    auto node = renamed.extract("maskDecoder.finalConv.bias");
    node.key() = "maskDecoder.finalConv.offset";
    renamed.insert(std::move(node));
    EXPECT_TRUE(damaged(renamed));
    WeightMap reshaped = smallWeights();
    // Name and count stay right here; the shape alone has to give the damage away.
    reshaped.insert_or_assign("tfMamba.1.freqMamba.forward.A_log", mx::zeros({16, 256}));
    EXPECT_TRUE(damaged(reshaped));
    WeightMap halfInPack = smallWeights();
    halfInPack.insert_or_assign("maskDecoder.finalConv.bias", mx::zeros({1}, mx::float16));
    EXPECT_TRUE(damaged(halfInPack));
    EXPECT_EQ(reuseModeNamed("wideScan"), ReuseMode::wideScan);
    EXPECT_FALSE(reuseModeNamed("wide"));
}

TEST(SEMambaShapes, CropToTheInputFrames) {
    const SEMamba network = loadSEMamba(smallWeights(), ReuseMode::foldShared, 2);
    // Frame counts 1, 5 and 9 encode to 1, 2 and 3 steps, as (frames + 1) / 4 + 1 in whole
    // numbers. The decoder returns four frames per step, so 4, 8 and 12, and 482 bins; forward has
    // to cut these back to the input's frames and 481 bins.
    for (int frames : {1, 5, 9}) {
        const mx::array magnitude = mx::full({1, 481, frames}, 0.3f), phase = mx::full({1, 481, frames}, 0.1f);
        std::lock_guard lock(mlxrt::mlxLock());
        const mx::array encoded = network.encoder(encoderInput(magnitude, phase));
        EXPECT_EQ(encoded.shape(), (mx::Shape{1, (frames + 1) / 4 + 1, 241, 64}));
        EXPECT_EQ(network.magDecoder(encoded).shape(), (mx::Shape{1, 4 * ((frames + 1) / 4 + 1), 482, 1}));
        const auto [m, p] = network.forward(magnitude, phase);
        EXPECT_EQ(m.shape(), (mx::Shape{1, 481, frames}));
        EXPECT_EQ(p.shape(), (mx::Shape{1, 481, frames}));
    }
}

// The tap products and pooled norms against the library's convolutions
// (the form the compiled halves export), on the same input. The encoder
// rounds to half, so a sum of another order may round a value to the
// neighbouring half: a few such steps, nothing larger. The decoders do not
// round.
TEST(SEMambaConvolutions, PooledAndLibraryFormsAgree) {
    const SEMamba network = loadSEMamba(smallWeights(), ReuseMode::foldShared, 2);
    const std::vector<float> spectrum = testing::randomFloats(2 * 37 * 481, 12);
    // The first half of the random values becomes the magnitude, made non-negative by abs; the
    // second half is the phase and keeps its signs.
    const mx::array magnitude = mx::abs(testing::toArray(std::vector<float>(spectrum.begin(), spectrum.begin() + 37 * 481), {1, 481, 37}));
    const mx::array phase = testing::toArray(std::vector<float>(spectrum.begin() + 37 * 481, spectrum.end()), {1, 481, 37});
    const mx::array input = encoderInput(magnitude, phase);
    const std::vector<float> pooled = testing::readBack(network.encoder(input, NetworkOps::pooled));
    const std::vector<float> library = testing::readBack(network.encoder(input, NetworkOps::library));
    ASSERT_EQ(pooled.size(), library.size());
    double error = 0, power = 0;
    float worst = 0;
    for (std::size_t i = 0; i < pooled.size(); ++i) {
        // Relative error for values above 1 in size, absolute below, so that dividing by a value
        // near zero does not blow up a tiny difference.
        worst = std::max(worst, std::fabs(pooled[i] - library[i]) / std::max(1.0f, std::fabs(library[i])));
        error += double(pooled[i] - library[i]) * double(pooled[i] - library[i]);
        power += double(library[i]) * double(library[i]);
    }
    std::printf("encoder: worst %.2g, %.1f dB\n", worst, 10 * std::log10(power / error));
    EXPECT_LT(worst, 2e-2f);
    // 55 dB means the squared error stays below about 1/316000 of the signal's power. Identical
    // outputs give a zero error and an infinite ratio, which passes.
    EXPECT_GT(10 * std::log10(power / error), 55.0);

    const mx::array trunk = testing::toArray(testing::randomFloats(10 * 241 * 64, 13), {1, 10, 241, 64});
    const auto pooledPhase = network.phaseParts(trunk, NetworkOps::pooled);
    const auto libraryPhase = network.phaseParts(trunk, NetworkOps::library);
    for (const auto& [a, b] : {std::pair{network.magDecoder(trunk, NetworkOps::pooled), network.magDecoder(trunk, NetworkOps::library)},
                               std::pair{pooledPhase.first, libraryPhase.first}, std::pair{pooledPhase.second, libraryPhase.second}}) {
        const std::vector<float> x = testing::readBack(a), y = testing::readBack(b);
        ASSERT_EQ(x.size(), y.size());
        // The decoders turn 10 steps into 40 frames and 241 bins into 482.
        ASSERT_EQ(x.size(), std::size_t(40 * 482));
        float worst = 0;
        for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]) / std::max(1.0f, std::fabs(y[i])));
        // Much tighter than the encoder's 2e-2, since no rounding to half can enlarge a small
        // difference here.
        EXPECT_LT(worst, 1e-4f);
    }
}

// Our network and the float64 reference, both through the same inverse
// transform, per mode. At each half-precision rounding point a float32
// result may round to the neighbouring half where the float64 one does not,
// and such steps compound through the layers: the two agree to about
// 54-56 dB here, as far as the reference without intermediate rounding is
// from ours. A wrong layer lands far below.
TEST(SEMambaOracle, MatchesTheFloat64ReferencePerMode) {
    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("VeskOracle-");
    testing::writeOracleWeights(folder.path(), smallWeights());

    const std::int64_t n = 2400;
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        x[std::size_t(i)] = 0.3f * std::sin(0.021f * float(i)) * std::sin(0.002f * float(i)) + 0.05f * std::sin(0.77f * float(i));
    const auto [magnitude, phase] = reuseSpectrum(x);
    const int frames = magnitude.shape(2);
    std::vector<float> input = testing::readBack(magnitude), phases = testing::readBack(phase);
    // Magnitudes first, then phases, 481 x frames values of each. The reference output is split in
    // the same order below.
    input.insert(input.end(), phases.begin(), phases.end());
    testing::writeFloats(folder.path() / "input.f32", input);
    // The unnamed stream is flushed and closed at the end of this statement, before the oracle
    // starts.
    std::ofstream(folder.path() / "input.json") << nlohmann::json{{"frames", frames}}.dump();

    for (const char* mode : {"foldShared", "wideScan"}) {
        // Two runs per mode, with and without rounding; both result files are read further down.
        // The 2 in the command is the block count of smallWeights.
        for (const char* rounding : {" --rounding", ""}) {
            const std::string command =
                testing::oracleCommand("semamba_oracle.py", folder.path().string() + " " + mode + " 2" + rounding);
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        const SEMamba network = loadSEMamba(smallWeights(), *reuseModeNamed(mode), 2);
        // The zeros are placeholders, as mx::array has no default constructor. The inner block
        // limits the lock to the network's work, and eval stays inside it because mlx is lazy:
        // without it the work could run later, after the lock is gone.
        std::pair<mx::array, mx::array> ours{mx::array(0.0f), mx::array(0.0f)};
        {
            std::lock_guard lock(mlxrt::mlxLock());
            ours = network.forward(magnitude, phase);
            mx::eval({ours.first, ours.second});
        }
        const std::vector<float> ourSignal = reuseInverse(ours.first, ours.second, n);
        for (const char* suffix : {"", "-unrounded"}) {
            const std::vector<float> reference =
                testing::readFloats(folder.path() / (std::string("output-") + mode + suffix + ".f32"), std::size_t(2 * 481 * frames));
            const mx::array refMagnitude = testing::toArray(std::vector<float>(reference.begin(), reference.begin() + 481 * frames), {1, 481, frames});
            const mx::array refPhase = testing::toArray(std::vector<float>(reference.begin() + 481 * frames, reference.end()), {1, 481, frames});
            const std::vector<float> referenceSignal = reuseInverse(refMagnitude, refPhase, n);
            const double snr = testing::snrDb(referenceSignal, ourSignal);
            std::printf("%s%s: %.1f dB\n", mode, suffix, snr);
            // The bound leaves about 9 dB below the agreement seen, for both the rounded and the
            // unrounded reference.
            EXPECT_GT(snr, 45.0) << mode << suffix;
        }
    }
}

}  // namespace
}  // namespace bc::reuse
