#include "engines/DeepFilter/DeepFilterNet3.h"

#include <algorithm>
#include <array>
#include <functional>
#include <cmath>
#include <numbers>

#include <cblas.h>

#include <mlx/transforms.h>

#include "engines/DeepFilter/CpuKernels.h"
#include "engines/DeepFilter/RecurrentStage.h"
#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/concurrency/PieceScheduler.h"

namespace bc {

namespace {

namespace mx = mlx::core;

constexpr int kEmbedding = 512;
constexpr float kAlpha = 0.99f;
constexpr int kBlockFrames = 128;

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
    dfn::FrameBuffer real, imag, filterOutput, filtered;
    // Zero where the look-ahead leaves the last frames without features.
    dfn::FrameBuffer erbInput, spectrumInput;

    // With the recurrent stage's mask embedding [F, 256] when there is one.
    dfn::HostChannel host(const float* mask = nullptr) const {
        return dfn::HostChannel{F, erbInput.data(), spectrumInput.data(), real.data(), imag.data(),
                                mask, filterOutput.data()};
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
    const dfn::FrameBuffer& levels = analysis.levels;
    // Only the rows the look-ahead leaves are zeroed: the loops below write the others.
    dfn::FrameBuffer& erbFeatures = channel.erbInput;
    dfn::FrameBuffer& spectrumFeatures = channel.spectrumInput;
    erbFeatures = dfn::FrameBuffer(static_cast<std::size_t>(F) * erbBands);
    spectrumFeatures = dfn::FrameBuffer(static_cast<std::size_t>(F) * filterBins * 2);
    const std::size_t featureRows = static_cast<std::size_t>(std::max(F - lookahead, 0));
    std::fill(erbFeatures.data() + featureRows * erbBands, erbFeatures.data() + erbFeatures.size(), 0.0f);
    std::fill(spectrumFeatures.data() + featureRows * filterBins * 2, spectrumFeatures.data() + spectrumFeatures.size(), 0.0f);
    // Every band and bin is normalised on its own: groups of them side by side.
    const float rest = 1.0f - kAlpha;
    const float* real = channel.real.data();
    const float* imag = channel.imag.data();
    constexpr std::size_t kColumns = erbBands + filterBins, kColumnGroup = 16;
    ComputePool::shared().parallelFor(kColumns, kColumnGroup, [&](std::size_t begin, std::size_t end) {
        const int bandEnd = static_cast<int>(std::min<std::size_t>(end, erbBands));
        for (int b = static_cast<int>(begin); b < bandEnd; ++b) {
            float s = -60.0f + static_cast<float>(b) * (-30.0f / 31.0f);
            for (int t = 0; t < F; ++t) {
                const int slot = t - lookahead;  // the look-ahead shift
                const float e = levels[static_cast<std::size_t>(t) * erbBands + b];
                s = e * rest + s * kAlpha;
                if (slot >= 0) erbFeatures[static_cast<std::size_t>(slot) * erbBands + b] = (e - s) / 40.0f;
            }
        }
        const int binBegin = static_cast<int>(std::max<std::size_t>(begin, erbBands)) - erbBands;
        const int binEnd = static_cast<int>(end) - erbBands;
        for (int k = binBegin; k < binEnd; ++k) {
            float u = 0.001f + static_cast<float>(k) * (-0.0009f / 95.0f);
            for (int t = 0; t < F; ++t) {
                const int slot = t - lookahead;
                const std::size_t at = static_cast<std::size_t>(t) * bins + k;
                const float re = real[at], im = imag[at];
                u = std::sqrt(re * re + im * im) * rest + u * kAlpha;
                if (slot >= 0) {
                    const float root = std::sqrt(u);
                    const std::size_t out = (static_cast<std::size_t>(slot) * filterBins + k) * 2;
                    spectrumFeatures[out] = re / root;
                    spectrumFeatures[out + 1] = im / root;
                }
            }
        }
    });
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

// The channels of one length: they share the recurrent layers' products.
struct DeepFilterNet3::Group {
    std::vector<Channel*> channels;
    std::vector<Block> blocks;   // of the common length, in frame order
    std::vector<bool> endsSlab;  // the block is its slab's last
    std::vector<dfn::FrameBuffer> embeddings;
    std::vector<const float*> embeddingRows;
    std::unique_ptr<dfn::RecurrentWave> wave;
    // The numbers of the group's first piece of each kind in the schedule:
    // chunk k of layer l is steps + l × chunks + k (projections alike),
    // block b of channel c is embeddingPieces + b × channels + c (filters alike).
    PieceScheduler::Piece recurrentEnd = 0, steps = 0, projections = 0, embeddingPieces = 0, filters = 0;

    PieceScheduler::Piece step(std::size_t layer, std::size_t chunk) const { return steps + layer * wave->chunks() + chunk; }
    PieceScheduler::Piece projection(std::size_t layer, std::size_t chunk) const {
        return projections + layer * wave->chunks() + chunk;
    }
    PieceScheduler::Piece embedding(std::size_t block, std::size_t channel) const {
        return embeddingPieces + block * channels.size() + channel;
    }
    PieceScheduler::Piece filter(std::size_t block, std::size_t channel) const {
        return filters + block * channels.size() + channel;
    }
};

void DeepFilterNet3::embedBlock(Group& group, std::size_t block, std::size_t channel,
                                const std::function<void()>& check) const {
    const Block& b = group.blocks[block];
    host_->embedding(group.channels[channel]->host(), b.start, b.end,
                     group.embeddings[channel].data() + static_cast<std::size_t>(b.start) * kEmbedding);
    if (group.endsSlab[block]) check();
}

void DeepFilterNet3::filterBlock(Group& group, std::size_t block, std::size_t channel,
                                 const std::function<void()>& check) const {
    const Block& b = group.blocks[block];
    Channel& c = *group.channels[channel];
    const dfn::RecurrentWave& wave = *group.wave;
    filterOutputRows(c, wave.encoded(channel), wave.filterHidden(channel), b.start, b.end);
    host_->spectrum(c.host(wave.masks(channel)), b.start, b.end, c.filtered.data() + static_cast<std::size_t>(b.start) * bins * 2);
    if (group.endsSlab[block]) check();
}

void DeepFilterNet3::clean(std::span<Channel* const> channels, const CancellationCheck& check) const {
    // Every thread of the pool takes the next piece of work whose inputs are
    // there: the steps of a chunk of frames of a recurrent layer first (they
    // are the longest chain), then the input projection of a chunk (which
    // may run a chunk ahead), then the embedding of a block (first pass, in
    // frame order, which the first recurrent layer reads), then the mask and
    // deep filter of a block (second pass) once the recurrent outputs reach
    // its frames. Every piece's bounds depend on the frame count alone, so
    // the order they run in changes nothing. Blocks are slabs of
    // `slabFrames_` frames (the cancellation grain: one check per slab and
    // pass) in blocks of at most kBlockFrames frames, so that the
    // intermediate feature maps stay in the processor's caches.
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<bool> grouped(channels.size(), false);
    for (std::size_t c = 0; c < channels.size(); ++c) {
        if (grouped[c]) continue;
        auto group = std::make_unique<Group>();
        for (std::size_t d = c; d < channels.size(); ++d) {
            if (!grouped[d] && channels[d]->F == channels[c]->F) {
                group->channels.push_back(channels[d]);
                grouped[d] = true;
            }
        }
        const int F = channels[c]->F;
        const std::size_t n = group->channels.size();
        for (const std::vector<Block>& slab : slabsOf(F)) {
            for (const Block& block : slab) {
                group->blocks.push_back(block);
                group->endsSlab.push_back(&block == &slab.back());
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            group->embeddings.emplace_back(static_cast<std::size_t>(F) * kEmbedding);
            group->embeddingRows.push_back(group->embeddings.back().data());
        }
        group->wave = std::make_unique<dfn::RecurrentWave>(encoder_.gru, erbDecoder_.gru, dfDecoder_.gru, F);
        for (std::size_t k = 0; k < n; ++k) {
            Channel& channel = *group->channels[k];
            // Both passes write every value of these.
            channel.filtered = dfn::FrameBuffer(static_cast<std::size_t>(F) * bins * 2);
            channel.filterOutput = dfn::FrameBuffer(static_cast<std::size_t>(F) * filterOut_.groups * filterOut_.out);
        }
        groups.push_back(std::move(group));
    }

    // The pieces, in the order they are preferred when several are ready:
    // kind by kind, each the groups in turn.
    enum class Kind { recurrentEnd, step, projection, embedding, filter };
    struct Work {
        Kind kind;
        Group* group;
        std::size_t index, part;  // a layer and its chunk, or a block and its channel
    };
    std::vector<Work> work;
    // Adds rows × columns pieces, row after row; returns the first one's number.
    const auto addGrid = [&work](Kind kind, Group& group, std::size_t rows, std::size_t columns) {
        const PieceScheduler::Piece first = work.size();
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < columns; ++c) work.push_back({kind, &group, r, c});
        return first;
    };
    // The end of a group's recurrent stage: one check.
    for (const auto& g : groups) g->recurrentEnd = addGrid(Kind::recurrentEnd, *g, 1, 1);
    for (const auto& g : groups) g->steps = addGrid(Kind::step, *g, g->wave->layers(), g->wave->chunks());
    for (const auto& g : groups) g->projections = addGrid(Kind::projection, *g, g->wave->layers(), g->wave->chunks());
    for (const auto& g : groups) g->embeddingPieces = addGrid(Kind::embedding, *g, g->blocks.size(), g->channels.size());
    for (const auto& g : groups) g->filters = addGrid(Kind::filter, *g, g->blocks.size(), g->channels.size());
    PieceScheduler pieces(work.size());

    // When each is ready: the order the recurrent wave asks for, a layer's
    // input frames there for its projections, the recurrent outputs there
    // for the second pass.
    for (const auto& group : groups) {
        const Group& g = *group;
        const dfn::RecurrentWave& wave = *g.wave;
        const std::size_t chunks = wave.chunks(), n = g.channels.size();
        for (std::size_t l = 0; l < wave.layers(); ++l) {
            const int source = wave.source(l);
            for (std::size_t k = 0; k < chunks; ++k) {
                pieces.after(g.step(l, k), g.projection(l, k));
                if (k > 0) pieces.after(g.step(l, k), g.step(l, k - 1));
                if (k > 0) pieces.after(g.projection(l, k), g.projection(l, k - 1));
                if (k > 1) pieces.after(g.projection(l, k), g.step(l, k - 2));
                if (source >= 0) {
                    pieces.after(g.projection(l, k), g.step(static_cast<std::size_t>(source), k));
                    continue;
                }
                // The first layer reads the embeddings: every channel's blocks
                // that overlap the chunk's frames.
                const int first = k == 0 ? 0 : wave.chunkEnd(k - 1), end = wave.chunkEnd(k);
                for (std::size_t b = 0; b < g.blocks.size(); ++b)
                    if (g.blocks[b].start < end && g.blocks[b].end > first)
                        for (std::size_t c = 0; c < n; ++c) pieces.after(g.projection(l, k), g.embedding(b, c));
            }
            pieces.after(g.recurrentEnd, g.step(l, chunks - 1));
        }
        for (std::size_t b = 0, k = 0; b < g.blocks.size(); ++b) {
            while (wave.chunkEnd(k) < g.blocks[b].end) ++k;
            for (const std::size_t layer : wave.outputLayers())
                for (std::size_t c = 0; c < n; ++c) pieces.after(g.filter(b, c), g.step(layer, k));
        }
    }
    pieces.run(ComputePool::shared(), [&](PieceScheduler::Piece piece) {
        const Work& w = work[piece];
        Group& g = *w.group;
        switch (w.kind) {
        case Kind::recurrentEnd:
            check();
            break;
        case Kind::step:
            g.wave->stepChunk(w.index, w.part, check);
            break;
        case Kind::projection:
            g.wave->projectChunk(w.index, w.part, g.embeddingRows);
            break;
        case Kind::embedding:
            embedBlock(g, w.index, w.part, check);
            break;
        case Kind::filter:
            filterBlock(g, w.index, w.part, check);
            break;
        }
    });
}

void DeepFilterNet3::filterOutputRows(Channel& channel, const float* encoded, const float* filterHidden, int start,
                                      int end) const {
    // tanh(out(hidden + skip(encoded))) for frames [start, end).
    const int rows = end - start;
    const int hiddenWidth = filterSkip_.groups * filterSkip_.out;
    const int width = filterOut_.groups * filterOut_.out;
    std::vector<float> sum(static_cast<std::size_t>(rows) * hiddenWidth);
    groupedRows(filterSkip_, encoded + static_cast<std::size_t>(start) * kEmbedding, rows, sum.data());
    const float* hidden = filterHidden + static_cast<std::size_t>(start) * hiddenWidth;
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = hidden[i] + sum[i];
    float* out = channel.filterOutput.data() + static_cast<std::size_t>(start) * width;
    groupedRows(filterOut_, sum.data(), rows, out);
    dfn::tanhInPlace(out, static_cast<std::size_t>(rows) * width);
}

std::vector<float> DeepFilterNet3::synthesise(Channel& channel) const {
    // The inverse transform of the whole channel, then overlap-add.
    std::vector<float> result = transform_->synthesise(channel.filtered.span(), channel.F, channel.samples.size());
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
    std::vector<std::size_t> indices;
    for (std::size_t c = 0; c < samples.size(); ++c) {
        channels[c].samples = samples[c];
        if (samples[c].empty()) continue;
        present.push_back(&channels[c]);
        indices.push_back(c);
    }
    if (present.empty()) return results;
    // The channels' transforms side by side, each a pool job of its own
    // whose serial parts overlap the others'; the checks they share are
    // serialised, and none runs once one has thrown.
    dfn::SharedCheck shared(check);
    const CancellationCheck sharedCheck = std::ref(shared);
    ComputePool& pool = ComputePool::shared();
    pool.parallelFor(present.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) analyse(*present[i], sharedCheck);
    });
    clean(present, sharedCheck);
    pool.parallelFor(present.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            results[indices[i]] = synthesise(*present[i]);
            *present[i] = Channel{};
        }
    });
    return results;
}

}  // namespace bc
