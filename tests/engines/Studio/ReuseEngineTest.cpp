/*
 * Tests the engine that cuts a signal into overlapping pieces, runs a network on them and blends
 * the results. Stub networks make the piece grid, the blending and the cache checkable by hand.
 * Fake model halves then show what happens when a prediction or a reload fails, and generated
 * weight folders exercise the real network, its precision fallback and the exported halves.
 * Requests name a sample range, the total length and an optional cache key, and pull their input
 * through a reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/CompiledModels/CompiledModel.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/StudioNetwork/ReuseEngine.h"
#include "engines/StudioNetwork/ReuseFailure.h"
#include "engines/StudioNetwork/ReuseHalves.h"
#include "engines/HostRuntime/ArrayTesting.h"
#include "engines/Studio/StudioFixture.h"
#include "platform/fs/SafeFiles.h"

namespace bc::reuse {
namespace {

namespace mx = mlx::core;
using bc::testing::StudioFolderFixture;

// The reader holds a reference, so samples must outlive it. It copies the half-open range from a
// to b without a bounds check.
SampleReader readerOf(const std::vector<float>& samples, int* calls = nullptr) {
    return [&samples, calls](std::int64_t a, std::int64_t b) {
        if (calls) ++*calls;
        return std::vector<float>(samples.begin() + a, samples.begin() + b);
    };
}

// Sample i holds i + 1, so a value tells its position and none is zero. Floats hold whole numbers
// exactly up to 2^24, far above the lengths used here.
std::vector<float> ramp(std::int64_t n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) x[std::size_t(i)] = float(i + 1);
    return x;
}

// Starts lie 114000 apart, and a further piece begins only if more than 480 samples remain from
// its start. At 114480 exactly 480 remain and one piece is enough; at 114481 a second one starts.
// Likewise 228480 gets no piece at 228000, while 240001 does.
TEST(ReusePieces, FollowTheFixedGrid) {
    EXPECT_EQ(ReuseEngine::pieceStarts(480), std::vector<std::int64_t>{0});
    EXPECT_EQ(ReuseEngine::pieceStarts(114480), std::vector<std::int64_t>{0});
    EXPECT_EQ(ReuseEngine::pieceStarts(114481), (std::vector<std::int64_t>{0, 114000}));
    EXPECT_EQ(ReuseEngine::pieceStarts(240001), (std::vector<std::int64_t>{0, 114000, 228000}));
    EXPECT_EQ(ReuseEngine::pieceStarts(228480), (std::vector<std::int64_t>{0, 114000}));
}

TEST(ReusePieces, BlendWithComplementaryRampsAndCacheByKey) {
    // The stub network answers each piece with its first input sample: the
    // ramp input makes that the piece's start + 1.
    int runs = 0;
    ReuseEngine engine([&](const std::vector<float>& piece) {
        ++runs;
        return std::vector<float>(piece.size(), piece.front());
    });
    const std::int64_t n = 240001;
    const std::vector<float> x = ramp(n);
    const std::vector<float> out = engine.process(0, n, n, std::string("k"), readerOf(x), neverCancelled);
    EXPECT_EQ(runs, 3);
    ASSERT_EQ(out.size(), std::size_t(n));
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[113999], 1.0f);  // one piece at full weight: its samples exactly
    EXPECT_EQ(out[120000], 114001.0f);
    // The first two pieces overlap from 114000 to 120000, where squared cosine and sine weights
    // cross over. At 117000 the angle is 45 degrees, both weights are 0.5 and the result is (1 +
    // 114001) / 2 = 57001.
    for (std::int64_t j : {114000, 115234, 117000, 119999}) {
        const float d = float(j - 114000);
        const float in = std::sin(d * 1.5707963f / 6000.0f), outgoing = std::cos(d * 1.5707963f / 6000.0f);
        const float w1 = in * in, w0 = outgoing * outgoing;
        // Floats near 114001 are about 0.008 apart, so 0.02 allows two such steps.
        EXPECT_NEAR(out[std::size_t(j)], (w0 * 1.0f + w1 * 114001.0f) / (w0 + w1), 0.02) << j;
    }
    // The last piece (12,001 samples) fades in and does not fade out.
    EXPECT_EQ(out[std::size_t(n - 1)], 228001.0f);

    // Overlapping ranges with the same key reuse the pieces; another key or none does not.
    EXPECT_EQ(engine.process(100000, 130000, n, std::string("k"), readerOf(x), neverCancelled),
              std::vector<float>(out.begin() + 100000, out.begin() + 130000));
    EXPECT_EQ(runs, 3);
    // The same two pieces run again under a new key, which takes the count from 3 to 5.
    engine.process(100000, 130000, n, std::string("other"), readerOf(x), neverCancelled);
    EXPECT_EQ(runs, 5);
    // Piece 0 is already held under two keys, yet a request without a key runs it once more.
    engine.process(0, 10, n, std::nullopt, readerOf(x), neverCancelled);
    EXPECT_EQ(runs, 6);
}

TEST(ReusePieces, ShortSilentAndPoisonedSignals) {
    int runs = 0;
    ReuseEngine engine([&](const std::vector<float>& piece) {
        ++runs;
        return piece;
    });
    const std::vector<float> shortSignal = ramp(480);
    // A signal of 480 samples comes back as it is. The run count checked below covers this call
    // and the silent one: neither reaches the network.
    EXPECT_EQ(engine.process(10, 480, 480, std::nullopt, readerOf(shortSignal), neverCancelled),
              std::vector<float>(shortSignal.begin() + 10, shortSignal.end()));
    const std::vector<float> silence(300000, 0.0f);
    EXPECT_EQ(engine.process(0, 300000, 300000, std::nullopt, readerOf(silence), neverCancelled), silence);
    EXPECT_EQ(runs, 0);
    std::vector<float> poisoned = ramp(5000);
    // One infinite sample among 5000 has to fail the whole request, not spread into the output.
    poisoned[4000] = INFINITY;
    EXPECT_THROW(engine.process(0, 5000, 5000, std::nullopt, readerOf(poisoned), neverCancelled), ReuseFailure);
    EXPECT_THROW(engine.process(-1, 10, 5000, std::nullopt, readerOf(poisoned), neverCancelled), ReuseFailure);
    EXPECT_THROW(engine.process(0, 5001, 5000, std::nullopt, readerOf(poisoned), neverCancelled), ReuseFailure);
}

// A half standing in for the runtime: outputs of the signature, failing on request.
class FakeHalf : public HalfModel {
public:
    FakeHalf(modelrt::ModelSignature signature, std::function<void()> onPredict)
        : signature_(std::move(signature)), onPredict_(std::move(onPredict)) {}
    const modelrt::ModelSignature& signature() const override { return signature_; }
    modelrt::FeatureValues predict(const modelrt::FeatureValues&) override {
        if (onPredict_) onPredict_();
        modelrt::FeatureValues out;
        for (const auto& feature : signature_.outputs) {
            mx::array value = mx::zeros(mx::Shape(feature.shape.begin(), feature.shape.end()), modelrt::dtypeOf(feature.type));
            // With the imaginary part left at zero, a real part of one gives a phase angle of 0
            // throughout, so the expected output stays finite.
            if (feature.name == "phase_real") value = mx::ones(value.shape(), value.dtype());
            if (feature.name == "amp") value = mx::full(value.shape(), 0.01f, value.dtype());
            out.emplace_back(feature.name, value);
        }
        return out;
    }

private:
    modelrt::ModelSignature signature_;
    std::function<void()> onPredict_;
};

// Channels come second here, while the network keeps them last. The 1001 frames encode to (1001 +
// 1) / 4 + 1 = 251 steps. The output is float32 but the back half takes float16, so a cast is
// needed in between.
modelrt::ModelSignature frontSignature() {
    modelrt::ModelSignature s;
    s.inputs = {{"features", {1, 2, 1001, 481}, modelrt::ElementType::float16}};
    s.outputs = {{"output", {1, 64, 251, 241}, modelrt::ElementType::float32}};
    return s;
}

// The type parameter lets a test keep names and shapes right and change the outputs' element type
// alone.
modelrt::ModelSignature backSignature(modelrt::ElementType type = modelrt::ElementType::float32) {
    modelrt::ModelSignature s;
    s.inputs = {{"features", {1, 64, 251, 241}, modelrt::ElementType::float16}};
    for (const char* name : {"amp", "phase_real", "phase_imag"}) s.outputs.push_back({name, {1, 1, 1001, 481}, type});
    return s;
}

TEST(ReuseHalvesShapes, MatchOnlyTheContract) {
    EXPECT_TRUE(ReuseCNN::shapesMatch(frontSignature(), backSignature()));
    modelrt::ModelSignature noImaginary = backSignature();
    noImaginary.outputs.pop_back();
    modelrt::ModelSignature threeAxes = backSignature();
    // Dropping an axis of length 1 keeps the element count, so this must fail on the shape itself.
    threeAxes.outputs[2].shape = {1, 1001, 481};
    modelrt::ModelSignature wrongFront = frontSignature();
    wrongFront.inputs[0].shape = {1, 2, 1000, 481};
    modelrt::ModelSignature wrongName = frontSignature();
    wrongName.outputs[0].name = "encoded";
    EXPECT_FALSE(ReuseCNN::shapesMatch(frontSignature(), noImaginary));
    EXPECT_FALSE(ReuseCNN::shapesMatch(frontSignature(), threeAxes));
    EXPECT_FALSE(ReuseCNN::shapesMatch(wrongFront, backSignature()));
    EXPECT_FALSE(ReuseCNN::shapesMatch(wrongName, backSignature()));

    // The loader hands out a valid front and a back without phase_imag. load() has to report the
    // mismatch through its result and lastFailure, without throwing.
    ReuseCNN cnn("front", "back", [&](const std::filesystem::path& path, modelrt::ComputeUnits) -> std::shared_ptr<HalfModel> {
        return std::make_shared<FakeHalf>(path == "front" ? frontSignature() : noImaginary, nullptr);
    });
    EXPECT_FALSE(cnn.load());
    EXPECT_EQ(cnn.lastFailure, "unexpected model shapes");
}

// Makes the weight folder once for the whole suite, as the tests here just read it. Models come
// from the loader that a test passes in.
class ReuseRuntimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture_ = new StudioFolderFixture({1, 2, 1.0f}, false); }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    // The last argument is the block count and must equal the 2 in the fixture's settings.
    ReuseEngine engine(HalfModelLoader loader) const {
        return ReuseEngine(fixture_->path() / "studio-a.pack", fixture_->path() / "studio-c.mlmodelc",
                           fixture_->path() / "studio-d.mlmodelc", fixture_->digests.networkDigest, std::move(loader), 2);
    }
    // 120000 samples make two pieces: a full one at 0 and one of 6000 samples at 114000.
    static std::vector<float> window() {
        std::vector<float> x(120000);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.2f * std::sin(0.02f * float(i)) + 0.05f * std::sin(0.8f * float(i));
        return x;
    }
    static StudioFolderFixture* fixture_;
};
StudioFolderFixture* ReuseRuntimeTest::fixture_ = nullptr;

TEST_F(ReuseRuntimeTest, UsesTheHalvesAndRecoversFromFailedPredictions) {
    const std::vector<float> x = window();
    // Expected counts for one request. runtimeWindows is 1 on success although there are two
    // pieces: the short second one is not counted as a window of the halves. After a failed
    // prediction it is 0 even if the reload works, since that window is then computed in process.
    struct Case {
        const char* what;
        int failBackPredictions;  // how many back predictions throw
        bool failReload;
        int runtimeWindows, recoveries;
        bool availableAfter;
        bool prefer = true;
    };
    const Case cases[] = {
        {"success", 0, false, 1, 0, true},
        {"failed back half", 1, false, 0, 1, true},
        {"failed reload", 1, true, 0, 0, false},
        {"loaded but not preferred", 0, false, 0, 0, true, false},
    };
    for (const Case& c : cases) {
        int loads = 0, failures = c.failBackPredictions, predictions = 0;
        ReuseEngine e = engine([&](const std::filesystem::path& path, modelrt::ComputeUnits) -> std::shared_ptr<HalfModel> {
            ++loads;
            // The first two loads are the front and the back at the start, so a third means a
            // reload after a failure.
            if (c.failReload && loads > 2) throw std::runtime_error("cannot map the graph");
            const bool front = path.filename() == "studio-c.mlmodelc";
            // front is captured by copy because it ends with the loader call, while the hook runs
            // later. The counters live in the loop body and outlast the engine.
            return std::make_shared<FakeHalf>(front ? frontSignature() : backSignature(), [&, front] {
                ++predictions;
                if (!front && failures > 0) {
                    --failures;
                    throw std::runtime_error("prediction blew up");
                }
            });
        });
        ASSERT_TRUE(e.cnn()->available) << c.what;
        e.setPreferHalves(c.prefer);
        const std::vector<float> out = e.process(0, 120000, 120000, std::nullopt, readerOf(x), neverCancelled);
        ASSERT_EQ(out.size(), 120000u);
        for (float v : out) ASSERT_TRUE(std::isfinite(v)) << c.what;
        EXPECT_EQ(e.neuralEngineWindows(), c.runtimeWindows) << c.what;
        EXPECT_EQ(e.cnn()->recoveries, c.recoveries) << c.what;
        EXPECT_EQ(e.cnn()->available, c.availableAfter) << c.what;
        EXPECT_EQ(predictions > 0, c.prefer) << c.what;
        if (c.failBackPredictions) {
            // The reason is kept even when the reload succeeded and the halves are available
            // again.
            EXPECT_TRUE(e.cnn()->lastFailure.has_value()) << c.what;
        }
    }
}

TEST_F(ReuseRuntimeTest, AnOutputOfAnotherElementTypeFallsBackInProcess) {
    const std::vector<float> x = window();
    ReuseEngine e = engine([&](const std::filesystem::path& path, modelrt::ComputeUnits) -> std::shared_ptr<HalfModel> {
        const bool front = path.filename() == "studio-c.mlmodelc";
        return std::make_shared<FakeHalf>(front ? frontSignature() : backSignature(modelrt::ElementType::int32), nullptr);
    });
    // The halves match in name and shape but deliver int32. No window may count as theirs, and the
    // request must still return finite samples.
    const std::vector<float> out = e.process(0, 120000, 120000, std::nullopt, readerOf(x), neverCancelled);
    EXPECT_EQ(e.neuralEngineWindows(), 0);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(ReusePrecision, OnlyTheFoldedScanOverflowsAndTheWideNetworkRepairsIt) {
    // D = 2e6: the folded scan's half-precision output (y / 16) overflows.
    const StudioFolderFixture fixture({1, 2, 2e6f}, false);
    // The largest half is 65504, so y / 16 overflows once y passes about 1,048,000. The 24000
    // samples form one piece, hence a single fallback.
    ReuseEngine e(fixture.path() / "studio-a.pack", fixture.path() / "studio-c.mlmodelc",
                  fixture.path() / "studio-d.mlmodelc", fixture.digests.networkDigest, compiledModelLoader(), 2);
    std::vector<float> x(24000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.03f * float(i));
    const std::vector<float> out = e.process(0, 24000, 24000, std::nullopt, readerOf(x), neverCancelled);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(e.precisionFallbacks(), 1);
    EXPECT_FALSE(e.cnn()->available);

    const StudioFolderFixture normal({1, 2, 1.0f}, false);
    ReuseEngine plain(normal.path() / "studio-a.pack", normal.path() / "studio-c.mlmodelc",
                      normal.path() / "studio-d.mlmodelc", normal.digests.networkDigest, compiledModelLoader(), 2);
    // Same input with ordinary weights: no fallback, so the one above comes from the weights and
    // not from the signal.
    plain.process(0, 24000, 24000, std::nullopt, readerOf(x), neverCancelled);
    EXPECT_EQ(plain.precisionFallbacks(), 0);
}

TEST(ReuseHalvesRuntime, ExportedHalvesEqualTheInProcessNetwork) {
    const StudioFolderFixture fixture({1, 2, 1.0f}, true);
    ReuseCNN cnn(fixture.path() / "studio-c.mlmodelc", fixture.path() / "studio-d.mlmodelc");
    ASSERT_TRUE(cnn.load()) << cnn.lastFailure.value_or("");
    // Set by hand because this test calls predict directly, without an engine around it.
    cnn.available = true;
    const SEMamba network = loadSEMamba(studiopacks::networkWeights({1, 2, 1.0f}), ReuseMode::foldShared, 2);
    const std::vector<float> spectrum = bc::testing::randomFloats(2 * 1001 * 481, 9);
    const mx::array front = mx::astype(bc::testing::toArray(spectrum, {1, 2, 1001, 481}), mx::float16);
    const auto predicted = cnn.predict(true, front);
    ASSERT_TRUE(predicted);
    const mx::array runtime = *ReuseCNN::frontOutput(*predicted);
    // frontHalf keeps the exported layout with channels second; the transpose moves them last to
    // match frontOutput.
    const mx::array inProcess = mx::transpose(frontHalf(network, front)[0], {0, 2, 3, 1});
    const float worst = bc::testing::readBack(mx::max(mx::abs(mx::subtract(runtime, inProcess))))[0];
    EXPECT_LT(worst, 1e-6f);

    // Back to channels second and to float16, as the back half expects. Both sides decode this
    // same array, so a difference in the front half cannot show up here.
    const mx::array back = mx::astype(mx::transpose(runtime, {0, 3, 1, 2}), mx::float16);
    const auto decoded = cnn.predict(false, back);
    ASSERT_TRUE(decoded);
    const auto [magnitude, phase] = *ReuseCNN::backOutput(*decoded);
    const auto parts = backHalf(network, back);
    // From {1, 1, 1001, 481} to {1, 481, 1001}, bins before frames, as backOutput returns it.
    const mx::array expectedMagnitude = mx::transpose(mx::squeeze(parts[0], 1), {0, 2, 1});
    EXPECT_LT(bc::testing::readBack(mx::max(mx::abs(mx::subtract(magnitude, expectedMagnitude))))[0], 1e-6f);
    EXPECT_EQ(cnn.recoveries, 0);

    // Damaged folders: not available, never a crash.
    std::string graph = fs::readFile(fixture.path() / "studio-d.mlmodelc" / "model.mlxfn", 1 << 28);
    // Flips one bit and keeps the file's length, so the size cannot give the damage away. load()
    // must return false with a "load failed: " reason.
    graph[graph.size() / 3] ^= 0x40;
    fs::writeAtomically(fixture.path() / "studio-d.mlmodelc" / "model.mlxfn", graph);
    ReuseCNN flipped(fixture.path() / "studio-c.mlmodelc", fixture.path() / "studio-d.mlmodelc");
    EXPECT_FALSE(flipped.load());
    EXPECT_TRUE(flipped.lastFailure.value_or("").starts_with("load failed: ")) << flipped.lastFailure.value_or("");
    std::filesystem::remove(fixture.path() / "studio-c.mlmodelc" / "signature.json");
    ReuseCNN unsigned_(fixture.path() / "studio-c.mlmodelc", fixture.path() / "studio-d.mlmodelc");
    EXPECT_FALSE(unsigned_.load());
}

}  // namespace
}  // namespace bc::reuse
