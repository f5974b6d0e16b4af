/*
 * Loads, prepares and runs the network. Weights travel from loadSEMamba through update into
 * parameters_, which keeps their element types, and prepare then derives from them what the passes
 * read: working_ for the convolutional parts and layers_ for the Mamba layers. forward stacks
 * magnitude and phase into one padded tensor, encodes it at a quarter of the frames and half the
 * bins, runs the trunk, and hands the same trunk output to both decoders before cropping. The
 * convolutional parts exist in a pooled and a library variant that read the same working copies.
 * update empties those copies, so prepare has to follow it before the next pass.
 */
#include "engines/StudioNetwork/SEMamba.h"

#include <mutex>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/StudioNetwork/MambaKernelsAvx512.h"
#include "engines/StudioNetwork/ReuseFailure.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/StudioNetwork/InstanceNorm.h"
#include "engines/HostRuntime/PooledConvolution.h"

namespace bc::reuse {

namespace mx = mlx::core;

namespace {

const char* const kDirections[] = {"forward", "backward"};
const char* const kLayers[] = {"timeMamba", "freqMamba"};

// Block 3 with time set gives "tfMamba.3.timeMamba.". The parameter list and prepare both build
// their keys here, so they cannot drift apart.
std::string layerPrefix(int block, bool time) {
    return "tfMamba." + std::to_string(block) + "." + kLayers[time ? 0 : 1] + ".";
}

void addConvBlock(std::vector<ParameterSpec>& specs, const std::string& prefix, std::vector<int> weight) {
    specs.push_back({prefix + "layers.0.weight", std::move(weight)});
    specs.push_back({prefix + "layers.0.bias", {64}});
    specs.push_back({prefix + "layers.1.weight", {64}});
    specs.push_back({prefix + "layers.1.bias", {64}});
    specs.push_back({prefix + "layers.2.weight", {1}});
}

// Layer i takes 64 * (i + 1) input channels because denseBlock feeds it the block's input and the
// i earlier outputs, 64 channels each: 64, 128, 192, then 256.
void addDenseBlock(std::vector<ParameterSpec>& specs, const std::string& prefix) {
    for (int i = 0; i < 4; ++i) addConvBlock(specs, prefix + "denseBlock.layers." + std::to_string(i) + ".", {64, 3, 3, 64 * (i + 1)});
}

// `channels` is 64 times the upsampling factor, 128 for 2 and 256 for 4. The norm and slope still
// have 64 entries or fewer, since upsample regroups the channels before it normalises.
void addUpsampler(std::vector<ParameterSpec>& specs, const std::string& prefix, int channels) {
    specs.push_back({prefix + "layers.0.conv.weight", {channels, 1, 3, 64}});
    specs.push_back({prefix + "layers.0.conv.bias", {channels}});
    specs.push_back({prefix + "layers.1.weight", {64}});
    specs.push_back({prefix + "layers.1.bias", {64}});
    specs.push_back({prefix + "layers.2.weight", {1}});
}

// Normalises each channel of each batch entry over time and frequency together, so the result
// depends on the whole length of the input. The variance divides by the full count. The 1e-5 keeps
// the root finite for a constant channel: if all its values are 3, centred is 0 and the output is
// just the bias.
mx::array instanceNorm(const mx::array& x, const mx::array& weight, const mx::array& bias) {
    const mx::array mean = mx::mean(x, std::vector<int>{1, 2}, true);
    const mx::array centred = mx::subtract(x, mean);
    const mx::array variance = mx::mean(mx::square(centred), std::vector<int>{1, 2}, true);
    return mx::add(mx::multiply(mx::multiply(centred, mx::rsqrt(mx::add(variance, mx::array(1e-5f)))), weight), bias);
}

// A (3, 3) convolution with padding (d, 1) and dilation (d, 1) along time,
// done as d undilated convolutions over the time phases: the library's
// dilated convolution is many times slower on the CPU.
mx::array dilatedConv3x3(const mx::array& x, const mx::array& w, int d) {
    const int batch = x.shape(0), height = x.shape(1), width = x.shape(2), channels = x.shape(3);
    // Rows needed to make the height a multiple of d, so that all phases have equal length and can
    // be stacked. The outer remainder turns d into 0 when the height already divides: height 5
    // with d 2 gives 1, height 6 gives 0.
    const int extra = (d - height % d) % d;
    const mx::array padded = mx::pad(x, {{0, 0}, {d, d + extra}, {1, 1}, {0, 0}});
    if (d == 1) return mx::conv2d(padded, w);
    const int rows = padded.shape(1), quotient = (height + extra) / d;
    // Phase k takes padded rows k, k + d, k + 2d and so on, so neighbouring rows within a phase
    // lie d apart in the input. For height 5 and d 2 the padded height is 10, each phase has 5
    // rows, and the unpadded 3-row kernel leaves 3, which is `quotient`.
    std::vector<mx::array> phases;
    for (int phase = 0; phase < d; ++phase)
        phases.push_back(mx::conv2d(mx::slice(padded, {0, phase, 0, 0}, {batch, rows, width + 2, channels}, {1, d, 1, 1}), w));
    // Stacking on axis 2 puts the phase index right after the row index, so the reshape
    // interleaves the phases back into time order: phase 0 row 0, phase 1 row 0, phase 0 row 1. In
    // the example that makes 6 rows, and the slice below drops the one that came from `extra`.
    const mx::array joined = mx::reshape(mx::stack(phases, 2), {batch, quotient * d, width, int(w.shape(0))});
    return mx::slice(joined, {0, 0, 0, 0}, {batch, height, width, int(w.shape(0))});
}

// Negative values are scaled by the learned slope and the others pass through: with slope 0.25, -2
// becomes -0.5. The half branch rounds the slope before multiplying and the product after it, so
// both operand and result are half values held in float32.
mx::array prelu(const mx::array& x, const mx::array& slope, bool half) {
    if (half) return roundToHalf(mx::where(mx::less(x, mx::array(0.0f)), mx::multiply(x, roundToHalf(slope)), x));
    return mx::add(mx::maximum(x, mx::array(0.0f)), mx::multiply(slope, mx::minimum(x, mx::array(0.0f))));
}

mx::array f32(const mx::array& a) { return mx::astype(a, mx::float32); }

// The half-precision convolutions' rounding: of the sum, then after the bias.
mlxrt::ConvolutionFinish halfBiasFinish() {
    // Rounding once after the bias would give other values. Half precision has a spacing of 2 just
    // above 2048: a sum of 2048.9 rounds to 2048, and adding a bias of 0.5 rounds to 2048 again,
    // whereas 2049.4 rounded once gives 2050. A row holds its positions one after another,
    // `channels` values each.
    return [](float* row, int positions, int channels, const float* bias) {
        const std::size_t count = std::size_t(positions) * std::size_t(channels);
        if (kernelsAvx512Available()) {
            // The same roundings, a whole row at a time by the conversion instructions.
            roundToHalfAvx512(row, row, count);
            // The bias repeats per position, so it is added between two whole-row roundings. This
            // pass has to stay between them to match the element-wise loop below.
            for (int x = 0; x < positions; ++x)
                for (int c = 0; c < channels; ++c) row[std::size_t(x) * std::size_t(channels) + std::size_t(c)] += bias[c];
            roundToHalfAvx512(row, row, count);
            return;
        }
        for (int x = 0; x < positions; ++x)
            for (int c = 0; c < channels; ++c) {
                float& v = row[std::size_t(x) * std::size_t(channels) + std::size_t(c)];
                v = roundToHalf(roundToHalf(v) + bias[c]);
            }
    };
}

}  // namespace


// The match is exact and case-sensitive; other text, including an empty string, gives nullopt. The
// two spellings are the ones reuseModeName returns, so a name survives the round trip.
std::optional<ReuseMode> reuseModeNamed(std::string_view raw) {
    if (raw == "foldShared") return ReuseMode::foldShared;
    if (raw == "wideScan") return ReuseMode::wideScan;
    return std::nullopt;
}

std::string_view reuseModeName(ReuseMode mode) { return mode == ReuseMode::foldShared ? "foldShared" : "wideScan"; }

// The list is the single source of names and shapes for the constructor and the loader. The fixed
// part is 30 entries for the encoder, 32 for the mask decoder and 34 for the phase decoder. A
// block adds 2 layers of 2 * 9 + 4 = 22, so 30 blocks give 96 + 44 * 30 = 1416.
std::vector<ParameterSpec> semambaParameters(int blocks) {
    std::vector<ParameterSpec> specs;
    addConvBlock(specs, "denseEncoder.conv1.", {64, 1, 1, 2});
    addDenseBlock(specs, "denseEncoder.");
    addConvBlock(specs, "denseEncoder.conv2.", {64, 1, 3, 64});
    for (int n = 0; n < blocks; ++n)
        for (bool time : {true, false}) {
            const std::string layer = layerPrefix(n, time);
            for (const char* direction : kDirections) {
                const std::string d = layer + direction + ".";
                specs.push_back({d + "inProj.weight", {512, 64}});
                specs.push_back({d + "conv1d.weight", {256, 4, 1}});
                specs.push_back({d + "conv1d.bias", {256}});
                // The 36 rows are the 4 inputs of dtProj plus twice the 16 columns of A_log, the
                // usual Mamba split into step size, input and output matrices. Changing one of
                // these sizes means changing the others.
                specs.push_back({d + "xProj.weight", {36, 256}});
                specs.push_back({d + "dtProj.weight", {256, 4}});
                specs.push_back({d + "dtProj.bias", {256}});
                specs.push_back({d + "A_log", {256, 16}});
                specs.push_back({d + "D", {256}});
                specs.push_back({d + "outProj.weight", {64, 256}});
            }
            specs.push_back({layer + "outputProj.weight", {64, 128}});
            specs.push_back({layer + "outputProj.bias", {64}});
            specs.push_back({layer + "norm.weight", {64}});
            specs.push_back({layer + "norm.bias", {64}});
        }
    for (const char* decoder : {"maskDecoder.", "phaseDecoder."}) {
        addDenseBlock(specs, decoder);
        addUpsampler(specs, std::string(decoder) + "upConv1.", 128);
        addUpsampler(specs, std::string(decoder) + "upConv2.", 256);
        if (std::string_view(decoder) == "maskDecoder.") {
            specs.push_back({"maskDecoder.finalConv.weight", {1, 1, 1, 64}});
            specs.push_back({"maskDecoder.finalConv.bias", {1}});
        } else {
            for (const char* part : {"phaseConvR", "phaseConvI"}) {
                specs.push_back({std::string("phaseDecoder.") + part + ".weight", {1, 1, 1, 64}});
                specs.push_back({std::string("phaseDecoder.") + part + ".bias", {1}});
            }
        }
    }
    return specs;
}

// Within the Mamba directions A_log, D and the dtProj bias stay float32, as do each layer's
// outputProj and norm, whose names contain no direction. In the encoder just the convolution
// weights and biases match, not the norms and slopes. Decoder names match neither rule.
bool isHalfParameter(std::string_view name) {
    if (name.starts_with("tfMamba.") &&
        (name.find(".forward.") != std::string_view::npos || name.find(".backward.") != std::string_view::npos) &&
        !name.ends_with(".A_log") && !name.ends_with(".D") && !name.ends_with(".dtProj.bias"))
        return true;
    return name.starts_with("denseEncoder.") && (name.ends_with(".layers.0.weight") || name.ends_with(".layers.0.bias"));
}

SEMamba::SEMamba(int blocks, ReuseMode mode) : blocks_(blocks), mode_(mode) {
    for (const ParameterSpec& spec : semambaParameters(blocks)) {
        const mx::Shape shape(spec.shape.begin(), spec.shape.end());
        // Suffixes choose the starting value: 1 for the skip and norm scales, 0.25 for the prelu
        // slopes, 0 for the rest. All start as float32, and update may replace them with float16
        // because it does not compare element types.
        const bool ones = spec.name.ends_with(".D") || spec.name.ends_with("norm.weight") ||
                          spec.name.ends_with(".layers.1.weight");
        mx::array value = ones ? mx::ones(shape, mx::float32)
                          : spec.name.ends_with(".layers.2.weight") ? mx::full(shape, 0.25f, mx::float32)
                                                                    : mx::zeros(shape, mx::float32);
        parameters_.emplace(spec.name, value);
    }
}

void SEMamba::update(const WeightMap& weights) {
    // Every entry is checked before the first one is stored, so a throw leaves parameters_,
    // working_ and layers_ as they were.
    for (const auto& [name, value] : weights) {
        const auto it = parameters_.find(name);
        if (it == parameters_.end()) throw ReuseFailure::damagedWeights("unexpected parameter " + name);
        if (it->second.shape() != value.shape()) throw ReuseFailure::damagedWeights("shape of " + name);
    }
    // The keys are unique and all known by now, so equal sizes prove that none is left out.
    if (weights.size() != parameters_.size()) throw ReuseFailure::damagedWeights("parameters missing");
    for (const auto& [name, value] : weights) parameters_.insert_or_assign(name, value);
    // Both hold values derived from the old parameters. Once they are empty, a pass without a new
    // prepare throws from at() instead of mixing old and new weights.
    layers_.clear();
    working_.clear();
}

// Throws std::out_of_range for an unknown name, for a "tfMamba." name, which is not copied here,
// and before prepare.
const mx::array& SEMamba::p(const std::string& name) const { return working_.at(name); }

void SEMamba::prepare() {
    mlxrt::withErrorScope("prepare", [&] {
        mlxrt::initialise();
        std::lock_guard lock(mlxrt::mlxLock());
        working_.clear();
        layers_.clear();
        // The Mamba parameters are left out because they go into layers_ in a merged layout below.
        // Copying them here too would hold them twice.
        for (const auto& [name, value] : parameters_)
            if (!name.starts_with("tfMamba.")) working_.emplace(name, f32(value));
        std::vector<mx::array> built;
        for (const auto& [name, value] : working_) built.push_back(value);
        for (int n = 0; n < blocks_; ++n)
            for (bool time : {true, false}) {
                const std::string prefix = layerPrefix(n, time);
                // Forward comes first in each pair. Fields concatenated on axis 0 therefore hold
                // forward in the first half, such as rows 0 to 255 of the 512 in `conv`, while
                // stacked fields get a leading axis of 2 with forward at index 0.
                const auto both = [&](const std::string& field) {
                    return std::vector<mx::array>{f32(parameters_.at(prefix + "forward." + field)),
                                                  f32(parameters_.at(prefix + "backward." + field))};
                };
                MambaLayerWeights layer;
                layer.geometry.time = time;
                layer.inputT = mx::transpose(mx::concatenate(both("inProj.weight"), 0), {1, 0});
                layer.conv = mx::reshape(mx::concatenate(both("conv1d.weight"), 0), {512, 4});
                layer.convBias = mx::concatenate(both("conv1d.bias"), 0);
                // Stacking gives [2, 36, 256] and the swap [2, 256, 36], one transposed matrix per
                // direction. `outputT` becomes [2, 256, 64] in the same way.
                layer.projectedT = mx::swapaxes(mx::stack(both("xProj.weight"), 0), 1, 2);
                layer.outputT = mx::swapaxes(mx::stack(both("outProj.weight"), 0), 1, 2);
                layer.dt = mx::concatenate(both("dtProj.weight"), 0);
                layer.deltaBias = mx::concatenate(both("dtProj.bias"), 0);
                layer.aLog = mx::concatenate(both("A_log"), 0);
                layer.skip = mx::concatenate(both("D"), 0);
                const mx::array outputProj = f32(parameters_.at(prefix + "outputProj.weight"));
                layer.outputProjT = mx::transpose(outputProj, {1, 0});
                layer.outputProjBias = f32(parameters_.at(prefix + "outputProj.bias"));
                layer.normWeight = f32(parameters_.at(prefix + "norm.weight"));
                layer.normBias = f32(parameters_.at(prefix + "norm.bias"));
                // outputProj maps the two directions' 64-channel outputs, joined to 128, back to
                // 64. Its left half wf therefore acts on forward and its right half wb on
                // backward, and each can be multiplied with that direction's outProj ahead of
                // time, giving one [64, 256] matrix instead of two steps. A term common to both
                // directions is multiplied by wf + wb, which is what residualT holds. Both results
                // are divided by 4 and then rounded to half, in that order.
                if (mode_ == ReuseMode::foldShared) {
                    const mx::array wf = mx::slice(outputProj, {0, 0}, {64, 64});
                    const mx::array wb = mx::slice(outputProj, {0, 64}, {64, 128});
                    const auto outProj = both("outProj.weight");
                    const mx::array separate = roundToHalf(mx::divide(
                        mx::stack({mx::matmul(wf, outProj[0]), mx::matmul(wb, outProj[1])}, 0), mx::array(4.0f)));
                    layer.separateT = mx::swapaxes(separate, 1, 2);
                    layer.residualT = mx::transpose(roundToHalf(mx::divide(mx::add(wf, wb), mx::array(4.0f))), {1, 0});
                }
                // Transposes, swaps and slices can be strided views in MLX; contiguous gives each
                // weight a dense layout. The copies in `built` share their data with the layer's
                // fields, so the evaluation at the end fills the fields too.
                for (mx::array* a : {&layer.inputT, &layer.conv, &layer.convBias, &layer.projectedT, &layer.outputT,
                                     &layer.dt, &layer.deltaBias, &layer.aLog, &layer.skip, &layer.separateT,
                                     &layer.residualT, &layer.outputProjT, &layer.outputProjBias, &layer.normWeight,
                                     &layer.normBias}) {
                    *a = mx::contiguous(*a);
                    built.push_back(*a);
                }
                // The order time, then frequency for each block is what mambaLayer's index
                // arithmetic relies on.
                layers_.push_back(std::move(layer));
            }
        // MLX is lazy, so without this the conversions and folding would be left to the first
        // pass. Here they run while the lock is held.
        mx::eval(built);
    });
}

mx::array SEMamba::convBlock(const std::vector<mx::array>& parts, const std::string& prefix, bool half, int dilation,
                            NetworkOps ops) const {
    const mx::array& w = p(prefix + "layers.0.weight");
    const mx::array& bias = p(prefix + "layers.0.bias");
    if (ops == NetworkOps::pooled) {
        // A 3-row kernel with dilation d spans 2d + 1 rows, so d rows of padding on either side
        // keep the height. A 1-row kernel needs none. The frequency padding follows the same rule
        // with dilation 1.
        const int pad = w.shape(1) == 3 ? dilation : 0;
        const mx::array y = mlxrt::pooledConv2d(parts, w, bias, {1, 1, dilation, 1, pad, w.shape(2) == 3 ? 1 : 0},
                                                half ? halfBiasFinish() : mlxrt::ConvolutionFinish{});
        // The encoder's blocks keep their half values as float16: the dense
        // block holds four of them at the encoder's full resolution.
        return instanceNormPrelu(y, p(prefix + "layers.1.weight"), p(prefix + "layers.1.bias"), p(prefix + "layers.2.weight"),
                                 half, half);
    }
    const mx::array x = parts.size() == 1 ? parts[0] : mx::concatenate(parts, -1);
    mx::array y = w.shape(1) == 3 ? dilatedConv3x3(x, w, dilation) : mx::conv2d(x, w);
    // The library path rounds after the convolution, the bias, the norm and the slope. The first
    // two match halfBiasFinish, so a change to the rounding has to be made in both places.
    if (half) y = roundToHalf(y);
    y = mx::add(y, bias);
    if (half) y = roundToHalf(y);
    y = instanceNorm(y, p(prefix + "layers.1.weight"), p(prefix + "layers.1.bias"));
    if (half) y = roundToHalf(y);
    return prelu(y, p(prefix + "layers.2.weight"), half);
}

mx::array SEMamba::denseBlock(const mx::array& x, const std::string& prefix, bool half, NetworkOps ops) const {
    // Each layer sees the outputs before it, newest first, then the block's input.
    std::vector<mx::array> skip = {x};
    mx::array y = x;
    // Dilations 1, 2, 4 and 8 widen the reach in time: through the convolutions alone an output
    // row sees 1 + 2 * (1 + 2 + 4 + 8) = 31 input rows. The newest output goes to the front
    // because each weight's input channels are tied to that order. The fourth output is returned
    // and not added, as no layer follows it.
    for (int i = 0; i < 4; ++i) {
        y = convBlock(skip, prefix + "denseBlock.layers." + std::to_string(i) + ".", half, 1 << i, ops);
        if (i < 3) skip.insert(skip.begin(), y);
    }
    return y;
}

mx::array SEMamba::encoder(const mx::array& input, NetworkOps ops) const {
    mx::array x = roundToHalf(input);
    x = convBlock({x}, "denseEncoder.conv1.", true, 1, ops);
    x = denseBlock(x, "denseEncoder.", true, ops);
    // Kernel (1, 3), stride (4, 2): every fourth frame, then stride 2 along frequency.
    const std::string prefix = "denseEncoder.conv2.";
    if (ops == NetworkOps::pooled) {
        const mx::array y = mlxrt::pooledConv2d({x}, p(prefix + "layers.0.weight"), p(prefix + "layers.0.bias"),
                                                {4, 2, 1, 1, 0, 0}, halfBiasFinish());
        return instanceNormPrelu(y, p(prefix + "layers.1.weight"), p(prefix + "layers.1.bias"), p(prefix + "layers.2.weight"),
                                 true);
    }
    const int rows = x.shape(1);
    // With a kernel one row high, dropping rows first equals a time stride of 4 and avoids
    // computing rows that would be discarded. 102 rows leave 26, and 483 bins become (483 - 3) / 2
    // + 1 = 241.
    x = mx::slice(x, {0, 0, 0, 0}, {x.shape(0), rows, x.shape(2), x.shape(3)}, {1, 4, 1, 1});
    mx::array y = roundToHalf(mx::conv2d(x, p(prefix + "layers.0.weight"), {1, 2}));
    y = roundToHalf(mx::add(y, p(prefix + "layers.0.bias")));
    y = roundToHalf(instanceNorm(y, p(prefix + "layers.1.weight"), p(prefix + "layers.1.bias")));
    return prelu(y, p(prefix + "layers.2.weight"), true);
}

mx::array SEMamba::upsample(const mx::array& x, const std::string& prefix, int r, NetworkOps ops) const {
    const int batch = x.shape(0), height = x.shape(1), width = x.shape(2), channels = x.shape(3);
    const mx::array& w = p(prefix + "layers.0.conv.weight");
    const mx::array& bias = p(prefix + "layers.0.conv.bias");
    mx::array y = ops == NetworkOps::pooled ? mlxrt::pooledConv2d({x}, w, bias, {1, 1, 1, 1, 0, 1})
                                            : mx::add(mx::conv2d(mx::pad(x, {{0, 0}, {0, 0}, {1, 1}, {0, 0}}), w), bias);
    // Each position's 64 * r channels become r neighbouring positions of 64 channels, so width
    // grows without a transposed convolution. It works because x has 64 channels and the weight
    // yields r times as many. Norm and slope come after it and see the widened tensor.
    y = mx::reshape(y, {batch, height, width * r, channels});
    if (ops == NetworkOps::pooled)
        return instanceNormPrelu(y, p(prefix + "layers.1.weight"), p(prefix + "layers.1.bias"), p(prefix + "layers.2.weight"),
                                 false);
    y = instanceNorm(y, p(prefix + "layers.1.weight"), p(prefix + "layers.1.bias"));
    return prelu(y, p(prefix + "layers.2.weight"), false);
}

// upsample widens only axis 2, so the tensor is turned to widen time and turned back. With 26
// rows: 26 x 241, 26 x 482, swapped to 482 x 26, widened to 482 x 104, swapped to 104 x 482. The
// second upsampler's 3-wide kernel therefore runs along time.
mx::array SEMamba::decoderTrunk(const mx::array& x, const std::string& prefix, NetworkOps ops) const {
    mx::array y = denseBlock(x, prefix, false, ops);
    y = upsample(y, prefix + "upConv1.", 2, ops);
    y = mx::swapaxes(y, 1, 2);
    y = upsample(y, prefix + "upConv2.", 4, ops);
    return mx::swapaxes(y, 1, 2);
}

mx::array SEMamba::pointwise(const mx::array& x, const std::string& prefix, NetworkOps ops) const {
    const mx::array& w = p(prefix + "weight");
    const mx::array& bias = p(prefix + "bias");
    return ops == NetworkOps::pooled ? mlxrt::pooledConv2d({x}, w, bias, {}) : mx::add(mx::conv2d(x, w), bias);
}

mx::array SEMamba::magDecoder(const mx::array& x, NetworkOps ops) const {
    return pointwise(decoderTrunk(x, "maskDecoder.", ops), "maskDecoder.finalConv.", ops);
}

// Both parts come from one run of the trunk, which is the costly step.
std::pair<mx::array, mx::array> SEMamba::phaseParts(const mx::array& x, NetworkOps ops) const {
    const mx::array y = decoderTrunk(x, "phaseDecoder.", ops);
    return {pointwise(y, "phaseDecoder.phaseConvR.", ops), pointwise(y, "phaseDecoder.phaseConvI.", ops)};
}

mx::array SEMamba::phaseDecoder(const mx::array& x, NetworkOps ops) const {
    const auto [re, im] = phaseParts(x, ops);
    // The imaginary part comes first, so the angle covers the full circle: real 0 and imaginary 1
    // give pi / 2. The magnitude of the pair drops out.
    return mx::arctan2(im, re);
}

mx::array SEMamba::mambaLayer(int index, bool time, const mx::array& x) const {
    // Block 3's frequency layer is entry 7. Before prepare the list is empty and at() throws.
    return mambaLayerTiled(x, layers_.at(std::size_t(index * 2 + (time ? 0 : 1))), time, mode_);
}

mx::array SEMamba::block(int index, const mx::array& x) const {
    // foldShared chains the layers with no addition here, whereas wideScan adds each layer's input
    // to its output, and its frequency layer reads the sum from the time layer.
    if (mode_ == ReuseMode::foldShared) return mambaLayer(index, false, mambaLayer(index, true, x));
    const mx::array x1 = mx::add(x, mambaLayer(index, true, x));
    return mx::add(x1, mambaLayer(index, false, x1));
}

mx::array SEMamba::trunk(const mx::array& x) const {
    mx::array y = x;
    for (int n = 0; n < blocks_; ++n) y = block(n, y);
    return y;
}

mx::array encoderInput(const mx::array& magnitude, const mx::array& phase) {
    const mx::array stacked =
        mx::stack({mx::transpose(magnitude, {0, 2, 1}), mx::transpose(phase, {0, 2, 1})}, -1);
    // The zeros go at the end of time and frequency, so cropping from index 0 undoes them. Without
    // the two extra bins, 481 would encode to 240 and decode to 480, one short of the bins
    // decoderCrop needs.
    return mx::pad(stacked, {{0, 0}, {0, 2}, {0, 2}, {0, 0}});
}

mx::array decoderCrop(const mx::array& out, int frames) {
    const mx::array cropped = mx::slice(out, {0, 0, 0, 0}, {out.shape(0), frames, 481, 1});
    // Only the channel axis is squeezed, so a batch of one keeps its axis.
    return mx::transpose(mx::squeeze(cropped, 3), {0, 2, 1});
}

std::pair<mx::array, mx::array> SEMamba::forward(const mx::array& magnitude, const mx::array& phase, NetworkOps ops) const {
    // Taken before the padding: 100 frames become 102 rows, 26 after the encoder and 104 after a
    // decoder, and the crop returns to 100.
    const int frames = magnitude.shape(2);
    const mx::array t = trunk(encoder(encoderInput(magnitude, phase), ops));
    return {decoderCrop(magDecoder(t, ops), frames), decoderCrop(phaseDecoder(t, ops), frames)};
}

SEMamba loadSEMamba(const WeightMap& weights, ReuseMode mode, int blocks) {
    const std::vector<ParameterSpec> specs = semambaParameters(blocks);
    // With equal counts, finding every listed name in the loop below also proves that there is no
    // extra one.
    if (weights.size() != specs.size())
        throw ReuseFailure::damagedWeights(std::to_string(weights.size()) + " arrays instead of " + std::to_string(specs.size()));
    WeightMap converted;
    mlxrt::withErrorScope("loadSEMamba", [&] {
        mlxrt::initialise();
        std::lock_guard lock(mlxrt::mlxLock());
        for (const ParameterSpec& spec : specs) {
            const auto it = weights.find(spec.name);
            if (it == weights.end()) throw ReuseFailure::damagedWeights("no " + spec.name);
            if (it->second.shape() != mx::Shape(spec.shape.begin(), spec.shape.end()))
                throw ReuseFailure::damagedWeights("shape of " + spec.name);
            // The input has to be float32 throughout; the half parameters are narrowed here, not
            // by the caller.
            if (it->second.dtype() != mx::float32)
                throw ReuseFailure::damagedWeights("element type of " + spec.name);
            converted.emplace(spec.name, isHalfParameter(spec.name) ? mx::astype(it->second, mx::float16)
                                                                    : mx::astype(it->second, mx::float32));
        }
        std::vector<mx::array> all;
        for (const auto& [name, value] : converted) all.push_back(value);
        mx::eval(all);
    });
    SEMamba network(blocks, mode);
    network.update(converted);
    const WeightMap& back = network.parameters();
    if (back.size() != converted.size()) throw ReuseFailure::damagedWeights("parameter count");
    // update does not look at element types, so this is where a lost float16 would show.
    for (const auto& [name, value] : converted) {
        const auto it = back.find(name);
        if (it == back.end() || it->second.shape() != value.shape() || it->second.dtype() != value.dtype())
            throw ReuseFailure::damagedWeights("parameter " + name);
    }
    // prepare takes the MLX lock itself, so it runs after the conversion scope has released it.
    network.prepare();
    return network;
}

}  // namespace bc::reuse
