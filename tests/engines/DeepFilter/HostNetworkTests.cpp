/*
 * Checks the host implementation of the DeepFilter layers against the MLX layer graphs, with
 * random weights and noise as input. The first test runs blocks of a channel through the host
 * convolutions and compares the embedding and the filtered spectrum with the graph's results, the
 * deep filter being recomputed here in plain loops. The second runs the three recurrent stacks
 * together and compares them with the same stacks run in sequence, then checks that an exception
 * from the cancellation check ends the run. Both build their layers through one fixture, whose
 * members depend on their order of declaration.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/DeepFilter/HostNetwork.h"
#include "engines/DeepFilter/RecurrentStage.h"
#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/HostRuntime/PooledProducts.h"
#include "engines/DeepFilter/Signals.h"
#include "engines/DeepFilter/SyntheticPack.h"
#include "platform/concurrency/ComputePool.h"

namespace bc {
namespace {

namespace mx = mlx::core;

using testing::gaussianNoise;
using testing::maxDifference;

// The layers of a random pack, evaluated, and the host copy of them.
struct Network {
    dfn::WeightMap pack = testing::randomPack(5);
    dfn::WeightReader reader{pack};
    dfn::Encoder encoder = dfn::Encoder::make(reader);
    dfn::ERBDecoder erbDecoder = dfn::ERBDecoder::make(reader);
    dfn::DFDecoder dfDecoder = dfn::DFDecoder::make(reader);
    mx::array erbInverse = reader.array("mask.erb_inv_fb", {32, 481});
    // The comma operator runs evaluateAll() before the host copy is built. MLX arrays are lazy, so
    // the weights must be computed first. This member stays last because its initialiser uses the
    // layers and erbInverse declared above it.
    dfn::HostNetwork host = (evaluateAll(), dfn::HostNetwork(encoder, erbDecoder, dfDecoder, erbInverse));

    // The lock covers only the two evaluations and is released on return, before the HostNetwork
    // constructor runs.
    void evaluateAll() {
        std::lock_guard lock(mlxrt::mlxLock());
        mx::eval(reader.prepared());
        mx::eval(erbInverse);
    }
};

// Takes frames begin up to but excluding end, with a leading batch dimension of 1. For widths 96
// and 2, begin 37 starts at value 37 * 192 = 7104.
mx::array framesOf(const std::vector<float>& all, int width1, int width2, int begin, int end) {
    return mx::array(all.data() + static_cast<std::size_t>(begin) * width1 * width2, {1, end - begin, width1, width2},
                     mx::float32);
}
mx::array rowsOf(const std::vector<float>& all, int width, int begin, int end) {
    return mx::array(all.data() + static_cast<std::size_t>(begin) * width, {end - begin, width}, mx::float32);
}

TEST(DeepFilterHostNetwork, BlocksEqualTheLayerGraphsWhereverTheyStart) {
    mlxrt::initialise();
    Network net;
    const int F = 300;
    const std::vector<float> erb = gaussianNoise(F * 32, 1, 1.0f), spectrum = gaussianNoise(F * 192, 2, 1.0f);
    const std::vector<float> real = gaussianNoise(F * 481, 3, 0.1f), imag = gaussianNoise(F * 481, 4, 0.1f);
    // Independent noise stands in for what the recurrent stacks would supply, so this test
    // exercises the convolutions alone. The 960 values per frame match 96 bins * 5 taps * 2 parts.
    const std::vector<float> maskEmbedding = gaussianNoise(F * 512, 5, 0.5f), filterOutput = gaussianNoise(F * 960, 6, 0.5f);
    const dfn::HostChannel channel{F, erb.data(), spectrum.data(), real.data(), imag.data(), maskEmbedding.data(),
                                   filterOutput.data()};
    // (start, end): the channel's first frames (causal padding), blocks after
    // full context, a single frame and the channel's last frames.
    const std::vector<std::pair<int, int>> blocks = {{0, 128}, {0, 3}, {128, 256}, {37, 38}, {256, 300}};
    for (const auto& [start, end] : blocks) {
        SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end));
        // The graph gets up to eight earlier frames so that its first compared frame has real
        // history instead of padding. Block 37..38 gives m = 1, context = 29 and skip = 8; block
        // 0..3 gives context = 0 and skip = 0.
        const int m = end - start, context = std::max(start - 8, 0), skip = start - context;
        const dfn::EncoderOutput graph = net.encoder.forward(framesOf(erb, 32, 1, context, end),
                                                             framesOf(spectrum, 96, 2, context, end));
        std::vector<float> embedding(static_cast<std::size_t>(m) * 512);
        net.host.embedding(channel, start, end, embedding.data());
        // The first skip rows belong to the context frames and are dropped, leaving the m rows the
        // host wrote.
        EXPECT_LE(maxDifference(embedding, mlxrt::hostFloats(mx::slice(graph.embedding, {skip, 0}, {skip + m, 512}))),
                  1e-4f);

        // The graph's mask and filter taps, then the deep filter written out plainly.
        const auto own = [&](const mx::array& e) { return mx::slice(e, {0, skip, 0, 0}, {1, skip + m, e.shape(2), 64}); };
        const mx::array mask = net.erbDecoder.forward(own(graph.e0), own(graph.e1), own(graph.e2), own(graph.e3),
                                                      rowsOf(maskEmbedding, 512, start, end));
        const std::vector<float> gains = mlxrt::hostFloats(mlxrt::pooledMatmul(mask, net.erbInverse));
        // Here c0 goes in with its context frames while the filter rows cover only the block; the
        // indexing below relies on the taps starting at the block's first frame.
        const std::vector<float> taps = mlxrt::hostFloats(net.dfDecoder.forward(graph.c0, rowsOf(filterOutput, 960, start, end)));
        std::vector<float> expected(static_cast<std::size_t>(m) * 481 * 2);
        for (int j = 0; j < m; ++j) {
            const int t = start + j;
            for (int k = 0; k < 481; ++k) {
                double re = 0, im = 0;
                // Bins from 96 up are scaled by a real gain; the lower 96 are filtered across time
                // with complex taps.
                if (k >= 96) {
                    re = real[t * 481 + k] * gains[j * 481 + k];
                    im = imag[t * 481 + k] * gains[j * 481 + k];
                } else {
                    for (int i = 0; i < 5; ++i) {
                        // The five taps span frames t - 2 to t + 2, and those outside the channel
                        // add nothing. Neighbours come from the whole channel, not the block: in
                        // block 0..3, frame 2 also reads frames 3 and 4.
                        const int s = t + i - 2;
                        if (s < 0 || s >= F) continue;
                        const double wr = taps[((j * 96 + k) * 5 + i) * 2], wi = taps[((j * 96 + k) * 5 + i) * 2 + 1];
                        // Complex product of bin and tap, without conjugation, summed in double.
                        re += real[s * 481 + k] * wr - imag[s * 481 + k] * wi;
                        im += real[s * 481 + k] * wi + imag[s * 481 + k] * wr;
                    }
                }
                expected[(j * 481 + k) * 2] = static_cast<float>(re);
                expected[(j * 481 + k) * 2 + 1] = static_cast<float>(im);
            }
        }
        std::vector<float> filtered(expected.size());
        net.host.spectrum(channel, start, end, filtered.data());
        EXPECT_LE(maxDifference(filtered, expected), 1e-4f);
    }
}

TEST(DeepFilterHostNetwork, RecurrentWavefrontEqualsTheStacksOneAfterAnother) {
    mlxrt::initialise();
    Network net;
    // Lengths around the hand-over size, and channels advancing together.
    for (const auto& [frames, channels] : std::vector<std::pair<int, int>>{{1, 1}, {256, 2}, {700, 2}, {300, 3}}) {
        SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(channels) + " channels");
        std::vector<dfn::HostRows> embeddings;
        // The varying second argument gives each channel different noise, so mixed-up channels
        // would show.
        for (int c = 0; c < channels; ++c) embeddings.push_back(gaussianNoise(static_cast<std::size_t>(frames) * 512, 10 + c, 0.5f));
        const dfn::RecurrentOutputs wave =
            dfn::recurrentStage(net.encoder.gru, net.erbDecoder.gru, net.dfDecoder.gru, embeddings, frames, neverCancelled);
        const std::vector<dfn::HostRows> encoded = net.encoder.gru.forward(embeddings, frames, neverCancelled);
        // Both decoder stacks read the encoder stack's output, not each other's.
        const std::vector<dfn::HostRows> masks = net.erbDecoder.gru.forward(encoded, frames, neverCancelled);
        const std::vector<dfn::HostRows> hidden = net.dfDecoder.gru.forward(encoded, frames, neverCancelled);
        // Asserted rather than expected, so the loop does not index a result with too few
        // channels.
        ASSERT_EQ(wave.encoded.size(), static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            EXPECT_LE(maxDifference(wave.encoded[c], encoded[c]), 1e-5f);
            EXPECT_LE(maxDifference(wave.masks[c], masks[c]), 1e-5f);
            EXPECT_LE(maxDifference(wave.filterHidden[c], hidden[c]), 1e-5f);
        }
    }
    // A check that throws in one layer stops every layer (none waits forever
    // for a layer that stopped), and no check runs after it.
    for (int stopAt : {0, 3, 9}) {
        SCOPED_TRACE(stopAt);
        const std::vector<dfn::HostRows> embeddings(2, gaussianNoise(2100 * 512, 20, 0.5f));
        int calls = 0;
        struct Stop {};
        // The post-increment lets stopAt checks pass and throws on the next: with stopAt = 3, the
        // fourth call throws and leaves calls at 4. The run must therefore make at least ten
        // checks for the last case to throw.
        EXPECT_THROW(dfn::recurrentStage(net.encoder.gru, net.erbDecoder.gru, net.dfDecoder.gru, embeddings, 2100,
                                         [&] { if (calls++ == stopAt) throw Stop{}; }),
                     Stop);
        EXPECT_EQ(calls, stopAt + 1);
    }
}

}  // namespace
}  // namespace bc
