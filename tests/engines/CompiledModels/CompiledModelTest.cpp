/*
 * Exports a tiny model to a folder, loads it back and checks its predictions, its input checks and
 * its behaviour on damaged files. SetUp writes a fresh export for each test, and the tests then
 * edit signature.json or the graph file in place before calling load. The signature holds the
 * graph file's SHA-256, so a test that means to reach the graph importer has to update that digest
 * too. Expected values are worked out on the host from the same weights that went into the export.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <mlx/ops.h>

#include "engines/CompiledModels/CompiledModel.h"
#include "engines/CompiledModels/CompiledModelWriter.h"
#include "engines/ExceptionCatcher/ExceptionCatcher.h"
#include "engines/ExceptionCatcher/ModelRuntimeException.h"
#include "engines/HostRuntime/ArrayTesting.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::modelrt {
namespace {

namespace mx = mlx::core;

// y = x·W + b (float32 math on a float16 input) and the row sums of y.
const std::vector<float> kWeights = testing::randomFloats(4 * 3, 7);

// The input is 2x4 in half precision and is cast first, so the arithmetic runs in float32. The
// product with the 4x3 weights is 2x3, the 0.5 is added to every element, and summing over axis 1
// leaves one value per row.
std::vector<mx::array> tinyModel(const std::vector<mx::array>& inputs) {
    const mx::array w(kWeights.begin(), {4, 3}, mx::float32);
    const mx::array y = mx::add(mx::matmul(mx::astype(inputs[0], mx::float32), w), mx::array(0.5f));
    return {y, mx::sum(y, 1)};
}

class CompiledModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_.path() / "tiny.mlmodelc";
        writeCompiledModel(folder_, tinyModel, {{"features", {2, 4}, ElementType::float16}}, {"output", "sums"});
    }
    std::string signature() const { return fs::readFile(folder_ / "signature.json", 1 << 20); }
    // Replaces the first match only. A missing match fails the test, but the ASSERT returns from
    // this helper alone, so the caller carries on with the file unchanged.
    void rewriteSignature(const std::string& from, const std::string& to) const {
        std::string text = signature();
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        fs::writeAtomically(folder_ / "signature.json", text);
    }
    fs::TemporaryFolder root_ = fs::TemporaryFolder::create("VeskModel-");
    std::filesystem::path folder_;
};

TEST_F(CompiledModelTest, PredictsWhatTheHostComputes) {
    const auto model = CompiledModel::load(folder_, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(model->computeUnits(), ComputeUnits::cpuAndNeuralEngine);
    ASSERT_EQ(model->signature().outputs.size(), 2u);
    EXPECT_EQ(model->signature().outputs[0], (FeatureDescription{"output", {2, 3}, ElementType::float32}));
    EXPECT_EQ(model->signature().outputs[1], (FeatureDescription{"sums", {2}, ElementType::float32}));

    // These values are exact in float16, so the cast loses nothing and the expected result can be
    // computed from x itself.
    const std::vector<float> x = {0.5f, -1, 2, 0.25f, 1, 1, -0.5f, 3};
    const FeatureValues out =
        model->predict({{"features", mx::astype(mx::array(x.begin(), {2, 4}, mx::float32), mx::float16)}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, "output");
    const std::vector<float> y = testing::readBack(out[0].second), sums = testing::readBack(out[1].second);
    for (int r = 0; r < 2; ++r) {
        double rowSum = 0;
        for (int c = 0; c < 3; ++c) {
            double expected = 0.5;
            // Plain matrix product in double. For row 1 and column 2 it adds x[4 + k] *
            // kWeights[3k + 2] for k from 0 to 3 to the bias of 0.5.
            for (int k = 0; k < 4; ++k) expected += double(x[r * 4 + k]) * kWeights[k * 3 + c];
            EXPECT_NEAR(y[r * 3 + c], expected, 1e-5);
            rowSum += expected;
        }
        EXPECT_NEAR(sums[r], rowSum, 1e-5);
    }
}

// Each call departs from the signature in one way: no input, a wrong name, a wrong shape, a wrong
// type, and an extra input beside the right one. The last call shows that the unchanged input
// passes.
TEST_F(CompiledModelTest, RejectsInputsUnlikeTheSignature) {
    const auto model = CompiledModel::load(folder_);
    const mx::array good = mx::zeros({2, 4}, mx::float16);
    EXPECT_THROW(model->predict({}), CompiledModelError);
    EXPECT_THROW(model->predict({{"other", good}}), CompiledModelError);
    EXPECT_THROW(model->predict({{"features", mx::zeros({2, 5}, mx::float16)}}), CompiledModelError);
    EXPECT_THROW(model->predict({{"features", mx::zeros({2, 4}, mx::float32)}}), CompiledModelError);
    EXPECT_THROW(model->predict({{"features", good}, {"features2", good}}), CompiledModelError);
    EXPECT_NO_THROW(model->predict({{"features", good}}));
}

TEST_F(CompiledModelTest, DamagedFoldersFailToLoadWithoutReachingTheImporter) {
    // A flipped graph byte would abort the library's importer: the digest stops it first.
    std::string graph = fs::readFile(folder_ / "model.mlxfn", 1 << 24);
    // Flips a single bit in the middle of the file, leaving its length as it was, so a size check
    // alone would not notice.
    graph[graph.size() / 2] ^= 0x10;
    fs::writeAtomically(folder_ / "model.mlxfn", graph);
    EXPECT_THROW(CompiledModel::load(folder_), CompiledModelError);

    EXPECT_THROW(CompiledModel::load(root_.path() / "absent.mlmodelc"), CompiledModelError);
    std::filesystem::remove(folder_ / "signature.json");
    EXPECT_THROW(CompiledModel::load(folder_), CompiledModelError);
    // The text breaks off before the closing brace, so it is not valid JSON.
    fs::writeAtomically(folder_ / "signature.json", "{\"format\": 1");
    EXPECT_THROW(CompiledModel::load(folder_), CompiledModelError);
}

TEST_F(CompiledModelTest, AGraphUnlikeItsSignatureFailsToLoad) {
    const struct {
        const char* from;
        const char* to;
    } edits[] = {
        {"\"type\": \"float16\"", "\"type\": \"float32\""},  // the input's type differs from the export
        {"\"name\": \"sums\"", "\"name\": \"sums\"}, {\"name\": \"more\", \"shape\": [1], \"type\": \"float32\""},
    };
    const std::string original = signature();
    for (const auto& edit : edits) {
        // Starts again from the exported text, so that the edits do not pile up.
        fs::writeAtomically(folder_ / "signature.json", original);
        rewriteSignature(edit.from, edit.to);
        // Either exception type is accepted, because a mismatch may be noticed by the loader's own
        // checks or by the model runtime.
        bool failed = false;
        try {
            CompiledModel::load(folder_);
        } catch (const CompiledModelError&) {
            failed = true;
        } catch (const ModelRuntimeException&) {
            failed = true;
        }
        EXPECT_TRUE(failed) << edit.to;
    }
    // An output shape the graph does not produce.
    fs::writeAtomically(folder_ / "signature.json", original);
    std::string text = original;
    const auto at = text.find("[\n        2,\n        3\n      ]");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 27, "[2, 4]");
    fs::writeAtomically(folder_ / "signature.json", text);
    EXPECT_THROW(CompiledModel::load(folder_), CompiledModelError);
}

TEST_F(CompiledModelTest, AnImportFailureIsARuntimeException) {
    // A file that is not an exported function, its digest in the signature.
    const std::string junk = "not an exported function";
    fs::writeAtomically(folder_ / "model.mlxfn", junk);
    // Swaps the recorded digest for that of the junk. Without this the digest check would refuse
    // the file and the importer would never see it.
    rewriteSignature(parseModelSignature(signature()).graphSha256, crypto::sha256Hex(junk));
    std::string message;
    // The catcher returns false when the call threw and puts the description in message; the
    // prefix tells a runtime failure from a CompiledModelError.
    EXPECT_FALSE(performCatchingException([&] { CompiledModel::load(folder_); }, &message));
    EXPECT_TRUE(message.starts_with("ModelRuntimeError: ")) << message;
}

TEST_F(CompiledModelTest, PredictsFromTwoThreadsAtOnce) {
    const auto model = CompiledModel::load(folder_);
    std::vector<std::vector<float>> results(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const auto out = model->predict({{"features", mx::full({2, 4}, float(t + 1), mx::float16)}});
                results[t] = testing::readBack(out[1].second);
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 2; ++t) {
        // With every input equal to t + 1, a row sum is three biases, 3 * 0.5 = 1.5, plus t + 1
        // times the sum of all weights. The two rows are equal, so checking the first is enough.
        double expected = 1.5;
        for (float w : kWeights) expected += double(t + 1) * w;
        EXPECT_NEAR(results[t][0], expected, 1e-4);
    }
}

}  // namespace
}  // namespace bc::modelrt
