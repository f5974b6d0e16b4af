#include "engines/DeepFilter/DeepFilterNet3.h"

#include <algorithm>
#include <array>
#include <atomic>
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
    std::vector<float> erbInput, spectrumInput;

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
    std::vector<float>& erbFeatures = channel.erbInput;
    std::vector<float>& spectrumFeatures = channel.spectrumInput;
    erbFeatures.assign(static_cast<std::size_t>(F) * erbBands, 0.0f);
    spectrumFeatures.assign(static_cast<std::size_t>(F) * filterBins * 2, 0.0f);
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

namespace {

// Blocks of work that several tasks may need: whoever needs one first
// computes it, the others wait for it.
class Claims {
public:
    explicit Claims(std::size_t count) : state_(count, State::free) {}

    // Runs `work` unless the item was taken; whether it ran.
    bool tryRun(std::size_t item, const std::function<void()>& work) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_ || state_[item] != State::free) return false;
            state_[item] = State::running;
        }
        finish(item, work);
        return true;
    }
    // Runs `work` unless the item was taken, else waits until it is done;
    // false once stop() has been called.
    bool ensure(std::size_t item, const std::function<void()>& work) {
        {
            std::unique_lock lock(mutex_);
            if (!stopped_ && state_[item] == State::running)
                changed_.wait(lock, [&] { return stopped_ || state_[item] == State::done; });
            if (stopped_) return false;
            if (state_[item] == State::done) return true;
            state_[item] = State::running;
        }
        finish(item, work);
        return true;
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

private:
    enum class State : unsigned char { free, running, done };

    // A failed item stays running: the failure stops everything anyway.
    void finish(std::size_t item, const std::function<void()>& work) {
        work();
        {
            std::lock_guard lock(mutex_);
            state_[item] = State::done;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<State> state_;
    bool stopped_ = false;
};

}  // namespace

// The channels of one length: they share the recurrent layers' products.
struct DeepFilterNet3::Group {
    std::vector<Channel*> channels;
    std::vector<Block> blocks;   // of the common length, in frame order
    std::vector<bool> endsSlab;  // the block is its slab's last
    std::vector<dfn::FrameBuffer> embeddings;
    std::vector<const float*> embeddingRows;
    std::unique_ptr<dfn::RecurrentWave> wave;
    std::unique_ptr<Claims> embedded;  // block b of channel c is item b × channels + c
    std::size_t nextBlock = 0;          // the blocks the first recurrent layer has made sure of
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
    if (!group.wave->awaitOutputs(b.end)) return;
    Channel& c = *group.channels[channel];
    const dfn::RecurrentWave& wave = *group.wave;
    filterOutputRows(c, wave.encoded(channel).data(), wave.filterHidden(channel).data(), b.start, b.end);
    host_->spectrum(c.host(wave.masks(channel).data()), b.start, b.end, c.filtered.data() + static_cast<std::size_t>(b.start) * bins * 2);
    if (group.endsSlab[block]) check();
}

void DeepFilterNet3::clean(std::span<Channel* const> channels, const CancellationCheck& check) const {
    // Three kinds of task in one pool job: the recurrent layers of every
    // group first, so that they start at once; the embedding of every block
    // (first pass), which the first recurrent layer computes itself when it
    // gets there first; then the mask and deep filter of every block (second
    // pass), each as soon as the recurrent outputs reach its frames. A task
    // waits only for tasks before it or for work it could claim, so one
    // thread runs them all in order. Blocks are slabs of `slabFrames_` frames
    // (the cancellation grain: one check per slab and pass) in blocks of at
    // most kBlockFrames frames, so that the intermediate feature maps stay in
    // the processor's caches.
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
        group->embedded = std::make_unique<Claims>(group->blocks.size() * n);
        for (std::size_t k = 0; k < n; ++k) {
            Channel& channel = *group->channels[k];
            // Both passes write every value of these.
            channel.filtered = dfn::FrameBuffer(static_cast<std::size_t>(F) * bins * 2);
            channel.filterOutput = dfn::FrameBuffer(static_cast<std::size_t>(F) * filterOut_.groups * filterOut_.out);
        }
        groups.push_back(std::move(group));
    }

    enum class Kind { layer, embedding, filter };
    struct Task {
        Kind kind;
        Group* group;
        std::size_t index, channel;
    };
    std::vector<Task> tasks;
    for (const auto& group : groups)
        for (std::size_t i = 0; i < group->wave->layers(); ++i) tasks.push_back({Kind::layer, group.get(), i, 0});
    const std::size_t firstEmbedding = tasks.size();
    for (const Kind kind : {Kind::embedding, Kind::filter})
        for (const auto& group : groups)
            for (std::size_t b = 0; b < group->blocks.size(); ++b)
                for (std::size_t c = 0; c < group->channels.size(); ++c) tasks.push_back({kind, group.get(), b, c});

    dfn::SharedCheck shared(check);
    const std::function<void()> sharedCheck = std::ref(shared);
    std::atomic<std::size_t> layersLeft = 0;
    for (const auto& group : groups) layersLeft += group->wave->layers();
    const auto stopAll = [&] {
        for (const auto& group : groups) {
            group->wave->stop();
            group->embedded->stop();
        }
    };
    // A layer waiting for the one before it takes embeddings no task has taken yet.
    std::atomic<std::size_t> nextHelp = firstEmbedding;
    const std::function<bool()> help = [&] {
        for (std::size_t i; (i = nextHelp.fetch_add(1)) < tasks.size() && tasks[i].kind == Kind::embedding;) {
            const Task& task = tasks[i];
            const std::size_t item = task.index * task.group->channels.size() + task.channel;
            if (task.group->embedded->tryRun(item, [&] { embedBlock(*task.group, task.index, task.channel, sharedCheck); }))
                return true;
        }
        return false;
    };
    const auto run = [&](const Task& task) {
        Group& group = *task.group;
        const std::size_t n = group.channels.size();
        switch (task.kind) {
        case Kind::layer: {
            // The first layer reads the embeddings: it makes sure of each block of them in turn.
            const std::function<bool(int)> ready = [&](int frames) {
                for (; group.nextBlock < group.blocks.size() && group.blocks[group.nextBlock].start < frames;
                     ++group.nextBlock) {
                    for (std::size_t c = 0; c < n; ++c) {
                        const std::size_t b = group.nextBlock;
                        if (!group.embedded->ensure(b * n + c, [&] { embedBlock(group, b, c, sharedCheck); }))
                            return false;
                    }
                }
                return true;
            };
            // The last layer to end is the end of the recurrent stage: one check.
            if (group.wave->runLayer(task.index, group.embeddingRows, ready, help, sharedCheck) && layersLeft.fetch_sub(1) == 1)
                sharedCheck();
            break;
        }
        case Kind::embedding:
            group.embedded->tryRun(task.index * n + task.channel,
                                   [&] { embedBlock(group, task.index, task.channel, sharedCheck); });
            break;
        case Kind::filter:
            filterBlock(group, task.index, task.channel, sharedCheck);
            break;
        }
    };
    ComputePool::shared().parallelFor(tasks.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                run(tasks[i]);
            } catch (...) {
                stopAll();
                throw;
            }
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
    for (std::size_t c = 0; c < samples.size(); ++c) {
        channels[c].samples = samples[c];
        if (samples[c].empty()) continue;
        analyse(channels[c], check);
        present.push_back(&channels[c]);
    }
    if (present.empty()) return results;
    clean(present, check);
    for (std::size_t c = 0; c < samples.size(); ++c) {
        if (samples[c].empty()) continue;
        results[c] = synthesise(channels[c]);
        channels[c] = Channel{};
    }
    return results;
}

}  // namespace bc
