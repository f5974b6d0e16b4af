#include "engines/DeepFilter/RecurrentStage.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <span>
#include <functional>
#include <mutex>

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
    const GRULayer* layer;
    const RectifiedGroupedLinear* before = nullptr;
    const RectifiedGroupedLinear* after = nullptr;
    int source = -1;  // the layer whose output this one reads; -1: the embeddings
    std::vector<HostRows> output;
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
    // False when the stage stopped first. While the frames are not there,
    // runs `help` (other work of the caller's, if any) until it has none left.
    bool await(std::size_t layer, int frames, const std::function<bool()>& help) {
        std::unique_lock lock(mutex_);
        while (help && !stopped_ && ready_[layer] < frames) {
            lock.unlock();
            const bool helped = help();
            lock.lock();
            if (!helped) break;
        }
        changed_.wait(lock, [&] { return stopped_ || ready_[layer] >= frames; });
        return !stopped_;
    }
    bool awaitAll(std::span<const std::size_t> layers, int frames) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return stopped_ || std::all_of(layers.begin(), layers.end(), [&](std::size_t l) { return ready_[l] >= frames; });
        });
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
        Layer layer{stack.layers[k].get(), nullptr, nullptr, -1, {}};
        if (k == 0) layer.before = &stack.input;
        if (k + 1 == stack.layers.size() && stack.output) layer.after = &*stack.output;
        layer.source = k == 0 ? source : static_cast<int>(indices.back());
        indices.push_back(layers.size());
        layers.push_back(std::move(layer));
    }
}

int outputWidth(const Layer& layer) { return layer.after ? layer.after->outputWidth() : GRULayer::size; }

bool run(Layer& layer, std::size_t index, std::span<const float* const> embeddings, std::vector<Layer>& layers,
         int frames, Progress& progress, const std::function<bool(int)>& inputReady, const std::function<bool()>& help,
         const std::function<void()>& check) {
    const std::size_t channels = embeddings.size();
    // The source layer's rows, once it has handed over its first frames.
    std::vector<const float*> input(embeddings.begin(), embeddings.end());
    const int inWidth = layer.before ? layer.before->inputWidth() : layer.layer->inputSize();
    const int outWidth = outputWidth(layer);
    constexpr int kGates = 3 * GRULayer::size;
    // Made here, so that the layers zero their outputs side by side; the
    // readers of any layer start after its first hand-over.
    layer.output.assign(channels, HostRows(static_cast<std::size_t>(frames) * outWidth));
    std::vector<float> h(channels * GRULayer::size, 0.0f);
    std::vector<HostRows> mapped(channels), projected(channels), hidden(channels);
    for (int first = 0; first < frames; first += kWaveFrames) {
        const int end = std::min(first + kWaveFrames, frames), n = end - first;
        if (layer.source >= 0 ? !progress.await(static_cast<std::size_t>(layer.source), end, help) : !inputReady(end))
            return false;
        if (layer.source >= 0 && first == 0)
            for (std::size_t c = 0; c < channels; ++c) input[c] = layers[static_cast<std::size_t>(layer.source)].output[c].data();
        std::vector<const float*> from;
        std::vector<float*> into;
        for (std::size_t c = 0; c < channels; ++c) {
            const float* x = input[c] + static_cast<std::size_t>(first) * inWidth;
            if (layer.before) {
                mapped[c].resize(static_cast<std::size_t>(n) * layer.before->outputWidth());
                layer.before->rows(x, n, mapped[c].data());
                x = mapped[c].data();
            }
            projected[c].resize(static_cast<std::size_t>(n) * kGates);
            layer.layer->project(x, n, projected[c].data());
            from.push_back(projected[c].data());
            if (layer.after) {
                hidden[c].resize(static_cast<std::size_t>(n) * GRULayer::size);
                into.push_back(hidden[c].data());
            } else {
                into.push_back(layer.output[c].data() + static_cast<std::size_t>(first) * GRULayer::size);
            }
        }
        layer.layer->step(from, into, first, end, h, check);
        if (layer.after)
            for (std::size_t c = 0; c < channels; ++c)
                layer.after->rows(hidden[c].data(), n, layer.output[c].data() + static_cast<std::size_t>(first) * outWidth);
        progress.publish(index, end);
    }
    return true;
}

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
    layers.resize(base + erb.size() + filter.size(), Layer{nullptr, nullptr, nullptr, -1, {}});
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
                             const std::function<bool(int)>& inputReady, const std::function<bool()>& help,
                             const std::function<void()>& check) {
    try {
        return run(state_->layers[index], index, embeddings, state_->layers, frames_, state_->progress, inputReady,
                   help, check);
    } catch (...) {
        stop();
        throw;
    }
}

bool RecurrentWave::awaitOutputs(int frames) { return state_->progress.awaitAll(state_->outputs, frames); }

void RecurrentWave::stop() { state_->progress.stop(); }

const HostRows& RecurrentWave::encoded(std::size_t channel) const {
    return state_->layers[state_->outputs[0]].output[channel];
}
const HostRows& RecurrentWave::masks(std::size_t channel) const {
    return state_->layers[state_->outputs[1]].output[channel];
}
const HostRows& RecurrentWave::filterHidden(std::size_t channel) const {
    return state_->layers[state_->outputs[2]].output[channel];
}

RecurrentOutputs RecurrentWave::take() {
    std::vector<Layer>& layers = state_->layers;
    return RecurrentOutputs{std::move(layers[state_->outputs[0]].output), std::move(layers[state_->outputs[1]].output),
                            std::move(layers[state_->outputs[2]].output)};
}

RecurrentOutputs recurrentStage(const SqueezedGRU& encoder, const SqueezedGRU& erbDecoder,
                                const SqueezedGRU& filterDecoder, const std::vector<HostRows>& embeddings,
                                int frames, const CancellationCheck& check) {
    RecurrentWave wave(encoder, erbDecoder, filterDecoder, frames);
    SharedCheck shared(check);
    const std::function<void()> sharedCheck = std::ref(shared);
    const std::function<bool(int)> ready = [](int) { return true; };
    std::vector<const float*> rows;
    for (const HostRows& channel : embeddings) rows.push_back(channel.data());
    ComputePool::shared().parallelFor(wave.layers(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) wave.runLayer(i, rows, ready, {}, sharedCheck);
    });
    return wave.take();
}

}  // namespace bc::dfn
