/*
 * Runs stacked GRU layers, and the grouped linear maps before and after them, on row-major host
 * float arrays. Construction copies the weights to the host once, transposed so that rows of
 * frames multiply from the left. A run first projects the input of all frames, which can be spread
 * over the pool because no frame depends on another. The recurrence then walks the frames in
 * order, since each one needs the state left by the one before. That state belongs to the caller,
 * not to the layer, so the layer's run methods stay const.
 */
#include "engines/DeepFilter/GRU.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/DeepFilter/HotKernels.h"
#include "engines/DeepFilter/Lanes.h"
#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/HostRuntime/PooledProducts.h"
#include "platform/concurrency/ComputePool.h"

namespace bc::dfn {

namespace {

// 768 values per frame in three blocks of 256: reset, update, candidate. The offsets 0, n and 2 *
// n in the gate arithmetic rely on this order.
constexpr int kGates = 3 * GRULayer::size;

using namespace lanes;

// One step of the gates for all 256 units: `pre` holds the input projection
// of the frame, `gh` the hidden product plus the hidden bias.
__attribute__((target_clones("avx2", "default")))
void gates(const float* pre, const float* gh, float* h) {
    constexpr int n = GRULayer::size;
    // The loop has no scalar tail, so a lane count that does not divide 256 would run past the
    // state.
    static_assert(n % lanes::count == 0);
    for (int i = 0; i < n; i += lanes::count) {
        const Lanes reset = 1.0f / (1.0f + exponential(-(load(pre + i) + load(gh + i))));
        const Lanes update = 1.0f / (1.0f + exponential(-(load(pre + n + i) + load(gh + n + i))));
        // Reset scales the hidden product, bias included, rather than the state before the
        // product. This is why one product per step can serve all three gates.
        const Lanes v = load(pre + 2 * n + i) + reset * load(gh + 2 * n + i);
        const Lanes candidate = lanes::tanh(v);
        // The old state is read before its lanes are overwritten, so h updates in place. With
        // update 0.75, candidate 0.8 and old state 0.4, the new state is 0.25 * 0.8 + 0.75 * 0.4 =
        // 0.5.
        store(h + i, (1.0f - update) * candidate + update * load(h + i));
    }
}

}  // namespace

void SharedCheck::operator()() {
    // Held while the check runs, so a task that waited here sees an exception stored by the one
    // before it.
    std::lock_guard lock(mutex_);
    if (stopped_) std::rethrow_exception(stopped_);
    try {
        check_();
    } catch (...) {
        stopped_ = std::current_exception();
        throw;
    }
}

GRULayer::GRULayer(WeightReader& reader, const std::string& prefix, int layer, int inputSize) : inputSize_(inputSize) {
    const std::string k = std::to_string(layer);
    const mx::array weightIn = reader.array(prefix + ".weight_ih_l" + k, {kGates, inputSize});
    const mx::array biasIn = reader.array(prefix + ".bias_ih_l" + k, {kGates});
    const mx::array weightHidden = reader.array(prefix + ".weight_hh_l" + k, {kGates, size});
    const mx::array biasHidden = reader.array(prefix + ".bias_hh_l" + k, {kGates});
    mlxrt::withErrorScope("GRULayer.init", [&] {
        inputWeight_ = mlxrt::hostFloats(mx::transpose(weightIn, {1, 0}));
        inputBias_ = mlxrt::hostFloats(biasIn);
        // The panel width must be the one the kernel set's hiddenProduct reads, so both come from
        // hotKernels().
        hiddenPanels_ = hiddenPanels(mlxrt::hostFloats(mx::transpose(weightHidden, {1, 0})).data(),
                                     hotKernels().hiddenPanelWidth);
        hiddenBias_ = mlxrt::hostFloats(biasHidden);
    });
}

mx::array GRULayer::run(const mx::array& x, const CancellationCheck& check) const {
    const int frames = x.shape(0);
    std::vector<HostRows> in;
    // Only the conversion to host floats needs the error scope; the recurrence below works on
    // plain vectors.
    in.push_back(mlxrt::withErrorScope("GRULayer.run", [&] { return mlxrt::hostFloats(x); }));
    const std::vector<HostRows> out = run(in, frames, check);
    return mx::array(out.front().data(), {frames, size}, mx::float32);
}

std::vector<HostRows> GRULayer::run(const std::vector<HostRows>& x, int frames, const CancellationCheck& check) const {
    const int channels = static_cast<int>(x.size());
    std::vector<HostRows> projected(x.size());
    // Sized for all channels before any pointer is taken, so the addresses gathered in the loop
    // stay valid through the recurrence.
    std::vector<HostRows> output(x.size(), HostRows(static_cast<std::size_t>(frames) * size));
    std::vector<const float*> from;
    std::vector<float*> into;
    for (int c = 0; c < channels; ++c) {
        projected[c].resize(static_cast<std::size_t>(frames) * kGates);
        mlxrt::pooledProduct(x[c].data(), inputSize_, inputWeight_.data(), kGates, inputBias_.data(),
                             projected[c].data(), kGates, frames, inputSize_, kGates);
        from.push_back(projected[c].data());
        into.push_back(output[c].data());
    }
    // Every channel starts from a zero state, so separate runs share nothing.
    std::vector<float> h(static_cast<std::size_t>(channels) * size, 0.0f);
    step(from, into, 0, frames, h, check);
    return output;
}

void GRULayer::project(const float* x, int rows, float* out) const {
    if (rows <= 0) return;
    // The bias goes into each output row first; the product then adds to it, because its beta is
    // 1.
    for (int r = 0; r < rows; ++r) std::copy(inputBias_.begin(), inputBias_.end(), out + static_cast<std::size_t>(r) * kGates);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, kGates, inputSize_, 1.0f, x, inputSize_,
                inputWeight_.data(), kGates, 1.0f, out, kGates);
}

void GRULayer::step(const std::vector<const float*>& projected, const std::vector<float*>& out, int first, int end,
                    std::vector<float>& h, const CancellationCheck& check) const {
    const int channels = static_cast<int>(projected.size());
    std::vector<float> gh(static_cast<std::size_t>(channels) * kGates);
    const HotKernels& kernels = hotKernels();
    for (int t = first; t < end; ++t) {
        // Tests the absolute frame number, not the offset from first: a call for frames 1000 to
        // 3000 checks at 1024 and 2048, and one for 1 to 1000 does not check at all.
        if (t % checkInterval == 0) check();
        // Reads the states of all channels before the loop below changes any of them; h must hold
        // channels * 256 floats.
        kernels.hiddenProduct(hiddenPanels_.data(), hiddenBias_.data(), h.data(), channels, gh.data());
        // The state carries over between calls, but the row pointers start at frame first, so rows
        // count from there.
        const std::size_t row = static_cast<std::size_t>(t - first);
        for (int c = 0; c < channels; ++c) {
            float* hc = h.data() + static_cast<std::size_t>(c) * size;
            gates(projected[c] + row * kGates, gh.data() + static_cast<std::size_t>(c) * kGates, hc);
            std::copy(hc, hc + size, out[c] + row * size);
        }
    }
}

RectifiedGroupedLinear RectifiedGroupedLinear::make(WeightReader& reader, const std::string& name, const mx::Shape& shape) {
    const mx::array weight = reader.array(name, shape);
    // The shape is read as groups, inputs per group, outputs per group.
    RectifiedGroupedLinear linear{shape[0], shape[1], shape[2], {}};
    linear.weight = mlxrt::withErrorScope("GroupedLinear.init", [&] { return mlxrt::hostFloats(weight); });
    return linear;
}

HostRows RectifiedGroupedLinear::forward(const HostRows& x, int frames) const {
    HostRows y(static_cast<std::size_t>(frames) * outputWidth());
    const std::size_t grain = ComputePool::grainFor(static_cast<std::size_t>(frames), 64);
    // Frames are independent, so each task writes its own range of rows in y and needs no lock.
    ComputePool::shared().parallelFor(static_cast<std::size_t>(frames), grain, [&](std::size_t begin, std::size_t end) {
        rows(x.data() + begin * inputWidth(), static_cast<int>(end - begin), y.data() + begin * outputWidth());
    });
    return y;
}

void RectifiedGroupedLinear::rows(const float* x, int frames, float* y) const {
    if (frames <= 0) return;
    const int width = groups * out;
    // Each group multiplies its own slice of columns, with the full row width as stride. With 2
    // groups of 3 inputs, group 1 starts at x + 3 and steps 6 floats per frame.
    for (int g = 0; g < groups; ++g)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, frames, out, in, 1.0f, x + static_cast<std::size_t>(g) * in,
                    groups * in, weight.data() + static_cast<std::size_t>(g) * in * out, out, 0.0f,
                    y + static_cast<std::size_t>(g) * out, width);
    for (std::size_t i = 0, n = static_cast<std::size_t>(frames) * width; i < n; ++i) y[i] = std::max(y[i], 0.0f);
}

SqueezedGRU SqueezedGRU::make(WeightReader& reader, const std::string& prefix, const mx::Shape& inputShape,
                              int layerCount, std::optional<mx::Shape> outputShape) {
    // The GRU layers are built for 256 inputs, so groups times outputs of this projection has to
    // be 256.
    SqueezedGRU gru{RectifiedGroupedLinear::make(reader, prefix + ".linear_in.0.weight", inputShape), {}, std::nullopt};
    for (int k = 0; k < layerCount; ++k)
        gru.layers.push_back(std::make_shared<const GRULayer>(reader, prefix + ".gru", k, GRULayer::size));
    if (outputShape) gru.output = RectifiedGroupedLinear::make(reader, prefix + ".linear_out.0.weight", *outputShape);
    return gru;
}

std::vector<HostRows> SqueezedGRU::forward(const std::vector<HostRows>& x, int frames,
                                           const CancellationCheck& check) const {
    std::vector<HostRows> y;
    for (const HostRows& channel : x) y.push_back(input.forward(channel, frames));
    // Each layer finishes all frames before the next begins, and its output replaces its input.
    // Without an output projection the result stays 256 wide.
    for (const auto& layer : layers) y = layer->run(y, frames, check);
    if (output)
        for (HostRows& channel : y) channel = output->forward(channel, frames);
    return y;
}

}  // namespace bc::dfn
