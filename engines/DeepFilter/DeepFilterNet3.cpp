#include "engines/DeepFilter/DeepFilterNet3.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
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
// The schedule's fields are read and written under the call's lock only.
struct DeepFilterNet3::Group {
    std::vector<Channel*> channels;
    std::vector<Block> blocks;   // of the common length, in frame order
    std::vector<bool> endsSlab;  // the block is its slab's last
    std::vector<dfn::FrameBuffer> embeddings;
    std::vector<const float*> embeddingRows;
    std::unique_ptr<dfn::RecurrentWave> wave;
    // Items of both passes: block b of channel c is item b × channels + c.
    std::size_t nextEmbedding = 0, nextFilter = 0;
    std::vector<bool> embedded;
    std::size_t embeddedBlocks = 0;  // the leading blocks embedded for every channel
    // Per recurrent layer: the chunks projected and stepped, whether one of
    // each runs, the frames it has handed on.
    std::vector<std::size_t> projected, stepped;
    std::vector<bool> projecting, stepping;
    std::vector<int> layerFrames;
    std::size_t layersLeft = 0;

    int embeddedFrames() const {
        return embeddedBlocks == blocks.size() ? wave->frames() : blocks[embeddedBlocks].start;
    }
    int outputFrames() const {
        int frames = wave->frames();
        for (const std::size_t layer : wave->outputLayers()) frames = std::min(frames, layerFrames[layer]);
        return frames;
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
    // there, and sleeps only while none is: the steps of a chunk of frames of
    // a recurrent layer first (they are the longest chain), then the input
    // projection of a chunk (which may run a chunk ahead), then the embedding of a
    // block (first pass, in frame order, which the first recurrent layer
    // reads), then the mask and deep filter of a block (second pass) once
    // the recurrent outputs reach its frames. Every piece's bounds depend on
    // the frame count alone, so the order they run in changes nothing, and
    // one thread alone runs them all. Blocks are slabs of `slabFrames_`
    // frames (the cancellation grain: one check per slab and pass) in blocks
    // of at most kBlockFrames frames, so that the intermediate feature maps
    // stay in the processor's caches.
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<bool> grouped(channels.size(), false);
    std::size_t pending = 0;  // pieces not yet ended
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
        const std::size_t layers = group->wave->layers();
        group->embedded.assign(group->blocks.size() * n, false);
        group->projected.assign(layers, 0);
        group->stepped.assign(layers, 0);
        group->projecting.assign(layers, false);
        group->stepping.assign(layers, false);
        group->layerFrames.assign(layers, 0);
        group->layersLeft = layers;
        pending += 2 * group->blocks.size() * n + 2 * layers * group->wave->chunks();
        for (std::size_t k = 0; k < n; ++k) {
            Channel& channel = *group->channels[k];
            // Both passes write every value of these.
            channel.filtered = dfn::FrameBuffer(static_cast<std::size_t>(F) * bins * 2);
            channel.filterOutput = dfn::FrameBuffer(static_cast<std::size_t>(F) * filterOut_.groups * filterOut_.out);
        }
        groups.push_back(std::move(group));
    }

    enum class Kind { step, projection, embedding, filter };
    struct Piece {
        Kind kind;
        Group* group;
        std::size_t index, channel;  // a layer and its chunk, or a block and its channel
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    // The next piece whose inputs are there, else nothing once all have been
    // handed out or the work has stopped; sleeps while pieces that others
    // run are all that is left.
    const auto take = [&](std::unique_lock<std::mutex>& lock) -> std::optional<Piece> {
        for (;;) {
            if (stopped || pending == 0) return std::nullopt;
            for (const auto& group : groups) {
                Group& g = *group;
                for (std::size_t l = 0; l < g.stepped.size(); ++l) {
                    if (g.stepping[l] || g.stepped[l] == g.projected[l]) continue;
                    g.stepping[l] = true;
                    return Piece{Kind::step, &g, l, g.stepped[l]};
                }
            }
            for (const auto& group : groups) {
                Group& g = *group;
                for (std::size_t l = 0; l < g.projected.size(); ++l) {
                    const std::size_t chunk = g.projected[l];
                    if (g.projecting[l] || chunk == g.wave->chunks() || chunk > g.stepped[l] + 1) continue;
                    const int source = g.wave->source(l);
                    const int input = source < 0 ? g.embeddedFrames() : g.layerFrames[static_cast<std::size_t>(source)];
                    if (input < g.wave->chunkEnd(chunk)) continue;
                    g.projecting[l] = true;
                    return Piece{Kind::projection, &g, l, chunk};
                }
            }
            for (const auto& group : groups) {
                Group& g = *group;
                const std::size_t n = g.channels.size();
                if (g.nextEmbedding < g.embedded.size()) {
                    const std::size_t item = g.nextEmbedding++;
                    return Piece{Kind::embedding, &g, item / n, item % n};
                }
            }
            for (const auto& group : groups) {
                Group& g = *group;
                const std::size_t n = g.channels.size();
                if (g.nextFilter < g.embedded.size() && g.blocks[g.nextFilter / n].end <= g.outputFrames()) {
                    const std::size_t item = g.nextFilter++;
                    return Piece{Kind::filter, &g, item / n, item % n};
                }
            }
            changed.wait(lock);
        }
    };
    // Records the piece's end; true when it ended the recurrent stage of its group.
    const auto finish = [&](const Piece& piece) {
        Group& g = *piece.group;
        bool recurrentEnd = false;
        switch (piece.kind) {
        case Kind::step:
            g.stepping[piece.index] = false;
            g.layerFrames[piece.index] = g.wave->chunkEnd(piece.channel);
            if (++g.stepped[piece.index] == g.wave->chunks()) recurrentEnd = --g.layersLeft == 0;
            break;
        case Kind::projection:
            g.projecting[piece.index] = false;
            ++g.projected[piece.index];
            break;
        case Kind::embedding: {
            const std::size_t n = g.channels.size();
            g.embedded[piece.index * n + piece.channel] = true;
            for (; g.embeddedBlocks < g.blocks.size(); ++g.embeddedBlocks) {
                const auto first = g.embedded.begin() + static_cast<std::ptrdiff_t>(g.embeddedBlocks * n);
                if (!std::all_of(first, first + static_cast<std::ptrdiff_t>(n), [](bool done) { return done; })) break;
            }
            break;
        }
        case Kind::filter:
            break;
        }
        --pending;
        return recurrentEnd;
    };

    const auto run = [&](const Piece& piece) {
        Group& g = *piece.group;
        switch (piece.kind) {
        case Kind::step:
            g.wave->stepChunk(piece.index, piece.channel, check);
            break;
        case Kind::projection:
            g.wave->projectChunk(piece.index, piece.channel, g.embeddingRows);
            break;
        case Kind::embedding:
            embedBlock(g, piece.index, piece.channel, check);
            break;
        case Kind::filter:
            filterBlock(g, piece.index, piece.channel, check);
            break;
        }
    };
    ComputePool& pool = ComputePool::shared();
    pool.parallelFor(pool.threads(), 1, [&](std::size_t, std::size_t) {
        std::unique_lock lock(mutex);
        try {
            while (const std::optional<Piece> piece = take(lock)) {
                lock.unlock();
                run(*piece);
                lock.lock();
                const bool recurrentEnd = finish(*piece);
                changed.notify_all();
                if (recurrentEnd) {
                    // The end of a group's recurrent stage: one check.
                    lock.unlock();
                    check();
                    lock.lock();
                }
            }
        } catch (...) {
            if (!lock.owns_lock()) lock.lock();
            stopped = true;
            changed.notify_all();
            throw;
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
