#include "engines/DeepFilter/RecurrentStage.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <span>
#include <functional>
#include <mutex>

#include "engines/DeepFilter/FrameBuffer.h"
#include "platform/concurrency/ComputePool.h"

namespace bc::dfn {

namespace {

// Frames a layer hands on at a time: small enough that the layers behind
// start early (the lag is a few hundredths of a second), large enough that
// the hand-overs stay few, since on a busy machine each one waits for the
// scheduler to wake the next layer.
constexpr int kWaveFrames = 256;

// One layer of a stack, with the stack's input map before its first layer
// and output map after its last.
struct Layer {
    const GRULayer* layer = nullptr;
    const RectifiedGroupedLinear* before = nullptr;
    const RectifiedGroupedLinear* after = nullptr;
    int source = -1;  // the layer whose output this one reads; -1: the embeddings
    std::vector<FrameBuffer> output;  // per channel; the steps write every row
    // Carried from one chunk of frames to the next.
    std::vector<const float*> input;  // the source's rows per channel
    std::vector<float> h;             // the state [channels, 256]
    std::vector<HostRows> mapped, hidden;
    std::array<std::vector<HostRows>, 2> projected;  // per channel, for even and odd chunks
};

// How far each layer has got; `stopped` once any layer has failed.
class Progress {
public:
    explicit Progress(std::size_t layers) : ready_(layers, 0) {}

    void publish(std::size_t layer, int frames) {
        {
            std::lock_guard lock(mutex_);
            ready_[layer] = frames;
        }
        changed_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    // False when the stage stopped first.
    bool await(std::size_t layer, int frames) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || ready_[layer] >= frames; });
        return !stopped_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> ready_;
    bool stopped_ = false;
};

void addStack(std::vector<Layer>& layers, const SqueezedGRU& stack, int source, std::vector<std::size_t>& indices) {
    for (std::size_t k = 0; k < stack.layers.size(); ++k) {
        Layer layer;
        layer.layer = stack.layers[k].get();
        if (k == 0) layer.before = &stack.input;
        if (k + 1 == stack.layers.size() && stack.output) layer.after = &*stack.output;
        layer.source = k == 0 ? source : static_cast<int>(indices.back());
        indices.push_back(layers.size());
        layers.push_back(std::move(layer));
    }
}

int outputWidth(const Layer& layer) { return layer.after ? layer.after->outputWidth() : GRULayer::size; }

constexpr int kGates = 3 * GRULayer::size;

// The input map and projection of frames [chunk × kWaveFrames, ...) of one
// layer, once its input holds them. They need nothing of the recurrence, so
// a chunk's projection may run while the chunk before it steps: the
// projections take two slots in turn.
void projectLayerChunk(Layer& layer, std::size_t chunk, std::span<const float* const> embeddings,
                       std::vector<Layer>& layers, int frames) {
    const std::size_t channels = embeddings.size();
    const int inWidth = layer.before ? layer.before->inputWidth() : layer.layer->inputSize();
    if (chunk == 0) {
        // Made here, left uninitialised: the steps fill the pages as they
        // go, where zeroing tens of megabytes would hold up the first
        // chunk. The readers of any layer start after its first hand-over,
        // so the source's rows exist by now.
        layer.output.clear();
        for (std::size_t c = 0; c < channels; ++c)
            layer.output.emplace_back(static_cast<std::size_t>(frames) * outputWidth(layer));
        layer.h.assign(channels * GRULayer::size, 0.0f);
        layer.mapped.resize(channels);
        for (std::vector<HostRows>& slot : layer.projected) slot.resize(channels);
        layer.hidden.resize(channels);
        layer.input.assign(embeddings.begin(), embeddings.end());
        if (layer.source >= 0)
            for (std::size_t c = 0; c < channels; ++c)
                layer.input[c] = layers[static_cast<std::size_t>(layer.source)].output[c].data();
    }
    const int first = static_cast<int>(chunk) * kWaveFrames;
    const int n = std::min(first + kWaveFrames, frames) - first;
    std::vector<HostRows>& projected = layer.projected[chunk % 2];
    for (std::size_t c = 0; c < channels; ++c) {
        const float* x = layer.input[c] + static_cast<std::size_t>(first) * inWidth;
        if (layer.before) {
            layer.mapped[c].resize(static_cast<std::size_t>(n) * layer.before->outputWidth());
            layer.before->rows(x, n, layer.mapped[c].data());
            x = layer.mapped[c].data();
        }
        projected[c].resize(static_cast<std::size_t>(n) * kGates);
        layer.layer->project(x, n, projected[c].data());
    }
}

// The recurrence over a projected chunk, once the chunk before it has
// stepped, then the output map; hands the frames on.
void stepLayerChunk(Layer& layer, std::size_t index, std::size_t chunk, int frames, Progress& progress,
                    const std::function<void()>& check) {
    const std::size_t channels = layer.h.size() / GRULayer::size;
    const int outWidth = outputWidth(layer);
    const int first = static_cast<int>(chunk) * kWaveFrames;
    const int end = std::min(first + kWaveFrames, frames), n = end - first;
    std::vector<const float*> from;
    std::vector<float*> into;
    for (std::size_t c = 0; c < channels; ++c) {
        from.push_back(layer.projected[chunk % 2][c].data());
        if (layer.after) {
            layer.hidden[c].resize(static_cast<std::size_t>(n) * GRULayer::size);
            into.push_back(layer.hidden[c].data());
        } else {
            into.push_back(layer.output[c].data() + static_cast<std::size_t>(first) * GRULayer::size);
        }
    }
    layer.layer->step(from, into, first, end, layer.h, check);
    if (layer.after)
        for (std::size_t c = 0; c < channels; ++c)
            layer.after->rows(layer.hidden[c].data(), n, layer.output[c].data() + static_cast<std::size_t>(first) * outWidth);
    progress.publish(index, end);
}

std::size_t chunksOf(int frames) { return static_cast<std::size_t>((frames + kWaveFrames - 1) / kWaveFrames); }

}  // namespace

struct RecurrentWave::State {
    std::vector<Layer> layers;
    std::array<std::size_t, 3> outputs{};  // the layers of encoded, masks and filterHidden
    Progress progress;
    explicit State(std::size_t count) : progress(count) {}
};

namespace {

std::vector<Layer> orderedLayers(const SqueezedGRU& encoder, const SqueezedGRU& erbDecoder,
                                 const SqueezedGRU& filterDecoder, std::array<std::size_t, 3>& outputs) {
    // Layers in an order where each reads only an earlier one: the pool
    // starts tasks in index order, so a waiting layer's source has always
    // started, and on one thread the layers simply run one after the other.
    std::vector<Layer> layers;
    std::vector<std::size_t> encoderLayers, erbLayers, filterLayers;
    addStack(layers, encoder, -1, encoderLayers);
    const int encoded = static_cast<int>(encoderLayers.back());
    std::vector<Layer> erb, filter;
    std::vector<std::size_t> erbLocal, filterLocal;
    addStack(erb, erbDecoder, encoded, erbLocal);
    addStack(filter, filterDecoder, encoded, filterLocal);
    // Interleave the decoders' layers by depth, renumbering their sources.
    const std::size_t base = layers.size();
    std::vector<std::size_t> erbAt(erb.size()), filterAt(filter.size());
    for (std::size_t depth = 0, next = base; depth < std::max(erb.size(), filter.size()); ++depth) {
        if (depth < erb.size()) erbAt[depth] = next++;
        if (depth < filter.size()) filterAt[depth] = next++;
    }
    layers.resize(base + erb.size() + filter.size());
    for (std::size_t d = 0; d < erb.size(); ++d) {
        if (d > 0) erb[d].source = static_cast<int>(erbAt[d - 1]);
        layers[erbAt[d]] = std::move(erb[d]);
    }
    for (std::size_t d = 0; d < filter.size(); ++d) {
        if (d > 0) filter[d].source = static_cast<int>(filterAt[d - 1]);
        layers[filterAt[d]] = std::move(filter[d]);
    }
    outputs = {encoderLayers.back(), erbAt.back(), filterAt.back()};
    return layers;
}

}  // namespace

RecurrentWave::RecurrentWave(const SqueezedGRU& encoder, const SqueezedGRU& erbDecoder,
                             const SqueezedGRU& filterDecoder, int frames)
    : frames_(frames) {
    std::array<std::size_t, 3> outputs{};
    std::vector<Layer> layers = orderedLayers(encoder, erbDecoder, filterDecoder, outputs);
    state_ = std::make_unique<State>(layers.size());
    state_->outputs = outputs;
    state_->layers = std::move(layers);
}

RecurrentWave::~RecurrentWave() = default;

std::size_t RecurrentWave::layers() const noexcept { return state_->layers.size(); }

bool RecurrentWave::runLayer(std::size_t index, std::span<const float* const> embeddings,
                             const std::function<void()>& check) {
    const int source = this->source(index);
    for (std::size_t chunk = 0; chunk < chunks(); ++chunk) {
        if (source >= 0 && !state_->progress.await(static_cast<std::size_t>(source), chunkEnd(chunk))) return false;
        projectChunk(index, chunk, embeddings);
        stepChunk(index, chunk, check);
    }
    return true;
}

std::size_t RecurrentWave::chunks() const noexcept { return chunksOf(frames_); }

int RecurrentWave::chunkEnd(std::size_t chunk) const noexcept {
    return std::min(static_cast<int>(chunk + 1) * kWaveFrames, frames_);
}

int RecurrentWave::source(std::size_t layer) const { return state_->layers[layer].source; }

std::array<std::size_t, 3> RecurrentWave::outputLayers() const noexcept { return state_->outputs; }

void RecurrentWave::projectChunk(std::size_t layer, std::size_t chunk, std::span<const float* const> embeddings) {
    try {
        projectLayerChunk(state_->layers[layer], chunk, embeddings, state_->layers, frames_);
    } catch (...) {
        stop();
        throw;
    }
}

void RecurrentWave::stepChunk(std::size_t layer, std::size_t chunk, const std::function<void()>& check) {
    try {
        stepLayerChunk(state_->layers[layer], layer, chunk, frames_, state_->progress, check);
    } catch (...) {
        stop();
        throw;
    }
}

void RecurrentWave::stop() { state_->progress.stop(); }

const float* RecurrentWave::encoded(std::size_t channel) const {
    return state_->layers[state_->outputs[0]].output[channel].data();
}
const float* RecurrentWave::masks(std::size_t channel) const {
    return state_->layers[state_->outputs[1]].output[channel].data();
}
const float* RecurrentWave::filterHidden(std::size_t channel) const {
    return state_->layers[state_->outputs[2]].output[channel].data();
}

RecurrentOutputs RecurrentWave::take() {
    const auto rows = [&](std::size_t layer) {
        std::vector<HostRows> out;
        for (const FrameBuffer& channel : state_->layers[state_->outputs[layer]].output)
            out.emplace_back(channel.data(), channel.data() + channel.size());
        return out;
    };
    return RecurrentOutputs{rows(0), rows(1), rows(2)};
}

RecurrentOutputs recurrentStage(const SqueezedGRU& encoder, const SqueezedGRU& erbDecoder,
                                const SqueezedGRU& filterDecoder, const std::vector<HostRows>& embeddings,
                                int frames, const CancellationCheck& check) {
    RecurrentWave wave(encoder, erbDecoder, filterDecoder, frames);
    SharedCheck shared(check);
    const std::function<void()> sharedCheck = std::ref(shared);
    std::vector<const float*> rows;
    for (const HostRows& channel : embeddings) rows.push_back(channel.data());
    ComputePool::shared().parallelFor(wave.layers(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) wave.runLayer(i, rows, sharedCheck);
    });
    return wave.take();
}

}  // namespace bc::dfn
