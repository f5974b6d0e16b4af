#pragma once
// Recurrent layers of the fast network. The recurrence runs on the host,
// frame after frame: the input projection of all frames is one array
// product, each step one product of the states of all channels with the
// hidden weights, and the gate arithmetic.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <mlx/array.h>

#include "engines/DeepFilter/Layers.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::dfn {

// One channel's rows on the host, frames x width, row-major.
using HostRows = std::vector<float>;

// A cancellation check that parallel tasks may share: calls are serialised,
// and once it has thrown, later calls rethrow that exception without running
// the check again.
class SharedCheck {
public:
    explicit SharedCheck(const CancellationCheck& check) : check_(check) {}
    void operator()();

private:
    const CancellationCheck& check_;
    std::mutex mutex_;
    std::exception_ptr stopped_;
};

// One GRU layer of hidden size 256 (PyTorch equations, gates reset, update, new).
class GRULayer {
public:
    static constexpr int size = 256;
    // Every this many frames the layer calls the cancellation check.
    static constexpr int checkInterval = 1024;

    GRULayer(WeightReader& reader, const std::string& prefix, int layer, int inputSize);

    // x [T, in] -> [T, 256]; throws whatever `check` throws.
    mx::array run(const mx::array& x, const CancellationCheck& check) const;
    // Several channels of `frames` rows each, advanced together: each step is
    // one [channels, 256] x [256, 768] product, so the weights are read once
    // for all of them. Checks once per interval, whatever the channel count.
    std::vector<HostRows> run(const std::vector<HostRows>& x, int frames, const CancellationCheck& check) const;

    int inputSize() const noexcept { return inputSize_; }
    // The input projection (bias included) of `rows` frames on the calling
    // thread: x [rows, in] -> out [rows, 768].
    void project(const float* x, int rows, float* out) const;
    // Frames [first, end) of every channel, from the state `h` [channels, 256]
    // (updated): projected[c] and out[c] point at the rows of frame `first`.
    // Checks at every frame that is a multiple of the interval.
    void step(const std::vector<const float*>& projected, const std::vector<float*>& out, int first, int end,
              std::vector<float>& h, const CancellationCheck& check) const;

private:
    int inputSize_;
    std::vector<float> inputWeight_;  // [in, 768]
    std::vector<float> inputBias_;    // [768]
    // The right-multiplying hidden weights (the transpose of PyTorch's
    // weight_hh, [256, 768]) in the panels the step's own product reads, laid
    // out once here: a library product would lay them out again on every
    // step, for a product of one or two rows. And the hidden bias.
    std::vector<float> hiddenPanels_;
    std::vector<float> hiddenBias_;
};

// Block-diagonal linear map on the host, then a rectifier.
struct RectifiedGroupedLinear {
    int groups = 0, in = 0, out = 0;
    std::vector<float> weight;  // [groups, in, out]

    static RectifiedGroupedLinear make(WeightReader& reader, const std::string& name, const mx::Shape& shape);
    HostRows forward(const HostRows& x, int frames) const;  // [T, G * I] -> [T, G * O]
    // The same for `frames` rows on the calling thread, into y.
    void rows(const float* x, int frames, float* y) const;
    int inputWidth() const noexcept { return groups * in; }
    int outputWidth() const noexcept { return groups * out; }
};

// Grouped projection in, stacked GRU layers, optional grouped projection out;
// all on the host, outside the array library's lock.
struct SqueezedGRU {
    RectifiedGroupedLinear input;
    std::vector<std::shared_ptr<const GRULayer>> layers;
    std::optional<RectifiedGroupedLinear> output;

    static SqueezedGRU make(WeightReader& reader, const std::string& prefix, const mx::Shape& inputShape,
                            int layerCount, std::optional<mx::Shape> outputShape);
    // Channels of [T, in] -> [T, out].
    std::vector<HostRows> forward(const std::vector<HostRows>& x, int frames, const CancellationCheck& check) const;
};

}  // namespace bc::dfn
