#include "engines/DeepFilter/DeepFilterNet3.h"

#include <algorithm>
#include <functional>
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>

#include <mlx/fft.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/DeepFilter/RecurrentStage.h"
#include "engines/Runtime/HostKernel.h"
#include "engines/Runtime/MlxRuntime.h"
#include "engines/Runtime/PooledProducts.h"
#include "platform/concurrency/ComputePool.h"

namespace bc {

namespace {

namespace mx = mlx::core;

constexpr int kEmbedding = 512;
constexpr float kAlpha = 0.99f;
constexpr int kBlockFrames = 128;
// Frames of each channel whose blocks one parallel run takes (about 20 s).
constexpr int kRunFrames = 2048;

std::vector<float> vorbisWindow() {
    std::vector<float> window(DeepFilterNet3::frameLength);
    const double half = DeepFilterNet3::frameLength / 2;
    for (int i = 0; i < DeepFilterNet3::frameLength; ++i) {
        const double a = std::sin(std::numbers::pi / 2 * (i + 0.5) / half);
        window[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * a * a));
    }
    return window;
}

// Evaluates the arrays under the process-wide lock, in the error scope.
void evaluate(std::string_view operation, std::vector<mx::array> arrays) {
    mlxrt::withErrorScope(operation, [&] {
        std::lock_guard lock(mlxrt::mlxLock());
        mx::eval(arrays);
    });
}

}  // namespace

DeepFilterNet3::DeepFilterNet3(const dfn::WeightMap& weights, int slabFrames)
    : DeepFilterNet3(dfn::WeightReader(weights), slabFrames) {}

DeepFilterNet3::DeepFilterNet3(dfn::WeightReader&& reader, int slabFrames)
    : window_((mlxrt::initialise(), vorbisWindow())),
      windowArray_(window_.data(), {frameLength}, mx::float32),
      erbFilter_(reader.array("erb_fb", {bins, erbBands})),
      erbInverse_(reader.array("mask.erb_inv_fb", {erbBands, bins})),
      encoder_(dfn::Encoder::make(reader)),
      erbDecoder_(dfn::ERBDecoder::make(reader)),
      dfDecoder_(dfn::DFDecoder::make(reader)),
      wnorm_(1.0f / static_cast<float>(frameLength)),
      slabFrames_(std::max(slabFrames, minimumSlabFrames)) {
    evaluate("DeepFilterNet3.init", reader.prepared());
    host_ = std::make_unique<const dfn::HostNetwork>(encoder_, erbDecoder_, dfDecoder_, erbInverse_);
}

std::vector<float> DeepFilterNet3::process(std::span<const float> samples, const CancellationCheck& check) const {
    const std::span<const float> channels[] = {samples};
    return std::move(processChannels(channels, check).front());
}

// One channel between the stages, on the host.
struct DeepFilterNet3::Channel {
    std::span<const float> samples;
    int F = 0;
    std::vector<float> real, imag, erbInput, spectrumInput, maskEmbedding, filterOutput, filtered;
    dfn::HostRows embedding;

    dfn::HostChannel host() const {
        return dfn::HostChannel{F, erbInput.data(), spectrumInput.data(), real.data(), imag.data(),
                                maskEmbedding.data(), filterOutput.data()};
    }
};

void DeepFilterNet3::analyse(Channel& channel, const CancellationCheck& check) const {
    const int n = static_cast<int>(channel.samples.size());
    const int F = (n + hop) / hop + 1;
    channel.F = F;

    // Analysis: windowed frames of the padded signal, spectrum, ERB levels.
    std::vector<float> padded(static_cast<std::size_t>(n) + hop + frameLength, 0.0f);
    std::copy(channel.samples.begin(), channel.samples.end(), padded.begin() + hop);
    const auto analysis = mlxrt::withErrorScope("DeepFilterNet3.analysis", [&] {
        const mx::array signal(padded.data(), {static_cast<int>(padded.size())}, mx::float32);
        const mx::array framed = mx::as_strided(signal, {F, frameLength}, {hop, 1}, 0);
        // wnorm is applied with the window: scaling the complex result would
        // take a far slower complex product.
        const mx::array spectrum = mx::fft::rfft(framed * (windowArray_ * wnorm_), frameLength, -1);
        mx::array xr = mx::real(spectrum), xi = mx::imag(spectrum);
        mx::array levels = mx::log10(mlxrt::pooledMatmul(xr * xr + xi * xi, erbFilter_) + 1e-10f) * 10.0f;
        std::lock_guard lock(mlxrt::mlxLock());
        mx::eval({xr, xi, levels});
        return std::array<mx::array, 3>{xr, xi, levels};
    });
    check();
    channel.real = mlxrt::hostFloats(analysis[0]);
    channel.imag = mlxrt::hostFloats(analysis[1]);

    // Features with running normalisation, shifted two frames earlier.
    const std::vector<float> levels = mlxrt::hostFloats(analysis[2]);
    std::vector<float>& erbFeatures = channel.erbInput;
    std::vector<float>& spectrumFeatures = channel.spectrumInput;
    erbFeatures.assign(static_cast<std::size_t>(F) * erbBands, 0.0f);
    spectrumFeatures.assign(static_cast<std::size_t>(F) * filterBins * 2, 0.0f);
    const float rest = 1.0f - kAlpha;
    std::vector<float> s(erbBands), u(filterBins);
    for (int b = 0; b < erbBands; ++b) s[b] = -60.0f + static_cast<float>(b) * (-30.0f / 31.0f);
    for (int k = 0; k < filterBins; ++k) u[k] = 0.001f + static_cast<float>(k) * (-0.0009f / 95.0f);
    for (int t = 0; t < F; ++t) {
        const int slot = t - lookahead;  // the look-ahead shift
        for (int b = 0; b < erbBands; ++b) {
            const float e = levels[static_cast<std::size_t>(t) * erbBands + b];
            s[b] = e * rest + s[b] * kAlpha;
            if (slot >= 0) erbFeatures[static_cast<std::size_t>(slot) * erbBands + b] = (e - s[b]) / 40.0f;
        }
        for (int k = 0; k < filterBins; ++k) {
            const std::size_t at = static_cast<std::size_t>(t) * bins + k;
            const float re = channel.real[at], im = channel.imag[at];
            u[k] = std::sqrt(re * re + im * im) * rest + u[k] * kAlpha;
            if (slot >= 0) {
                const float root = std::sqrt(u[k]);
                const std::size_t out = (static_cast<std::size_t>(slot) * filterBins + k) * 2;
                spectrumFeatures[out] = re / root;
                spectrumFeatures[out + 1] = im / root;
            }
        }
    }
}

// Slabs of `slabFrames_` frames (the cancellation grain), each computed in
// blocks of at most kBlockFrames frames so that the intermediate feature
// maps stay in the processor's caches. Every frame's result depends on the
// frames before it only through the layers' causal padding, so neither
// length changes the result.
std::vector<std::vector<DeepFilterNet3::Block>> DeepFilterNet3::slabsOf(int F) const {
    std::vector<std::vector<Block>> slabs;
    for (int s = 0; s < F; s += slabFrames_) {
        std::vector<Block> blocks;
        const int slabEnd = std::min(s + slabFrames_, F);
        for (int b = s; b < slabEnd; b += kBlockFrames)
            blocks.push_back({std::max(b - contextFrames, 0), b, std::min(b + kBlockFrames, slabEnd)});
        slabs.push_back(std::move(blocks));
    }
    return slabs;
}

void DeepFilterNet3::overBlocks(std::span<Channel* const> channels, const CancellationCheck& check,
                                const std::function<void(Channel&, const Block&)>& body) const {
    // The blocks of a run of slabs, of every channel, are independent and run
    // side by side on the pool; the checks follow each run, one per slab. A
    // run's size depends on the slab length alone.
    const int slabsPerRun = std::max(1, kRunFrames / slabFrames_);
    std::vector<std::vector<std::vector<Block>>> slabs;
    std::size_t most = 0;
    for (Channel* channel : channels) {
        slabs.push_back(slabsOf(channel->F));
        most = std::max(most, slabs.back().size());
    }
    struct Task {
        Channel* channel;
        Block block;
    };
    for (std::size_t first = 0; first < most; first += static_cast<std::size_t>(slabsPerRun)) {
        const std::size_t last = first + static_cast<std::size_t>(slabsPerRun);
        std::vector<Task> tasks;
        std::size_t checks = 0;
        for (std::size_t c = 0; c < channels.size(); ++c) {
            for (std::size_t s = first; s < std::min(last, slabs[c].size()); ++s, ++checks)
                for (const Block& block : slabs[c][s]) tasks.push_back({channels[c], block});
        }
        ComputePool::shared().parallelFor(tasks.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) body(*tasks[i].channel, tasks[i].block);
        });
        for (std::size_t i = 0; i < checks; ++i) check();
    }
}

void DeepFilterNet3::embed(std::span<Channel* const> channels, const CancellationCheck& check) const {
    // First pass: the embedding of every frame.
    for (Channel* channel : channels) channel->embedding.assign(static_cast<std::size_t>(channel->F) * kEmbedding, 0.0f);
    overBlocks(channels, check, [&](Channel& channel, const Block& block) {
        host_->embedding(channel.host(), block.start, block.end,
                         channel.embedding.data() + static_cast<std::size_t>(block.start) * kEmbedding);
    });
}

void DeepFilterNet3::recur(std::span<Channel*> group, const CancellationCheck& check) const {
    // Recurrent stage over whole channels, on the host: the channels of one
    // length advance together, the layers as a wavefront.
    const int F = group.front()->F;
    std::vector<dfn::HostRows> embeddings;
    for (Channel* channel : group) embeddings.push_back(std::move(channel->embedding));
    dfn::RecurrentOutputs recurrent =
        dfn::recurrentStage(encoder_.gru, erbDecoder_.gru, dfDecoder_.gru, embeddings, F, check);
    embeddings.clear();
    const std::vector<dfn::HostRows>& encoded = recurrent.encoded;
    std::vector<dfn::HostRows>& masks = recurrent.masks;
    const std::vector<dfn::HostRows>& filterHidden = recurrent.filterHidden;
    for (std::size_t c = 0; c < group.size(); ++c) {
        Channel& channel = *group[c];
        channel.maskEmbedding = std::move(masks[c]);
        channel.filterOutput = mlxrt::withErrorScope("DeepFilterNet3.recurrent", [&] {
            const mx::array e(encoded[c].data(), {F, kEmbedding}, mx::float32);
            const mx::array hidden(filterHidden[c].data(), {F, dfn::GRULayer::size}, mx::float32);
            return mlxrt::hostFloats(mx::tanh(dfDecoder_.output.forward(hidden + dfDecoder_.skip.forward(e))));
        });
    }
}

void DeepFilterNet3::filter(std::span<Channel* const> channels, const CancellationCheck& check) const {
    // Second pass: mask and deep filter, into each channel's spectrum.
    for (Channel* channel : channels) channel->filtered.assign(static_cast<std::size_t>(channel->F) * bins * 2, 0.0f);
    overBlocks(channels, check, [&](Channel& channel, const Block& block) {
        host_->spectrum(channel.host(), block.start, block.end,
                        channel.filtered.data() + static_cast<std::size_t>(block.start) * bins * 2);
    });
}

std::vector<float> DeepFilterNet3::synthesise(Channel& channel) const {
    // The inverse transform of the whole channel, then overlap-add.
    const int n = static_cast<int>(channel.samples.size());
    const int F = channel.F;
    const std::vector<float> framesOut = mlxrt::withErrorScope("DeepFilterNet3.synthesis", [&] {
        // Interleaved (real, imaginary) pairs are the complex layout.
        const mx::array pairs(channel.filtered.data(), {F, bins, 2}, mx::float32);
        const mx::array spectrum = mx::reshape(mx::view(pairs, mx::complex64), {F, bins});
        // The inverse transform is linear: 1 / wnorm is applied with the window.
        return mlxrt::hostFloats(mx::fft::irfft(spectrum, frameLength, -1) * (windowArray_ / wnorm_));
    });
    channel.filtered = {};
    std::vector<float> output(static_cast<std::size_t>(F + 1) * hop, 0.0f);
    for (int j = 0; j < F; ++j) {
        float* into = output.data() + static_cast<std::size_t>(j) * hop;
        const float* from = framesOut.data() + static_cast<std::size_t>(j) * frameLength;
        for (int k = 0; k < frameLength; ++k) into[k] += from[k];
    }
    std::vector<float> result(output.begin() + hop, output.begin() + hop + n);
    if (!std::all_of(result.begin(), result.end(), [](float v) { return std::isfinite(v); }))
        throw DeepFilterFailure::nonFiniteOutput();
    return result;
}

std::vector<std::vector<float>> DeepFilterNet3::processChannels(std::span<const std::span<const float>> samples,
                                                                const CancellationCheck& check) const {
    std::vector<Channel> channels(samples.size());
    std::vector<std::vector<float>> results(samples.size());
    std::vector<Channel*> present;
    for (std::size_t c = 0; c < samples.size(); ++c) {
        channels[c].samples = samples[c];
        if (samples[c].empty()) continue;
        analyse(channels[c], check);
        present.push_back(&channels[c]);
    }
    if (present.empty()) return results;
    embed(present, check);
    // Channels of equal length share the recurrent products.
    std::vector<bool> done(samples.size(), false);
    for (std::size_t c = 0; c < samples.size(); ++c) {
        if (samples[c].empty() || done[c]) continue;
        std::vector<Channel*> group;
        for (std::size_t d = c; d < samples.size(); ++d) {
            if (!done[d] && !samples[d].empty() && channels[d].F == channels[c].F) {
                group.push_back(&channels[d]);
                done[d] = true;
            }
        }
        recur(group, check);
    }
    check();
    filter(present, check);
    for (std::size_t c = 0; c < samples.size(); ++c) {
        if (samples[c].empty()) continue;
        results[c] = synthesise(channels[c]);
        channels[c] = Channel{};
    }
    return results;
}

}  // namespace bc
