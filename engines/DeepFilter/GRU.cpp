#include "engines/DeepFilter/GRU.h"

#include <cblas.h>

#include <cmath>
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

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

GRULayer::GRULayer(WeightReader& reader, const std::string& prefix, int layer, int inputSize)
    : inputWeight_(mx::array(0.0f)), inputBias_(mx::array(0.0f)) {
    const std::string k = std::to_string(layer);
    const mx::array weightIn = reader.array(prefix + ".weight_ih_l" + k, {kGates, inputSize});
    inputBias_ = reader.array(prefix + ".bias_ih_l" + k, {kGates});
    const mx::array weightHidden = reader.array(prefix + ".weight_hh_l" + k, {kGates, size});
    const mx::array biasHidden = reader.array(prefix + ".bias_hh_l" + k, {kGates});
    inputWeight_ = reader.keep(mx::transpose(weightIn, {1, 0}));
    hiddenWeight_ = mlxrt::withErrorScope("GRULayer.init", [&] { return hostCopy(weightHidden); });
    hiddenBias_ = mlxrt::withErrorScope("GRULayer.init", [&] { return hostCopy(biasHidden); });
}

mx::array GRULayer::run(const mx::array& x, const CancellationCheck& check) const {
    const int frames = x.shape(0);
    const std::vector<float> projected =
        mlxrt::withErrorScope("GRULayer.run", [&] { return hostCopy(mx::matmul(x, inputWeight_) + inputBias_); });
    std::vector<float> output(static_cast<std::size_t>(frames) * size);
    std::vector<float> h(size, 0.0f);
    std::vector<float> gh(kGates);
    const float* wh = hiddenWeight_.data();
    const float* bh = hiddenBias_.data();
    for (int t = 0; t < frames; ++t) {
        if (t % checkInterval == 0) check();
        cblas_sgemv(CblasRowMajor, CblasNoTrans, kGates, size, 1.0f, wh, size, h.data(), 1, 0.0f, gh.data(), 1);
        const float* xi = projected.data() + static_cast<std::size_t>(t) * kGates;
        float* row = output.data() + static_cast<std::size_t>(t) * size;
        for (int i = 0; i < size; ++i) {
            const float r = sigmoid(xi[i] + gh[i] + bh[i]);
            const float z = sigmoid(xi[size + i] + gh[size + i] + bh[size + i]);
            const float n = std::tanh(xi[2 * size + i] + r * (gh[2 * size + i] + bh[2 * size + i]));
            h[i] = (1.0f - z) * n + z * h[i];
            row[i] = h[i];
        }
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
