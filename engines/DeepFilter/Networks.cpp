/*
 * Builds the encoder and the two decoders from fixed weight names and shapes, and runs their
 * feed-forward parts. The encoder yields an embedding plus intermediate maps; the ERB decoder
 * combines those maps with its embedding into a mask, and the filter decoder adds a convolution of
 * c0 to its filter output. No forward method here runs a gru member, nor the skip and output
 * layers of DFDecoder, so their results must be computed between the calls and passed in.
 * Activations are applied here because the layers themselves have none.
 */
#include "engines/DeepFilter/Networks.h"

#include "engines/DeepFilter/CpuKernels.h"

#include <mlx/ops.h>

namespace bc::dfn {

namespace {

mx::array relu(const mx::array& x) { return mx::maximum(x, mx::array(0.0f)); }

// A convolution weight read as PyTorch stores it and put in the array layout.
mx::array convWeight(WeightReader& reader, const std::string& name, const mx::Shape& shape) {
    // Moves the per-group input axis last: [64, 1, 3, 3] becomes [64, 3, 3, 1].
    return reader.keep(mx::transpose(reader.array(name, shape), {0, 2, 3, 1}));
}

}  // namespace

Encoder Encoder::make(WeightReader& reader) {
    Conv erb0 = Conv::folded(reader, "enc.erb_conv0.1.weight", {64, 1, 3, 3}, "enc.erb_conv0.2", 1, 1);
    SeparableBlock erb1 = SeparableBlock::make(reader, "enc.erb_conv1", 2);
    SeparableBlock erb2 = SeparableBlock::make(reader, "enc.erb_conv2", 2);
    SeparableBlock erb3 = SeparableBlock::make(reader, "enc.erb_conv3", 1);
    // Two groups over the two spectrum channels, so each channel alone feeds 32 of the 64 outputs
    // until the pointwise map mixes them.
    Conv df0 = Conv::make(reader, convWeight(reader, "enc.df_conv0.1.weight", {64, 1, 3, 3}), std::nullopt, 1, 2);
    Pointwise df0Point = Pointwise::make(reader, "enc.df_conv0.2.weight", 64, "enc.df_conv0.3");
    SeparableBlock df1 = SeparableBlock::make(reader, "enc.df_conv1", 2);
    GroupedLinear dfEmbedding = GroupedLinear::make(reader, "enc.df_fc_emb.0.weight", {32, 96, 16});
    SqueezedGRU gru = SqueezedGRU::make(reader, "enc.emb_gru", {16, 32, 16}, 1, mx::Shape{16, 16, 32});
    // Fusing must come before the moves below, which empty df0 and df0Point. No activation lies
    // between the two, and with 2 inputs and 9 taps the fused kernel is an [18, 64] patch matrix.
    Conv df0WithPoint = Conv::fuse(reader, df0, df0Point);
    return Encoder{std::move(erb0), std::move(erb1), std::move(erb2), std::move(erb3), std::move(df0),
                   std::move(df0Point), std::move(df1), std::move(dfEmbedding), std::move(gru), std::move(df0WithPoint)};
}

// The ERB path narrows 32 bins to 32, 16, 8 and 8, so e3 flattens to 8 * 64 = 512 values per
// frame. The spectrum path goes from 96 bins to 48, giving 48 * 64 = 3072, which dfEmbedding
// reduces to 32 * 16 = 512 so that the two can be added.
EncoderOutput Encoder::forward(const mx::array& erbFeatures, const mx::array& spectrumFeatures) const {
    const int T = erbFeatures.shape(1);
    mx::array e0 = relu(erb0.forward(erbFeatures));
    mx::array e1 = relu(erb1.forward(e0));
    mx::array e2 = relu(erb2.forward(e1));
    mx::array e3 = relu(erb3.forward(e2));
    mx::array c0 = relu(df0WithPoint.forward(spectrumFeatures));
    mx::array c1 = relu(df1.forward(c0));
    mx::array embedding =
        mx::reshape(e3, {T, 512}) + relu(dfEmbedding.forward(mx::reshape(c1, {T, 3072})));
    return EncoderOutput{e0, e1, e2, e3, c0, embedding};
}

ERBDecoder ERBDecoder::make(WeightReader& reader) {
    SqueezedGRU gru = SqueezedGRU::make(reader, "erb_dec.emb_gru", {16, 32, 16}, 2, mx::Shape{16, 16, 32});
    ChannelAffine p3 = ChannelAffine::make(reader, "erb_dec.conv3p");
    ChannelAffine p2 = ChannelAffine::make(reader, "erb_dec.conv2p");
    ChannelAffine p1 = ChannelAffine::make(reader, "erb_dec.conv1p");
    ChannelAffine p0 = ChannelAffine::make(reader, "erb_dec.conv0p");
    SeparableBlock t3 = SeparableBlock::make(reader, "erb_dec.convt3", 1);
    UpsampleBlock t2 = UpsampleBlock::make(reader, "erb_dec.convt2");
    UpsampleBlock t1 = UpsampleBlock::make(reader, "erb_dec.convt1");
    // One output channel from 64 inputs; at that width Conv::make picks the tap-product form.
    Conv out = Conv::folded(reader, "erb_dec.conv0_out.0.weight", {1, 64, 1, 3}, "erb_dec.conv0_out.1", 1, 1);
    return ERBDecoder{std::move(gru), std::move(p3), std::move(p2), std::move(p1), std::move(p0),
                      std::move(t3),  std::move(t2), std::move(t1), std::move(out)};
}

// Walks the encoder maps from deepest to shallowest. The widths have to meet at each sum: 8 bins
// for e3 and e2, 16 for e1 after t2, and 32 for e0 after t1.
mx::array ERBDecoder::forward(const mx::array& e0, const mx::array& e1, const mx::array& e2, const mx::array& e3,
                              const mx::array& embedding) const {
    const int T = embedding.shape(0);
    mx::array x = mx::reshape(embedding, {1, T, 8, 64});
    // affineRectifiedSum(e, p) = max(p(e), 0) + x in one pass.
    x = relu(t3.forward(affineRectifiedSum(e3, p3.scale, p3.shift, x)));
    x = relu(t2.forward(affineRectifiedSum(e2, p2.scale, p2.shift, x)));
    x = relu(t1.forward(affineRectifiedSum(e1, p1.scale, p1.shift, x)));
    // The sigmoid bounds the mask between 0 and 1, and dropping the single channel leaves 32
    // values per frame.
    return mx::reshape(mx::sigmoid(out.forward(affineRectifiedSum(e0, p0.scale, p0.shift, x))), {T, 32});
}

DFDecoder DFDecoder::make(WeightReader& reader) {
    SqueezedGRU gru = SqueezedGRU::make(reader, "df_dec.df_gru", {8, 64, 32}, 2, std::nullopt);
    GroupedLinear skip = GroupedLinear::make(reader, "df_dec.df_skip.weight", {16, 32, 16});
    // 16 groups of 60 give 960 values per frame, which is the 96 * 10 that forward reshapes.
    GroupedLinear output = GroupedLinear::make(reader, "df_dec.df_out.0.weight", {16, 16, 60});
    // Five time taps and one frequency tap over 64 inputs in two groups, so an output frame
    // depends on the current frame and the four before it.
    Conv pathway =
        Conv::make(reader, convWeight(reader, "df_dec.df_convp.1.weight", {10, 32, 5, 1}), std::nullopt, 1, 2);
    Pointwise pathwayPoint = Pointwise::make(reader, "df_dec.df_convp.2.weight", 10, "df_dec.df_convp.3");
    Conv pathwayWithPoint = Conv::fuse(reader, pathway, pathwayPoint);
    return DFDecoder{std::move(gru),     std::move(skip),         std::move(output),
                     std::move(pathway), std::move(pathwayPoint), std::move(pathwayWithPoint)};
}

// c0 may start earlier than the filter output but must end at the same frame, since the last T
// frames are the ones kept.
mx::array DFDecoder::forward(const mx::array& c0, const mx::array& filterOutput) const {
    const int T = filterOutput.shape(0), available = c0.shape(1);
    mx::array p = relu(pathwayWithPoint.forward(c0));  // [1, T', 96, 10]
    // Slicing after the convolution lets the extra leading frames serve as history. With 104
    // frames available and T = 100, frames 4 to 103 remain and none of them reads the zero
    // padding.
    p = mx::reshape(mx::slice(p, {0, available - T, 0, 0}, {1, available, 96, 10}), {T, 96, 10});
    // The 10 channels split into 5 pairs per bin, with the pair index varying slowest.
    return mx::reshape(p + mx::reshape(filterOutput, {T, 96, 10}), {T, 96, 5, 2});
}

}  // namespace bc::dfn
