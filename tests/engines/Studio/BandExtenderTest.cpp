/*
 * Runs the band extender on generated weights and synthetic tones. The first test feeds it altered
 * weight tables and sealed packs and checks the kind of failure. The fixture tests then call
 * process for ranges of a longer signal and use the count of computed blocks to see whether the
 * cache answered. The last one compares the output with a double-precision script that gets the
 * same weights and input through files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mlx/ops.h>

#include "engines/BandExtension/BandExtender.h"
#include "engines/ModelVault/ModelVault.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"
#include "engines/Studio/StudioFixture.h"
#include "tools/StudioPacks/StudioPackGenerator.h"

namespace bc {
namespace {

namespace mx = mlx::core;

// The phase depends on the absolute sample index, so tone(a, b) equals that slice of a longer
// tone.
std::vector<float> tone(std::int64_t from, std::int64_t to) {
    std::vector<float> x;
    for (std::int64_t i = from; i < to; ++i) x.push_back(0.3f * std::sin(0.05f * float(i)) + 0.1f * std::sin(0.31f * float(i)));
    return x;
}

// Generated once, on first use, and shared by all tests here. Tests that alter weights must work
// on a copy.
const studiopacks::WeightMap& extenderWeights() {
    static const studiopacks::WeightMap generated = studiopacks::bandExtenderWeights();
    return generated;
}

TEST(BandExtender, AcceptsExactlyTheWeightTable) {
    EXPECT_NO_THROW(BandExtender{extenderWeights()});
    // Edits a copy of the weights and reports whether the constructor refuses it as damaged. A
    // failure of another kind gives false, as does success.
    const auto damaged = [](auto edit) {
        auto w = extenderWeights();
        edit(w);
        try {
            BandExtender extender(std::move(w));
        } catch (const BandExtensionFailure& failure) {
            return failure.kind() == BandExtensionFailure::Kind::damagedWeights;
        }
        return false;
    };
    EXPECT_TRUE(damaged([](auto& w) { w.erase("head.out.bias"); }));
    EXPECT_TRUE(damaged([](auto& w) { w.emplace("extra", mx::zeros({1})); }));
    // Wrong shape, one element short of the 2050 in the next case, where only the element type is
    // wrong.
    EXPECT_TRUE(damaged([](auto& w) { w.insert_or_assign("head.out.bias", mx::zeros({2049})); }));
    EXPECT_TRUE(damaged([](auto& w) { w.insert_or_assign("head.out.bias", mx::zeros({2050}, mx::float16)); }));
    // Moves a tensor to another key: all its data is still in the table, but the name that the
    // extender looks for is gone.
    EXPECT_TRUE(damaged([](auto& w) {
        w.insert_or_assign("backbone.convnext.8.gamma", w.at("backbone.convnext.7.gamma"));
        w.erase("backbone.convnext.7.gamma");
    }));

    fs::TemporaryFolder folder = fs::TemporaryFolder::create("VeskBand-");
    const auto image = studiopacks::safetensorsImage(extenderWeights());
    const auto sealed = ModelVault::seal(image);
    // The string is built from a range, so zero bytes inside the pack are kept.
    fs::writeAtomically(folder.path() / "studio-b.pack", std::string(sealed.begin(), sealed.end()));
    EXPECT_NO_THROW(BandExtender(folder.path() / "studio-b.pack", crypto::sha256Hex(image)));
    // Gives the failure's kind as a number, or -1 when the extender loads. Only
    // BandExtensionFailure is caught, so a failure of the vault has to arrive translated into one.
    const auto kindOf = [&](const std::filesystem::path& file, const std::string& digest) {
        try {
            BandExtender extender(file, digest);
        } catch (const BandExtensionFailure& failure) {
            return int(failure.kind());
        }
        return -1;
    };
    EXPECT_EQ(kindOf(folder.path() / "absent.pack", crypto::sha256Hex(image)), int(BandExtensionFailure::Kind::missingFiles));
    // A digest of the right length that does not belong to this image.
    EXPECT_EQ(kindOf(folder.path() / "studio-b.pack", std::string(64, '0')), int(BandExtensionFailure::Kind::damagedWeights));
}

class BandExtenderBlocks : public ::testing::Test {
protected:
    // New for each test, so every test starts with an empty cache and a block count of 0.
    BandExtender extender_{extenderWeights()};
};

TEST_F(BandExtenderBlocks, CachesBlocksAndEvictsTheOldest) {
    // A domain of 10 blocks; inputs cover everything.
    const std::int64_t g48 = 10 * 131072 + 4096;
    const std::vector<float> input = tone(0, g48);
    const std::string key = "rec|ch0";
    // The range lies within block 0, which covers samples 0 to 131071, so one block is computed.
    const std::vector<float> first = extender_.process(1000, 5000, g48, key, input, 0);
    EXPECT_EQ(extender_.blocksComputed(), 1);
    const std::vector<float> again = extender_.process(2000, 6000, g48, key, input, 0);
    EXPECT_EQ(extender_.blocksComputed(), 1);
    // Sample 2000 is element 1000 of the first result and element 0 of the second; the 3000
    // samples they share are compared.
    EXPECT_TRUE(std::equal(first.begin() + 1000, first.end(), again.begin()));  // bit-identical from the cache
    // Without a key nothing is kept.
    EXPECT_EQ(extender_.process(1000, 5000, g48, std::nullopt, input, 0), first);
    // The call without a key did not read the cache either: block 0 was computed a second time.
    EXPECT_EQ(extender_.blocksComputed(), 2);
    // Eight more blocks: the ninth stored evicts block 0 (though it was read again above).
    for (int v = 1; v <= 8; ++v) extender_.process(v * 131072 + 100, v * 131072 + 200, g48, key, input, 0);
    // The 2 so far plus blocks 1 to 8. Together with block 0 that makes nine stored under the key,
    // one more than is kept.
    EXPECT_EQ(extender_.blocksComputed(), 10);
    extender_.process(1000, 1100, g48, key, input, 0);
    EXPECT_EQ(extender_.blocksComputed(), 11);
    // Storing block 0 again pushed out block 1, the oldest by then, so block 8 is still there and
    // the count stays at 11.
    extender_.process(8 * 131072 + 300, 8 * 131072 + 400, g48, key, input, 0);
    EXPECT_EQ(extender_.blocksComputed(), 11);
}

TEST_F(BandExtenderBlocks, ShortDomainsTailsAndSilence) {
    // Under 512 samples, or under 769 with reflection at the start: zeros, no network.
    EXPECT_EQ(extender_.process(0, 300, 511, std::nullopt, tone(0, 511), 0), std::vector<float>(300, 0.0f));
    EXPECT_EQ(extender_.process(0, 700, 768, std::nullopt, tone(0, 768), 0), std::vector<float>(700, 0.0f));
    // Both calls above returned their zeros without computing a block.
    EXPECT_EQ(extender_.blocksComputed(), 0);
    // 769 samples work; the samples past the last whole hop (512·F) are 0.
    const std::vector<float> out = extender_.process(0, 769, 769, std::nullopt, tone(0, 769), 0);
    EXPECT_EQ(extender_.blocksComputed(), 1);
    // 769 samples hold one whole hop of 512, so the last 257 are zero.
    for (std::size_t i = 512; i < 769; ++i) EXPECT_EQ(out[i], 0.0f) << i;
    // Without this, an output of nothing but zeros would pass the check on the tail.
    bool anyNonZero = false;
    for (std::size_t i = 0; i < 512; ++i) anyNonZero |= out[i] != 0.0f;
    EXPECT_TRUE(anyNonZero);
    for (float v : out) EXPECT_TRUE(std::isfinite(v));
    // Digital silence gives exact zeros.
    const std::vector<float> silence(40000, 0.0f);
    for (float v : extender_.process(100, 39000, 40000, std::nullopt, silence, 0)) ASSERT_EQ(v, 0.0f);
}

TEST_F(BandExtenderBlocks, MatchesTheFloat64Reference) {
    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("VeskOracle-");
    testing::writeOracleWeights(folder.path(), extenderWeights());
    const std::int64_t g48 = 9000;
    const std::vector<float> input = tone(0, g48);
    testing::writeFloats(folder.path() / "input.f32", input);
    const std::string command = testing::oracleCommand("extender_oracle.py", folder.path().string() + " " + std::to_string(g48));
    // ASSERT, because without a successful run there is no output to read.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<float> reference = testing::readFloats(folder.path() / "output.f32", std::size_t(g48));
    const std::vector<float> ours = extender_.process(0, g48, g48, std::nullopt, input, 0);
    // Measured at 124 dB with the features computed in double precision (a
    // float32 transform put it at 55 dB: its rounding floor reached the
    // logarithms of the quiet mel bands).
    EXPECT_GT(testing::snrDb(reference, ours), 80.0);
    // Prints the measured ratio, so that a slow loss of accuracy shows while it is still above the
    // limit of 80 dB.
    std::printf("extender against the reference: %.1f dB\n", testing::snrDb(reference, ours));
}

}  // namespace
}  // namespace bc
