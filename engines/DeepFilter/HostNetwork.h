#pragma once
// The fast network's convolution stages (encoder, ERB-mask decoder, filter
// pathway and deep filter) on the host, for one block of frames on the
// calling thread: single-threaded BLAS products and plain loops, no array
// library and so no process-wide lock, so that independent blocks of frames
// run side by side on the compute pool. The weights are those the layers
// derived at load time; each stage computes what the layer's forward()
// computes, within float rounding.
//
// Frames are those of a whole channel: features before frame 0 are zero, as
// are the encoder's filter-path outputs before frame 0 (the causal padding
// of the layers), so a block's result does not depend on where blocks start.

#include <vector>

#include <mlx/array.h>

#include "engines/DeepFilter/Networks.h"

namespace bc::dfn {

// One channel's host inputs, all row-major over `frames` frames.
struct HostChannel {
    int frames = 0;
    const float* erb = nullptr;          // [F, 32] normalised ERB levels
    const float* spectrum = nullptr;     // [F, 96, 2] normalised low spectrum
    const float* real = nullptr;         // [F, 481] spectrum, real part
    const float* imag = nullptr;         // [F, 481] spectrum, imaginary part
    const float* maskEmbedding = nullptr;  // [F, 512] from the recurrent stage
    const float* filterOutput = nullptr;   // [F, 960] from the recurrent stage
};

class HostNetwork {
public:
    // The layers' weights must be evaluated.
    HostNetwork(const Encoder& encoder, const ERBDecoder& erbDecoder, const DFDecoder& dfDecoder,
                const mx::array& erbInverse);

    // Rows [start, end) of the encoder's embedding into `out` [end - start, 512].
    void embedding(const HostChannel& channel, int start, int end, float* out) const;
    // Frames [start, end) of the masked and deep-filtered spectrum into `out`
    // [end - start, 481, 2] (interleaved real and imaginary parts).
    void spectrum(const HostChannel& channel, int start, int end, float* out) const;

    struct Conv {
        std::vector<float> kernel, bias;
        // Tap products: the kernel and bias as the tap kernels read them.
        std::vector<float> tapKernel, tapBias;
        int timeKernel = 1, freqKernel = 1, stride = 1, in = 0, out = 0;
        bool tapProducts = false;
    };
    struct Depthwise {
        std::vector<float> kernel;  // [taps, channels]
        int taps = 0, stride = 1;
    };
    struct Pointwise {
        std::vector<float> weight, bias;  // [in, out], [out]
    };
    struct Affine {
        std::vector<float> scale, shift;
    };
    struct Grouped {
        std::vector<float> weight;  // [groups, in, out]
        int groups = 0, in = 0, out = 0;
    };

private:
    Conv erb0_, df0_, pathway_, maskOut_;
    Depthwise erb1d_, erb2d_, erb3d_, df1d_, t3d_;
    Pointwise erb1p_, erb2p_, erb3p_, df1p_, t3p_, t2p_, t1p_;
    std::vector<float> t2w0_, t2w1_, t2w2_, t1w0_, t1w1_, t1w2_;
    Affine p3_, p2_, p1_, p0_;
    Grouped dfEmbedding_;
    std::vector<float> erbInverse_;  // [32, 481]

    struct Skips;
    void embeddingPiece(const HostChannel& channel, int start, int end, float* out) const;
    void spectrumPiece(const HostChannel& channel, int start, int end, float* out) const;
    void encode(const HostChannel& channel, int start, int end, int filterStart, Skips& skips) const;
};

}  // namespace bc::dfn
