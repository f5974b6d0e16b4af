// Time of the fast engine's single-threaded stages with the real pack of
// this build, per second of one channel's audio: the encoder's embedding
// pass and the mask and deep-filter pass (both in 128-frame blocks), the
// five recurrent layers for two channels together, and the filter
// decoder's output maps. Pool and BLAS have one thread each; every figure
// is the best of five passes, since a shared machine only ever adds time.
//
// Prints `name: value` lines (milliseconds per second of audio and channel).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include <mlx/transforms.h>

#include "engines/DeepFilter/HostNetwork.h"
#include "engines/DeepFilter/HotKernels.h"
#include "engines/DeepFilter/Networks.h"
#include "engines/DeepFilter/RecurrentStage.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/ModelVault/ModelVault.h"
#include "platform/concurrency/ComputePool.h"

#if __has_include("FastPackDigest.h")
#include "FastPackDigest.h"
#define BRINDLECOVE_HAS_FAST_PACK 1
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrames = 3000;  // 30 s of one channel
constexpr int kBlock = 128;
constexpr double kSeconds = kFrames / 100.0;

std::vector<float> noise(std::size_t n, unsigned seed, float scale) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> out(n);
    for (float& v : out) v = normal(generator);
    return out;
}

// Best of five, in milliseconds per second of one channel's audio.
double best(double channelSeconds, const std::function<void()>& body) {
    double least = 1e300;
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = Clock::now();
        body();
        least = std::min(least, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return 1000.0 * least / channelSeconds;
}

}  // namespace

int main() {
#ifndef BRINDLECOVE_HAS_FAST_PACK
    std::printf("skipped: this build has no fast pack\n");
    return 0;
#else
    ::setenv("BRINDLECOVE_COMPUTE_THREADS", "1", 1);
    ::setenv("BRINDLECOVE_BLAS_THREADS", "1", 1);
    namespace dfn = bc::dfn;
    bc::mlxrt::initialise();
    const auto pack = bc::ModelVault::loadArrays(
        std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack", kFastPackDigest);
    dfn::WeightReader reader(pack);
    const dfn::Encoder encoder = dfn::Encoder::make(reader);
    const dfn::ERBDecoder erbDecoder = dfn::ERBDecoder::make(reader);
    const dfn::DFDecoder dfDecoder = dfn::DFDecoder::make(reader);
    const mlx::core::array erbInverse = reader.array("mask.erb_inv_fb", {32, 481});
    {
        std::lock_guard lock(bc::mlxrt::mlxLock());
        mlx::core::eval(reader.prepared());
        mlx::core::eval(erbInverse);
    }
    const dfn::HostNetwork host(encoder, erbDecoder, dfDecoder, erbInverse);

    const int F = kFrames;
    const std::vector<float> erb = noise(F * 32, 1, 1.0f), spectrum = noise(F * 192, 2, 1.0f);
    const std::vector<float> real = noise(F * 481, 3, 0.1f), imag = noise(F * 481, 4, 0.1f);
    const std::vector<float> maskEmbedding = noise(F * 512, 5, 0.5f), filterOutput = noise(F * 960, 6, 0.5f);
    const dfn::HostChannel channel{F, erb.data(), spectrum.data(), real.data(), imag.data(), maskEmbedding.data(),
                                   filterOutput.data()};
    std::vector<float> embedding(static_cast<std::size_t>(F) * 512), filtered(static_cast<std::size_t>(F) * 481 * 2);

    const double embed = best(kSeconds, [&] {
        for (int b = 0; b < F; b += kBlock)
            host.embedding(channel, b, std::min(b + kBlock, F), embedding.data() + static_cast<std::size_t>(b) * 512);
    });
    const double filter = best(kSeconds, [&] {
        for (int b = 0; b < F; b += kBlock)
            host.spectrum(channel, b, std::min(b + kBlock, F), filtered.data() + static_cast<std::size_t>(b) * 962);
    });
    const std::vector<dfn::HostRows> embeddings = {noise(F * 512, 7, 0.5f), noise(F * 512, 8, 0.5f)};
    const double recurrent = best(2 * kSeconds, [&] {
        (void)dfn::recurrentStage(encoder.gru, erbDecoder.gru, dfDecoder.gru, embeddings, F, bc::neverCancelled);
    });
    const double layer = best(2 * kSeconds, [&] { (void)encoder.gru.layers.front()->run(embeddings, F, bc::neverCancelled); });

    std::printf("compute_threads: %zu\n", bc::ComputePool::shared().threads());
    std::printf("%s", bc::dfn::kernelFormLines().c_str());
    std::printf("embedding_ms_per_s: %.2f\n", embed);
    std::printf("mask_and_filter_ms_per_s: %.2f\n", filter);
    std::printf("recurrent_five_layers_two_channels_ms_per_s: %.2f\n", recurrent);
    std::printf("one_recurrent_layer_two_channels_ms_per_s: %.2f\n", layer);
    return 0;
#endif
}
