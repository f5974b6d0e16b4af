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

// Eight lanes of float in GCC's generic vector extension: the clones below
// compile it to SSE or AVX2 without intrinsics.
using Lanes = float __attribute__((vector_size(32)));
using IntLanes = std::int32_t __attribute__((vector_size(32)));
constexpr int kLanes = 8;

inline Lanes splat(float v) { return Lanes{} + v; }

inline Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// e^x to within two units in the last place for x in [-87, 88] (Cephes'
// polynomial after range reduction); inputs outside are clamped.
inline Lanes exponential(Lanes x) {
    x = x < splat(-87.0f) ? splat(-87.0f) : x;
    x = x > splat(88.0f) ? splat(88.0f) : x;
    const Lanes scaled = x * 1.44269504088896341f + 0.5f;
    IntLanes k = __builtin_convertvector(scaled, IntLanes);
    Lanes kf = __builtin_convertvector(k, Lanes);
    const IntLanes above = kf > scaled;  // truncation rounded up a negative value: floor
    k += above;                          // true lanes are -1
    kf = __builtin_convertvector(k, Lanes);
    const Lanes r = (x - kf * 0.693359375f) + kf * 2.12194440e-4f;
    Lanes p = splat(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const IntLanes bits = (k + 127) << 23;
    Lanes power;
    std::memcpy(&power, &bits, sizeof power);
    return p * power;
}

// One step of the gates for all 256 units: `pre` holds the input projection
// of the frame, `gh` the hidden product plus the hidden bias.
__attribute__((target_clones("avx2", "default")))
void gates(const float* pre, const float* gh, float* h) {
    constexpr int n = GRULayer::size;
    static_assert(n % kLanes == 0);
    for (int i = 0; i < n; i += kLanes) {
        const Lanes reset = 1.0f / (1.0f + exponential(-(load(pre + i) + load(gh + i))));
        const Lanes update = 1.0f / (1.0f + exponential(-(load(pre + n + i) + load(gh + n + i))));
        const Lanes v = load(pre + 2 * n + i) + reset * load(gh + 2 * n + i);
        const Lanes candidate = 1.0f - 2.0f / (exponential(2.0f * v) + 1.0f);  // tanh(v)
        store(h + i, (1.0f - update) * candidate + update * load(h + i));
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
    std::vector<float> gh(kGates);
    const float* wh = hiddenWeight_.data();
    for (int t = 0; t < frames; ++t) {
        if (t % checkInterval == 0) check();
        std::copy(hiddenBias_.begin(), hiddenBias_.end(), gh.begin());
        cblas_sgemv(CblasRowMajor, CblasTrans, size, kGates, 1.0f, wh, kGates, h.data(), 1, 1.0f, gh.data(), 1);
        gates(projected.data() + static_cast<std::size_t>(t) * kGates, gh.data(), h.data());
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
