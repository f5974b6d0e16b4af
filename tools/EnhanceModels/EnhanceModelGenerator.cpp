/*
 * Builds an encoder and a decoder with random weights as MLX functions, saves them as model
 * packages and describes the result as a release. encoderFunction and decoderFunction draw weights
 * from a seeded generator and return closures; writeEnhanceRelease exports these, and releaseOf
 * then sizes and hashes the files on disk, so it has to come after the writing. Apart from that
 * path, fullSizeMatrixProducts lists the matrix products of the full-size models for multiplyAdds
 * to total. That list is kept by hand, so it and transformer have to change together.
 */
#include "tools/EnhanceModels/EnhanceModelGenerator.h"

#include <cmath>
#include <mutex>
#include <random>

#include <mlx/ops.h>
#include <mlx/random.h>

#include <nlohmann/json.hpp>

#include "engines/CompiledModels/CompiledModelWriter.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "platform/crypto/Sha256.h"

namespace bc::tools {
namespace {

namespace mx = mlx::core;
using modelrt::ElementType;

constexpr const char* kEncoderPackage = "enhance_encoder.mlxpackage";
constexpr const char* kDecoderPackage = "enhance_decoder.mlxpackage";
constexpr int kWidth = 1024;
constexpr int kHeads = 8;
constexpr int kFeedForward = 4 * kWidth;
constexpr int kEncoderLayers = 19;
constexpr int kDecoderLayers = 4;
constexpr int kEncoderTokens = 300;
constexpr int kDecoderTokens = 68;
constexpr int kFeatures = 160;
constexpr int kTokenSamples = 960;

// Weights drawn on the host, so that a seed gives the same models anywhere.
mx::array weights(std::mt19937& random, int rows, int columns, float scale) {
    // Dividing by sqrt(rows) keeps a product's spread near `scale` times its input's, whatever the
    // width: 1024 rows at scale 1 give a deviation of 1/32.
    std::normal_distribution<float> normal(0.0f, scale / std::sqrt(static_cast<float>(rows)));
    std::vector<float> values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
    for (float& value : values) value = normal(random);
    return mx::array(values.begin(), {rows, columns}, mx::float32);
}

// Brings each row to mean 0 and variance near 1, with no learned scale or shift. The 1e-5 keeps a
// constant row finite: it comes out as zeros.
mx::array layerNorm(const mx::array& x) {
    const mx::array mean = mx::mean(x, -1, true);
    const mx::array centred = mx::subtract(x, mean);
    const mx::array variance = mx::mean(mx::square(centred), -1, true);
    return mx::multiply(centred, mx::rsqrt(mx::add(variance, mx::array(1e-5f))));
}

struct Layer {
    mx::array q, k, v, o, up, down;
};

// Braces evaluate their entries left to right, so the draws from `random` have a fixed order;
// reordering them changes the weights a seed gives. `o` and `down`, whose products are added to
// the residual, are drawn at half scale.
Layer makeLayer(std::mt19937& random) {
    return Layer{weights(random, kWidth, kWidth, 1.0f),     weights(random, kWidth, kWidth, 1.0f),
                 weights(random, kWidth, kWidth, 1.0f),     weights(random, kWidth, kWidth, 0.5f),
                 weights(random, kWidth, kFeedForward, 1.0f), weights(random, kFeedForward, kWidth, 0.5f)};
}

// One pre-norm transformer layer over [tokens, 1024], 8 heads. Its matrix
// products are addLayerProducts' list.
mx::array transformer(const mx::array& x, const Layer& layer) {
    const int tokens = x.shape(0);
    constexpr int heads = kHeads;
    constexpr int headWidth = kWidth / heads;
    const mx::array h = layerNorm(x);
    // Takes [tokens, 1024] to [8, tokens, 128], so that matmul handles the heads as a batch.
    const auto split = [&](const mx::array& projection) {
        return mx::transpose(mx::reshape(mx::matmul(h, projection), {tokens, heads, headWidth}), {1, 0, 2});
    };
    const mx::array q = split(layer.q), k = split(layer.k), v = split(layer.v);
    // [8, tokens, tokens], each row summing to 1. The factor 1/sqrt(128) keeps the products small
    // enough that the softmax does not saturate.
    const mx::array scores =
        mx::softmax(mx::multiply(mx::matmul(q, mx::transpose(k, {0, 2, 1})), mx::array(1.0f / std::sqrt(float(headWidth)))),
                    -1);
    // The transpose puts the heads back beside their token; reshaping without it would mix
    // different tokens in one row.
    const mx::array attended = mx::reshape(mx::transpose(mx::matmul(scores, v), {1, 0, 2}), {tokens, kWidth});
    const mx::array y = mx::add(x, mx::matmul(attended, layer.o));
    const mx::array up = mx::matmul(layerNorm(y), layer.up);
    return mx::add(y, mx::matmul(mx::multiply(up, mx::sigmoid(up)), layer.down));
}

// The returned closure holds its weights by value, so it outlives this call. The tiny size keeps
// the full model's input and output shapes but replaces the transformer layers with two products
// through 32 channels.
modelrt::ModelFunction encoderFunction(EnhanceModelSize size, std::uint32_t seed) {
    std::mt19937 random(seed);
    if (size == EnhanceModelSize::tiny) {
        const mx::array w1 = weights(random, 160, 32, 1.0f);
        const mx::array w2 = weights(random, 32, kWidth, 1.0f);
        return [=](const std::vector<mx::array>& in) {
            const mx::array x = mx::reshape(mx::astype(in[0], mx::float32), {300, 160});
            return std::vector<mx::array>{mx::reshape(mx::matmul(mx::tanh(mx::matmul(x, w1)), w2), {1, 300, kWidth})};
        };
    }
    const mx::array input = weights(random, kFeatures, kWidth, 1.0f);
    std::vector<Layer> layers;
    for (int i = 0; i < kEncoderLayers; ++i) layers.push_back(makeLayer(random));
    return [=](const std::vector<mx::array>& in) {
        mx::array x = mx::matmul(mx::reshape(mx::astype(in[0], mx::float32), {300, 160}), input);
        for (const Layer& layer : layers) x = transformer(x, layer);
        return std::vector<mx::array>{mx::reshape(layerNorm(x), {1, 300, kWidth})};
    };
}

modelrt::ModelFunction decoderFunction(EnhanceModelSize size, std::uint32_t seed) {
    // One past the encoder's seed, so the decoder does not repeat the encoder's draws.
    std::mt19937 random(seed + 1);
    const auto head = [](const mx::array& tokenMajor, const mx::array& projection) {
        // [68, 960] samples, token by token, cut to the release's 65,254.
        const mx::array samples = mx::reshape(mx::tanh(mx::matmul(tokenMajor, projection)), {1, 68 * 960});
        // 68 * 960 is 65280, so the last 26 samples are dropped.
        return mx::slice(samples, {0, 0}, {1, 65254});
    };
    if (size == EnhanceModelSize::tiny) {
        const mx::array w1 = weights(random, kWidth, 16, 1.0f);
        const mx::array w2 = weights(random, 16, 960, 1.0f);
        return [=](const std::vector<mx::array>& in) {
            const mx::array tokens = mx::transpose(mx::reshape(mx::astype(in[0], mx::float32), {kWidth, 68}), {1, 0});
            return std::vector<mx::array>{head(mx::tanh(mx::matmul(tokens, w1)), w2)};
        };
    }
    std::vector<Layer> layers;
    for (int i = 0; i < kDecoderLayers; ++i) layers.push_back(makeLayer(random));
    const mx::array projection = weights(random, kWidth, kTokenSamples, 0.5f);
    return [=](const std::vector<mx::array>& in) {
        // The input has channels before tokens. Reshaping straight to [68, 1024] would scramble
        // the tokens, hence the transpose.
        mx::array x = mx::transpose(mx::reshape(mx::astype(in[0], mx::float32), {kWidth, 68}), {1, 0});
        for (const Layer& layer : layers) x = transformer(x, layer);
        return std::vector<mx::array>{head(layerNorm(x), projection)};
    };
}

EnhanceModel::File fileOf(const std::filesystem::path& staging, const std::string& path) {
    return EnhanceModel::File{path, static_cast<std::int64_t>(std::filesystem::file_size(staging / path)),
                              crypto::sha256FileHex(staging / path)};
}

// Entries are rows, inner size, columns and count. For 300 tokens one layer comes to 3,959,193,600
// multiply-adds: 1,258,291,200 for q, k, v and o, 2,516,582,400 for up and down, and 184,320,000
// for the scores and attended values.
void addLayerProducts(std::vector<MatrixProduct>& products, std::int64_t tokens) {
    constexpr std::int64_t headWidth = kWidth / kHeads;
    products.push_back({tokens, kWidth, kWidth, 3});             // q, k, v
    products.push_back({tokens, headWidth, tokens, kHeads});     // scores
    products.push_back({tokens, tokens, headWidth, kHeads});     // attended values
    products.push_back({tokens, kWidth, kWidth, 1});             // o
    products.push_back({tokens, kWidth, kFeedForward, 1});       // up
    products.push_back({tokens, kFeedForward, kWidth, 1});       // down
}

}  // namespace

// Gives 1 + 19 * 6 = 115 entries for the encoder and 4 * 6 + 1 = 25 for the decoder.
std::vector<MatrixProduct> fullSizeMatrixProducts(EnhancePart part) {
    std::vector<MatrixProduct> products;
    if (part == EnhancePart::encoder) {
        products.push_back({kEncoderTokens, kFeatures, kWidth, 1});
        for (int i = 0; i < kEncoderLayers; ++i) addLayerProducts(products, kEncoderTokens);
    } else {
        for (int i = 0; i < kDecoderLayers; ++i) addLayerProducts(products, kDecoderTokens);
        products.push_back({kDecoderTokens, kWidth, kTokenSamples, 1});
    }
    return products;
}

// The total needs 64 bits: the full-size encoder alone comes to 75,273,830,400.
std::int64_t multiplyAdds(const std::vector<MatrixProduct>& products) {
    std::int64_t total = 0;
    for (const MatrixProduct& product : products) total += product.rows * product.inner * product.columns * product.count;
    return total;
}

GeneratedRelease releaseOf(const std::filesystem::path& staging) {
    GeneratedRelease generated;
    generated.release.packages = {{kEncoderPackage, "encoder.mlmodelc"}, {kDecoderPackage, "decoder.mlmodelc"}};
    nlohmann::json files = nlohmann::json::array();
    for (const char* package : {kEncoderPackage, kDecoderPackage})
        for (const char* name : {"model.mlxfn", "signature.json"}) {
            // The release's file list and the JSON table are filled from the same record, so their
            // sizes and hashes agree.
            const EnhanceModel::File file = fileOf(staging, std::string(package) + "/" + name);
            generated.release.files.push_back(file);
            files.push_back({{"path", file.path}, {"bytes", file.bytes}, {"sha256", file.sha256}});
        }
    generated.table =
        nlohmann::json{{"encoder", kEncoderPackage}, {"decoder", kDecoderPackage}, {"files", files}}.dump(2) + "\n";
    return generated;
}

GeneratedRelease writeEnhanceRelease(const std::filesystem::path& staging, EnhanceModelSize size, std::uint32_t seed) {
    std::filesystem::create_directories(staging);
    // The declared shape must hold as many values as the function reshapes, here 300 * 160. Inputs
    // are float16 and the functions cast them to float32 first.
    modelrt::writeCompiledModel(staging / kEncoderPackage, encoderFunction(size, seed),
                                {{"features", {1, 300, 160}, ElementType::float16}}, {"values"});
    modelrt::writeCompiledModel(staging / kDecoderPackage, decoderFunction(size, seed),
                                {{"values", {1, kWidth, 68}, ElementType::float16}}, {"samples"});
    return releaseOf(staging);
}

}  // namespace bc::tools
