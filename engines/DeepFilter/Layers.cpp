/*
 * Turns stored weights into small immutable layers and runs them on channels-last maps as matrix
 * products, shifted sums and element-wise kernels. The make functions reorder each weight, fold
 * batch norm scales into it, keep the shifts as biases, and pick the kernel layout that forward
 * later relies on. Conv carries most of the logic: its form field decides how its kernel is laid
 * out, so the two must always be set together. The block types chain a frequency layer with a
 * Pointwise and add no activation, leaving that to the caller.
 */
#include "engines/DeepFilter/Layers.h"

#include "engines/DeepFilter/CpuKernels.h"
#include "engines/HostRuntime/PooledProducts.h"

#include <mlx/ops.h>

namespace bc::dfn {

namespace {

constexpr int kChannels = 64;
// From this many input channels on, multiplying first and shifting the
// (narrower) products moves less memory than gathering shifted patches.
constexpr int kWideInput = 16;

// Dense patch matrix [tT * tF * in, out] of a grouped convolution: rows run
// over (time tap, frequency tap, input channel), zero across groups.
mx::array patchMatrix(const mx::array& weight, int groups) {
    // Each group's block is padded to full size and the blocks are summed, which works because
    // they never overlap. With 2 groups, 1 input per group and 64 outputs, input channel 0 fills
    // columns 0 to 31 and channel 1 fills columns 32 to 63.
    const int out = weight.shape(0), tT = weight.shape(1), tF = weight.shape(2), inPerGroup = weight.shape(3);
    const int outPerGroup = out / groups, in = inPerGroup * groups;
    std::optional<mx::array> dense;
    for (int g = 0; g < groups; ++g) {
        mx::array block = mx::slice(weight, {g * outPerGroup, 0, 0, 0}, {(g + 1) * outPerGroup, tT, tF, inPerGroup});
        block = mx::transpose(block, {1, 2, 3, 0});  // [tT, tF, inPerGroup, outPerGroup]
        block = padAxis(block, 2, g * inPerGroup, in - (g + 1) * inPerGroup);
        block = padAxis(block, 3, g * outPerGroup, out - (g + 1) * outPerGroup);
        dense = dense ? *dense + block : block;
    }
    // Row (dt * tF + df) * in + c holds the weights of one tap and channel. Conv::forward must
    // concatenate its shifted inputs in this same order.
    return mx::reshape(*dense, {tT * tF * in, out});
}

}  // namespace

mx::array padAxis(const mx::array& x, int axis, int low, int high) {
    return mx::pad(x, std::vector<int>{axis}, mx::Shape{low}, mx::Shape{high});
}

// Picks the form from the weight's shape and derives the matching kernel; the weight itself is
// stored unchanged, since fuse rebuilds the patch matrix from it.
Conv Conv::make(WeightReader& reader, mx::array weight, std::optional<mx::array> bias, int stride, int groups) {
    const int out = weight.shape(0), tT = weight.shape(1), tF = weight.shape(2), inPerGroup = weight.shape(3);
    const int in = inPerGroup * groups, taps = tT * tF;
    // The depthwise form has no time taps, so forward can return before any time padding. A [64,
    // 1, 3, 1] weight with 64 groups becomes a [3, 64] kernel.
    if (groups == out && inPerGroup == 1 && tT == 1) {
        mx::array kernel = mx::transpose(mx::reshape(weight, {out, tF}), {1, 0});
        return Conv{weight, std::move(bias), tT, tF, stride, groups, reader.keep(kernel), Form::depthwise};
    }
    mx::array patches = patchMatrix(weight, groups);
    // With a single tap there is nothing to shift, so even a wide input uses the plain matrix.
    if (in < kWideInput || taps == 1) {
        return Conv{weight, std::move(bias), tT, tF, stride, groups, reader.keep(patches), Form::patches};
    }
    // Moving the input channel to the front before flattening puts tap k in columns k * out to (k
    // + 1) * out. A convolution with 64 inputs, 3 taps and 1 output gets a [64, 3] kernel.
    mx::array side = mx::reshape(mx::transpose(mx::reshape(patches, {taps, in, out}), {1, 0, 2}), {in, taps * out});
    return Conv{weight, std::move(bias), tT, tF, stride, groups, reader.keep(side), Form::tapProducts};
}

// Only valid when nothing non-linear sits between the two layers, and conv's output count must
// equal the row count of next.weight. The result has one group, because the pointwise map mixes
// channels across the old groups.
Conv Conv::fuse(WeightReader& reader, const Conv& conv, const Pointwise& next) {
    const int out = next.weight.shape(1), taps = conv.timeKernel * conv.freqKernel;
    const int in = conv.weight.shape(3) * conv.groups, mid = conv.weight.shape(0);
    const mx::array patches = patchMatrix(conv.weight, conv.groups);  // [taps * in, mid]
    const mx::array combined = mx::matmul(patches, next.weight);      // [taps * in, out]
    // (xP + b)W + c equals x(PW) + (bW + c), so the first bias must pass through the second weight
    // before the second bias is added.
    mx::array bias = conv.bias ? reader.keep(mx::matmul(mx::reshape(*conv.bias, {1, mid}), next.weight) + next.bias)
                               : next.bias;
    // The fused weight in the array layout [out, tT, tF, in] (groups merged).
    mx::array weight = reader.keep(
        mx::transpose(mx::reshape(combined, {conv.timeKernel, conv.freqKernel, in, out}), {3, 0, 1, 2}));
    // The fused kernel keeps the tap-product layout if conv had it; any other form becomes a patch
    // matrix.
    if (conv.form == Form::tapProducts) {
        mx::array side = mx::reshape(mx::transpose(mx::reshape(combined, {taps, in, out}), {1, 0, 2}), {in, taps * out});
        return Conv{weight, bias, conv.timeKernel, conv.freqKernel, conv.stride, 1, reader.keep(side), Form::tapProducts};
    }
    return Conv{weight, bias, conv.timeKernel, conv.freqKernel, conv.stride, 1, reader.keep(combined), Form::patches};
}

// The scale is applied while the output channel is still the first axis, one factor per output,
// and the shift becomes the bias.
Conv Conv::folded(WeightReader& reader, const std::string& weightName, const mx::Shape& shape,
                  const std::string& norm, int stride, int groups) {
    const mx::array raw = reader.array(weightName, shape);
    const auto [scale, shift] = reader.batchNorm(norm, shape[0]);
    const mx::array weight =
        reader.keep(mx::transpose(raw * mx::reshape(scale, {shape[0], 1, 1, 1}), {0, 2, 3, 1}));
    return make(reader, weight, shift, stride, groups);
}

// Expects a batch of one, as the slices below take only index 0 of the first axis.
mx::array Conv::forward(const mx::array& input) const {
    if (form == Form::depthwise) {
        const mx::array y = depthwiseFrequencyConv(input, kernel, stride);
        return bias ? y + *bias : y;
    }
    mx::array x = input;
    // Zeros go only before the first frame, so output frame t reads input frames t - (timeKernel -
    // 1) to t and the frame count stays T.
    if (timeKernel >= 2) x = padAxis(x, 1, timeKernel - 1, 0);
    const int half = freqKernel / 2;
    if (half > 0) x = padAxis(x, 2, half, half);
    const int T = input.shape(1), F = input.shape(2), in = input.shape(3);
    // For F = 32, 3 taps and stride 2 this gives (32 + 2 - 3) / 2 + 1 = 16 outputs. The slices
    // then end at df + 31, which stays inside the 34 padded bins for df up to 2.
    const int outF = (F + 2 * half - freqKernel) / stride + 1;
    const auto tap = [&](int dt, int df) {
        return mx::slice(x, {0, dt, df, 0}, {1, dt + T, df + stride * (outF - 1) + 1, in}, {1, 1, stride, 1});
    };
    mx::array y = [&] {
        if (form == Form::tapProducts) {
            const int out = weight.shape(0);
            // The product covers the padded frames and bins too, because each tap reads its own
            // columns of it at a different offset.
            const mx::array products = mlxrt::pooledMatmul(x, kernel);  // [1, T + tT - 1, F + 2 half, taps * out]
            std::optional<mx::array> sum;
            for (int dt = 0; dt < timeKernel; ++dt) {
                for (int df = 0; df < freqKernel; ++df) {
                    const int k = dt * freqKernel + df;
                    // The shift (dt, df) and the column block k belong to the same tap; k must
                    // follow the order in which make laid the taps side by side.
                    mx::array term = mx::slice(products, {0, dt, df, k * out},
                                               {1, dt + T, df + stride * (outF - 1) + 1, (k + 1) * out}, {1, 1, stride, 1});
                    sum = sum ? *sum + term : term;
                }
            }
            return *sum;
        }
        std::vector<mx::array> taps;
        for (int dt = 0; dt < timeKernel; ++dt)
            for (int df = 0; df < freqKernel; ++df) taps.push_back(tap(dt, df));
        // Joining along channels makes each position a row of taps * in values, time tap outermost
        // and channel innermost, as the patch matrix expects.
        mx::array patches = taps.size() == 1 ? taps.front() : mx::concatenate(taps, 3);
        return bias ? mlxrt::pooledAddmm(*bias, patches, kernel) : mlxrt::pooledMatmul(patches, kernel);
    }();
    // The patch form has already added its bias within the product, so adding it here again would
    // count it twice.
    if (bias && form != Form::patches) y = y + *bias;
    return y;
}

// The stored weight is [out, in], so the scale multiplies rows; the transpose then gives [in,
// out], letting a channels-last map multiply from the left.
Pointwise Pointwise::make(WeightReader& reader, const std::string& weightName, int channels, const std::string& norm) {
    const mx::array raw = reader.array(weightName, {channels, channels, 1, 1});
    const auto [scale, shift] = reader.batchNorm(norm, channels);
    mx::array rows = mx::reshape(raw, {channels, channels}) * mx::reshape(scale, {channels, 1});
    return Pointwise{reader.keep(mx::transpose(rows, {1, 0})), shift};
}

mx::array Pointwise::forward(const mx::array& x) const { return mlxrt::pooledAddmm(bias, x, weight); }

GroupedLinear GroupedLinear::make(WeightReader& reader, const std::string& name, const mx::Shape& shape) {
    return GroupedLinear{reader.array(name, shape)};
}

// Bringing the groups to the front turns the block-diagonal product into a batch of small ones.
// With a [32, 96, 16] weight, [N, 3072] becomes [32, N, 96], then [32, N, 16], and finally [N,
// 512] with the groups in their original order.
mx::array GroupedLinear::forward(const mx::array& x) const {
    const int n = x.shape(0), groups = weight.shape(0), in = weight.shape(1), out = weight.shape(2);
    mx::array grouped = mx::swapaxes(mx::reshape(x, {n, groups, in}), 0, 1);  // [G, N, I]
    mx::array y = mx::matmul(grouped, weight);                               // [G, N, O]
    return mx::reshape(mx::swapaxes(y, 0, 1), {n, groups * out});
}

// The transposed [64, 1, 3, 1] weight with 64 groups makes Conv::make choose the depthwise form.
// It has no bias of its own; the only shift comes from the pointwise batch norm.
SeparableBlock SeparableBlock::make(WeightReader& reader, const std::string& prefix, int stride) {
    const mx::array raw = reader.array(prefix + ".0.weight", {kChannels, 1, 1, 3});
    Conv depthwise = Conv::make(reader, reader.keep(mx::transpose(raw, {0, 2, 3, 1})), std::nullopt, stride, kChannels);
    return SeparableBlock{std::move(depthwise), Pointwise::make(reader, prefix + ".1.weight", kChannels, prefix + ".2")};
}

mx::array SeparableBlock::forward(const mx::array& x) const { return pointwise.forward(depthwise.forward(x)); }

// Splits the [64, 3] taps into one vector per tap, each with one value per channel, as
// upsampleFrequency takes them.
UpsampleBlock UpsampleBlock::make(WeightReader& reader, const std::string& prefix) {
    const mx::array taps = mx::reshape(reader.array(prefix + ".0.weight", {kChannels, 1, 1, 3}), {kChannels, 3});
    const auto column = [&](int k) { return reader.keep(mx::reshape(mx::slice(taps, {0, k}, {kChannels, k + 1}), {kChannels})); };
    mx::array w0 = column(0), w1 = column(1), w2 = column(2);
    return UpsampleBlock{w0, w1, w2, Pointwise::make(reader, prefix + ".1.weight", kChannels, prefix + ".2")};
}

mx::array UpsampleBlock::forward(const mx::array& x) const {
    return pointwise.forward(upsampleFrequency(x, w0, w1, w2));
}

// Normalising raw * x gives raw * scale * x + shift, so the weight merges into the scale while the
// shift stays as it is.
ChannelAffine ChannelAffine::make(WeightReader& reader, const std::string& prefix) {
    const mx::array raw = reader.array(prefix + ".0.weight", {kChannels, 1, 1, 1});
    const auto [scale, shift] = reader.batchNorm(prefix + ".1", kChannels);
    return ChannelAffine{reader.keep(mx::reshape(raw, {kChannels}) * scale), shift};
}

mx::array ChannelAffine::operator()(const mx::array& x) const { return x * scale + shift; }

}  // namespace bc::dfn
