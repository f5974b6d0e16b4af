#pragma once
// The small layer types of the fast network. Feature maps are channels-last
// [1, time, frequency, channels]; every layer is built once from the weight
// map and never changes. Grouped, depthwise and transposed convolutions are
// expressed as matrix products and shifted multiply-adds, which the array
// library's CPU backend runs far faster than its direct convolution.

#include <optional>
#include <string>

#include <mlx/array.h>

#include "engines/DeepFilter/WeightReader.h"

namespace bc::dfn {

// Zero padding of one axis.
mx::array padAxis(const mx::array& x, int axis, int low, int high);

// Causal (in time) 2-D convolution over (time, frequency).
struct Conv {
    mx::array weight;  // [out, time taps, frequency taps, in per group]
    std::optional<mx::array> bias;
    int timeKernel;
    int freqKernel;
    int stride;  // along frequency
    int groups;
    // Derived at load time: [frequency taps, channels] for a depthwise
    // frequency convolution; for a narrow input the dense [taps * in, out]
    // patch matrix; for a wide input [in, taps * out], every tap's matrix
    // side by side, so the input is multiplied once and the taps' results
    // are summed at their shifts.
    mx::array kernel;
    enum class Form { depthwise, patches, tapProducts } form;

    // weight in the array library's layout [out, tT, tF, in per group].
    static Conv make(WeightReader& reader, mx::array weight, std::optional<mx::array> bias, int stride, int groups);
    // A PyTorch weight [out, in per group, tT, tF] with batch norm `norm`
    // (over `out` channels) folded into it.
    static Conv folded(WeightReader& reader, const std::string& weightName, const mx::Shape& shape,
                       const std::string& norm, int stride, int groups);

    mx::array forward(const mx::array& x) const;  // [1, T, F, in] -> [1, T, F', out]

    // `conv` then the 1x1 map `next` as one convolution: both are linear, so
    // one patch product replaces two passes over the wide intermediate map.
    static Conv fuse(WeightReader& reader, const Conv& conv, const struct Pointwise& next);
};

// 1x1 convolution with its batch norm folded in.
struct Pointwise {
    mx::array weight;  // [in, out]
    mx::array bias;    // [out]

    static Pointwise make(WeightReader& reader, const std::string& weightName, int channels, const std::string& norm);
    mx::array forward(const mx::array& x) const;
};

// Block-diagonal linear map.
struct GroupedLinear {
    mx::array weight;  // [groups, in per group, out per group]

    static GroupedLinear make(WeightReader& reader, const std::string& name, const mx::Shape& shape);
    mx::array forward(const mx::array& x) const;  // [N, G * I] -> [N, G * O]
};

// Depthwise frequency convolution, then a pointwise mix.
struct SeparableBlock {
    Conv depthwise;
    Pointwise pointwise;

    static SeparableBlock make(WeightReader& reader, const std::string& prefix, int stride);
    mx::array forward(const mx::array& x) const;
};

// Depthwise transposed convolution doubling the frequency axis, then a pointwise mix.
struct UpsampleBlock {
    mx::array w0, w1, w2;  // [channels]
    Pointwise pointwise;

    static UpsampleBlock make(WeightReader& reader, const std::string& prefix);
    mx::array forward(const mx::array& x) const;  // [1, T, F, C] -> [1, T, 2F, C]
};

// Per-channel affine map (a depthwise 1x1 convolution with its batch norm folded in).
struct ChannelAffine {
    mx::array scale, shift;  // [channels]

    static ChannelAffine make(WeightReader& reader, const std::string& prefix);
    mx::array operator()(const mx::array& x) const;
};

}  // namespace bc::dfn
