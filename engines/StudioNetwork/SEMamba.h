#pragma once
// The studio speech network: a dense convolutional encoder, a trunk of
// time-frequency Mamba blocks and two convolutional decoders over the
// 481-bin spectrum of ReuseSpectrum.h. Tensors are channels-last
// [batch, time, frequency, channels]. Parameters keep the element types the
// loader gives them (the encoder's convolutions and the Mamba directions'
// matrices float16); the arithmetic runs in float32 on float32 copies, with
// half precision emulated by rounding where the network stores half values.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <mlx/array.h>

#include "engines/StudioNetwork/MambaKernels.h"
#include "engines/StudioNetwork/MambaLayer.h"

namespace bc::reuse {

using WeightMap = std::unordered_map<std::string, mlx::core::array>;

std::optional<ReuseMode> reuseModeNamed(std::string_view raw);
std::string_view reuseModeName(ReuseMode mode);

struct ParameterSpec {
    std::string name;
    std::vector<int> shape;
};

// Every parameter of a network of `blocks` blocks (96 + 44 per block).
std::vector<ParameterSpec> semambaParameters(int blocks);
// The loader's rule for the parameters stored as float16.
bool isHalfParameter(std::string_view name);

inline constexpr int kStudioBlocks = 30;

// How the convolutional parts run: as tap products and norms over the
// compute pool (in-process), or as library operations only (the graphs
// exported as the compiled halves, which cannot hold kernels of our own).
enum class NetworkOps { pooled, library };

class SEMamba {
public:
    // Parameters of the right shapes, zero-initialised (A_log 0, D 1, norms 1).
    SEMamba(int blocks, ReuseMode mode);

    // Strict: every key names a parameter of the same shape, none is left
    // out. Throws ReuseFailure::damagedWeights otherwise. Unprepares.
    void update(const WeightMap& weights);
    const WeightMap& parameters() const noexcept { return parameters_; }

    // Builds the float32 working copies and, in foldShared, the folded
    // output weights; evaluates them. Required before any forward.
    void prepare();

    int blocks() const noexcept { return blocks_; }
    ReuseMode mode() const noexcept { return mode_; }

    // [B, frames + 2, 483, 2] -> [B, floor((frames + 1) / 4) + 1, 241, 64].
    mlx::core::array encoder(const mlx::core::array& x, NetworkOps ops = NetworkOps::pooled) const;
    mlx::core::array block(int index, const mlx::core::array& x) const;
    mlx::core::array trunk(const mlx::core::array& x) const;
    // [B, T', 241, 64] -> [B, 4 T', 482, 1].
    mlx::core::array magDecoder(const mlx::core::array& x, NetworkOps ops = NetworkOps::pooled) const;
    mlx::core::array phaseDecoder(const mlx::core::array& x, NetworkOps ops = NetworkOps::pooled) const;
    // The phase decoder's two convolutions before the angle: (real, imaginary).
    std::pair<mlx::core::array, mlx::core::array> phaseParts(const mlx::core::array& x,
                                                             NetworkOps ops = NetworkOps::pooled) const;
    // One bidirectional layer (time or frequency) of block `index`.
    mlx::core::array mambaLayer(int index, bool time, const mlx::core::array& x) const;

    // (magnitude, phase) [B, 481, frames] -> the cleaned pair, same shape.
    std::pair<mlx::core::array, mlx::core::array> forward(const mlx::core::array& magnitude, const mlx::core::array& phase,
                                                          NetworkOps ops = NetworkOps::pooled) const;

private:
    const mlx::core::array& p(const std::string& name) const;
    mlx::core::array convBlock(const std::vector<mlx::core::array>& parts, const std::string& prefix, bool half,
                               int dilation, NetworkOps ops) const;
    mlx::core::array denseBlock(const mlx::core::array& x, const std::string& prefix, bool half, NetworkOps ops) const;
    mlx::core::array upsample(const mlx::core::array& x, const std::string& prefix, int r, NetworkOps ops) const;
    mlx::core::array decoderTrunk(const mlx::core::array& x, const std::string& prefix, NetworkOps ops) const;
    mlx::core::array pointwise(const mlx::core::array& x, const std::string& prefix, NetworkOps ops) const;

    int blocks_;
    ReuseMode mode_;
    WeightMap parameters_;
    WeightMap working_;  // float32 copies
    std::vector<MambaLayerWeights> layers_;
};

// The network input of one spectrum pair: [B, 481, F] each -> [B, F + 2, 483, 2].
mlx::core::array encoderInput(const mlx::core::array& magnitude, const mlx::core::array& phase);
// A decoder output [B, 4 T', 482, 1] cropped to [B, 481, frames].
mlx::core::array decoderCrop(const mlx::core::array& out, int frames);

// The loader: exactly the parameters of a `blocks`-block network (else
// ReuseFailure::damagedWeights), the half-precision ones converted, updated
// strictly, read back and checked, prepared.
SEMamba loadSEMamba(const WeightMap& weights, ReuseMode mode, int blocks = kStudioBlocks);

}  // namespace bc::reuse
