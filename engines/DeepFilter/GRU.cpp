#include "engines/DeepFilter/GRU.h"

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/Runtime/MlxRuntime.h"

namespace bc::dfn {

namespace {

constexpr int kGates = 3 * GRULayer::size;

std::vector<float> hostCopy(const mx::array& a) {
    std::lock_guard lock(mlxrt::mlxLock());
    mx::array contiguous = mx::contiguous(a);
    mx::eval(contiguous);
    const float* data = contiguous.data<float>();
    return std::vector<float>(data, data + contiguous.size());
}

// e^x for x in [-87, 88] to within two units in the last place (Cephes'
// polynomial after range reduction), written so that the compiler can
// vectorise the loops over the gates; std::exp cannot be vectorised.
inline float exponential(float x) {
    x = std::clamp(x, -87.0f, 88.0f);
    const float k = std::nearbyint(x * 1.44269504088896341f);
    const float r = (x - k * 0.693359375f) + k * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const std::int32_t bits = (static_cast<std::int32_t>(k) + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

// One step of the gates for all 256 units: `pre` holds the input projection
// of the frame, `gh` the hidden product plus the hidden bias.
__attribute__((target_clones("avx2", "default")))
void gates(const float* pre, const float* gh, float* h, float* scratch) {
    constexpr int n = GRULayer::size;
    float* reset = scratch;
    float* update = scratch + n;
    for (int i = 0; i < 2 * n; ++i) scratch[i] = 1.0f / (1.0f + exponential(-(pre[i] + gh[i])));
    for (int i = 0; i < n; ++i) {
        const float v = pre[2 * n + i] + reset[i] * gh[2 * n + i];
        const float candidate = 1.0f - 2.0f / (exponential(2.0f * v) + 1.0f);  // tanh(v)
        h[i] = (1.0f - update[i]) * candidate + update[i] * h[i];
    }
}

}  // namespace

GRULayer::GRULayer(WeightReader& reader, const std::string& prefix, int layer, int inputSize)
    : inputWeight_(mx::array(0.0f)), inputBias_(mx::array(0.0f)) {
    const std::string k = std::to_string(layer);
    const mx::array weightIn = reader.array(prefix + ".weight_ih_l" + k, {kGates, inputSize});
    inputBias_ = reader.array(prefix + ".bias_ih_l" + k, {kGates});
    const mx::array weightHidden = reader.array(prefix + ".weight_hh_l" + k, {kGates, size});
    const mx::array biasHidden = reader.array(prefix + ".bias_hh_l" + k, {kGates});
    inputWeight_ = reader.keep(mx::transpose(weightIn, {1, 0}));
    hiddenWeight_ = mlxrt::withErrorScope("GRULayer.init", [&] { return hostCopy(mx::transpose(weightHidden, {1, 0})); });
    hiddenBias_ = mlxrt::withErrorScope("GRULayer.init", [&] { return hostCopy(biasHidden); });
}

mx::array GRULayer::run(const mx::array& x, const CancellationCheck& check) const {
    const int frames = x.shape(0);
    const std::vector<float> projected =
        mlxrt::withErrorScope("GRULayer.run", [&] { return hostCopy(mx::matmul(x, inputWeight_) + inputBias_); });
    std::vector<float> output(static_cast<std::size_t>(frames) * size);
    std::vector<float> h(size, 0.0f);
    std::vector<float> gh(kGates), scratch(2 * size);
    const float* wh = hiddenWeight_.data();
    for (int t = 0; t < frames; ++t) {
        if (t % checkInterval == 0) check();
        std::copy(hiddenBias_.begin(), hiddenBias_.end(), gh.begin());
        cblas_sgemv(CblasRowMajor, CblasTrans, size, kGates, 1.0f, wh, kGates, h.data(), 1, 1.0f, gh.data(), 1);
        gates(projected.data() + static_cast<std::size_t>(t) * kGates, gh.data(), h.data(), scratch.data());
        std::copy(h.begin(), h.end(), output.begin() + static_cast<std::ptrdiff_t>(t) * size);
    }
    return mx::array(output.data(), {frames, size}, mx::float32);
}

SqueezedGRU SqueezedGRU::make(WeightReader& reader, const std::string& prefix, const mx::Shape& inputShape,
                              int layerCount, std::optional<mx::Shape> outputShape) {
    SqueezedGRU gru{GroupedLinear::make(reader, prefix + ".linear_in.0.weight", inputShape), {}, std::nullopt};
    for (int k = 0; k < layerCount; ++k)
        gru.layers.push_back(std::make_shared<const GRULayer>(reader, prefix + ".gru", k, GRULayer::size));
    if (outputShape) gru.output = GroupedLinear::make(reader, prefix + ".linear_out.0.weight", *outputShape);
    return gru;
}

mx::array SqueezedGRU::forward(const mx::array& x, const CancellationCheck& check) const {
    mx::array y = mx::maximum(input.forward(x), mx::array(0.0f));
    for (const auto& layer : layers) y = layer->run(y, check);
    if (output) y = mx::maximum(output->forward(y), mx::array(0.0f));
    return y;
}

}  // namespace bc::dfn
