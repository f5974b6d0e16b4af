#include "engines/DeepFilter/DeepFilterNet3.h"

#include <algorithm>
#include <functional>
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>

#include <cblas.h>

#include <mlx/transforms.h>

#include "engines/DeepFilter/CpuKernels.h"
#include "engines/DeepFilter/RecurrentStage.h"
#include "engines/Runtime/HostKernel.h"
#include "engines/Runtime/MlxRuntime.h"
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

// y [rows, G × O] = x [rows, G × I] through the block-diagonal map, on the calling thread.
void groupedRows(const dfn::HostNetwork::Grouped& g, const float* x, int rows, float* y) {
    for (int k = 0; k < g.groups; ++k)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, g.out, g.in, 1.0f, x + static_cast<std::size_t>(k) * g.in,
                    g.groups * g.in, g.weight.data() + static_cast<std::size_t>(k) * g.in * g.out, g.out, 0.0f,
                    y + static_cast<std::size_t>(k) * g.out, g.groups * g.out);
}

dfn::HostNetwork::Grouped hostGrouped(const dfn::GroupedLinear& layer) {
    const mx::array& w = layer.weight;
    return dfn::HostNetwork::Grouped{mlxrt::hostFloats(w), w.shape(0), w.shape(1), w.shape(2)};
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
      erbFilter_(reader.array("erb_fb", {bins, erbBands})),
      erbInverse_(reader.array("mask.erb_inv_fb", {erbBands, bins})),
      encoder_(dfn::Encoder::make(reader)),
      erbDecoder_(dfn::ERBDecoder::make(reader)),
      dfDecoder_(dfn::DFDecoder::make(reader)),
      wnorm_(1.0f / static_cast<float>(frameLength)),
      slabFrames_(std::max(slabFrames, minimumSlabFrames)) {
    evaluate("DeepFilterNet3.init", reader.prepared());
    host_ = std::make_unique<const dfn::HostNetwork>(encoder_, erbDecoder_, dfDecoder_, erbInverse_);
    transform_ = std::make_unique<const dfn::SpectralTransform>(window_, wnorm_, mlxrt::hostFloats(erbFilter_), erbBands);
    filterSkip_ = hostGrouped(dfDecoder_.skip);
    filterOut_ = hostGrouped(dfDecoder_.output);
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
    dfn::HostRows embedding, encoded, filterHidden;

    dfn::HostChannel host() const {
        return dfn::HostChannel{F, erbInput.data(), spectrumInput.data(), real.data(), imag.data(),
                                maskEmbedding.data(), filterOutput.data()};
    }
};

void DeepFilterNet3::analyse(Channel& channel, const CancellationCheck& check) const {
    // Analysis: windowed frames of the padded signal, spectrum, ERB levels.
    dfn::SpectralTransform::Analysis analysis = transform_->analyse(channel.samples);
    const int F = analysis.frames;
    channel.F = F;
    check();
    channel.real = std::move(analysis.real);
    channel.imag = std::move(analysis.imag);

    // Features with running normalisation, shifted two frames earlier.
    const std::vector<float>& levels = analysis.levels;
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
    for (std::size_t c = 0; c < group.size(); ++c) {
        Channel& channel = *group[c];
        channel.maskEmbedding = std::move(recurrent.masks[c]);
        channel.encoded = std::move(recurrent.encoded[c]);
        channel.filterHidden = std::move(recurrent.filterHidden[c]);
    }
}

void DeepFilterNet3::filter(std::span<Channel* const> channels, const CancellationCheck& check) const {
    // Second pass: the filter pathway's output map, then mask and deep
    // filter, into each channel's spectrum.
    for (Channel* channel : channels) {
        channel->filtered.assign(static_cast<std::size_t>(channel->F) * bins * 2, 0.0f);
        channel->filterOutput.assign(static_cast<std::size_t>(channel->F) * filterOut_.groups * filterOut_.out, 0.0f);
    }
    overBlocks(channels, check, [&](Channel& channel, const Block& block) {
        filterOutputRows(channel, block.start, block.end);
        host_->spectrum(channel.host(), block.start, block.end,
                        channel.filtered.data() + static_cast<std::size_t>(block.start) * bins * 2);
    });
    for (Channel* channel : channels) {
        channel->encoded = {};
        channel->filterHidden = {};
    }
}

void DeepFilterNet3::filterOutputRows(Channel& channel, int start, int end) const {
    // tanh(out(hidden + skip(encoded))) for frames [start, end).
    const int rows = end - start;
    const int hiddenWidth = filterSkip_.groups * filterSkip_.out;
    const int width = filterOut_.groups * filterOut_.out;
    std::vector<float> sum(static_cast<std::size_t>(rows) * hiddenWidth);
    groupedRows(filterSkip_, channel.encoded.data() + static_cast<std::size_t>(start) * kEmbedding, rows, sum.data());
    const float* hidden = channel.filterHidden.data() + static_cast<std::size_t>(start) * hiddenWidth;
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = hidden[i] + sum[i];
    float* out = channel.filterOutput.data() + static_cast<std::size_t>(start) * width;
    groupedRows(filterOut_, sum.data(), rows, out);
    dfn::tanhInPlace(out, static_cast<std::size_t>(rows) * width);
}

std::vector<float> DeepFilterNet3::synthesise(Channel& channel) const {
    // The inverse transform of the whole channel, then overlap-add.
    std::vector<float> result = transform_->synthesise(channel.filtered, channel.F, channel.samples.size());
    channel.filtered = {};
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
