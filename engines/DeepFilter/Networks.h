#pragma once
// The three sub-networks of the fast model: the encoder, the ERB-mask decoder
// and the deep-filter decoder. Their recurrent parts are run separately over
// the whole channel (see DeepFilterNet3).

#include <mlx/array.h>

#include "engines/DeepFilter/GRU.h"
#include "engines/DeepFilter/Layers.h"

namespace bc::dfn {

struct EncoderOutput {
    mx::array e0, e1, e2, e3, c0, embedding;
};

struct Encoder {
    Conv erb0;
    SeparableBlock erb1, erb2, erb3;
    Conv df0;
    Pointwise df0Point;
    SeparableBlock df1;
    GroupedLinear dfEmbedding;
    SqueezedGRU gru;
    Conv df0WithPoint;  // derived: df0 then df0Point as one convolution

    static Encoder make(WeightReader& reader);
    // ERB features [1, T, 32, 1], spectrum features [1, T, 96, 2].
    EncoderOutput forward(const mx::array& erbFeatures, const mx::array& spectrumFeatures) const;
};

struct ERBDecoder {
    SqueezedGRU gru;
    ChannelAffine p3, p2, p1, p0;
    SeparableBlock t3;
    UpsampleBlock t2, t1;
    Conv out;

    static ERBDecoder make(WeightReader& reader);
    // Decoder embedding [T, 512] -> mask [T, 32].
    mx::array forward(const mx::array& e0, const mx::array& e1, const mx::array& e2, const mx::array& e3,
                      const mx::array& embedding) const;
};

struct DFDecoder {
    SqueezedGRU gru;
    GroupedLinear skip;
    GroupedLinear output;
    Conv pathway;
    Pointwise pathwayPoint;
    Conv pathwayWithPoint;  // derived: pathway then pathwayPoint as one convolution

    static DFDecoder make(WeightReader& reader);
    // c0 over T' >= T frames, filter output [T, 960] -> coefficients [T, 96, 5, 2].
    mx::array forward(const mx::array& c0, const mx::array& filterOutput) const;
};

}  // namespace bc::dfn
