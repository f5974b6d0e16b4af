#include "engines/DeepFilter/HostNetwork.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engines/DeepFilter/CpuKernels.h"
#include "engines/DeepFilter/FrameBuffer.h"
#include "engines/DeepFilter/HotKernels.h"
#include "engines/HostRuntime/HostKernel.h"

namespace bc::dfn {

namespace {

constexpr int kChannels = 64;
constexpr int kBins = 481;
constexpr int kFilterBins = 96;
constexpr int kFilterOrder = 5;
constexpr int kLookahead = 2;
// Outputs of a time-tap convolution's kernel, zero-padded.
constexpr int kTapLanes = 16;
// Frames computed together: the feature maps of a piece (about 80 KiB a
// frame, some 1.3 MiB in all) stay in the second-level cache from one
// layer to the next, where a whole block's would not. The filter pathway
// recomputes the four frames of its input before each piece.
constexpr int kPieceFrames = 16;

using mlxrt::hostFloats;

// A block's feature map, left uninitialised: every stage writes all of its
// output, and zeroing megabytes for each block costs more than some of the
// products that fill them.
using Map = FrameBuffer;

HostNetwork::Conv hostConv(const Conv& conv) {
    HostNetwork::Conv c;
    c.kernel = hostFloats(conv.kernel);
    if (conv.bias) c.bias = hostFloats(*conv.bias);
    c.timeKernel = conv.timeKernel;
    c.freqKernel = conv.freqKernel;
    c.stride = conv.stride;
    c.in = conv.weight.shape(3) * conv.groups;
    c.out = conv.weight.shape(0);
    c.tapProducts = conv.form == Conv::Form::tapProducts;
    // The direct patch convolution below writes 64 channels; tap products
    // have one output channel or time taps only.
    const bool patchShape = c.out == kChannels;
    const bool tapShape = c.out == 1 ? c.timeKernel == 1 : c.freqKernel == 1 && c.stride == 1 && c.out <= 16;
    if ((c.tapProducts ? !tapShape : !patchShape) ||
        c.kernel.size() != static_cast<std::size_t>(c.timeKernel) * c.freqKernel * c.in * c.out)
        throw std::logic_error("[HostNetwork] unexpected convolution shape");
    if (c.tapProducts) {
        // The tap kernels' layouts: [taps, in] for one output, [taps, in, 16]
        // (and the bias [16]) zero beyond the outputs for time taps.
        const int taps = c.timeKernel * c.freqKernel, lanes = c.out == 1 ? 1 : kTapLanes;
        c.tapKernel.assign(static_cast<std::size_t>(taps) * c.in * lanes, 0.0f);
        for (int k = 0; k < c.in; ++k)
            for (int tap = 0; tap < taps; ++tap)
                for (int o = 0; o < c.out; ++o)
                    c.tapKernel[(static_cast<std::size_t>(tap) * c.in + k) * lanes + o] =
                        c.kernel[(static_cast<std::size_t>(k) * taps + tap) * c.out + o];
        if (c.out > 1) {
            c.tapBias.assign(kTapLanes, 0.0f);
            std::copy(c.bias.begin(), c.bias.end(), c.tapBias.begin());
        }
    }
    return c;
}

HostNetwork::Depthwise hostDepthwise(const Conv& conv) {
    return HostNetwork::Depthwise{hostFloats(conv.kernel), conv.freqKernel, conv.stride};
}

HostNetwork::Pointwise hostPointwise(const Pointwise& layer) {
    return HostNetwork::Pointwise{hostFloats(layer.weight), hostFloats(layer.bias)};
}

HostNetwork::Affine hostAffine(const ChannelAffine& layer) {
    return HostNetwork::Affine{hostFloats(layer.scale), hostFloats(layer.shift)};
}

// out [rows, cols] = a [rows, inner] b [inner, cols] (+ bias on every row),
// one single-threaded BLAS call.
void product(const float* a, int rows, int inner, const float* b, int cols, const float* bias, float* out) {
    if (rows <= 0) return;
    if (bias)
        for (int r = 0; r < rows; ++r) std::memcpy(out + static_cast<std::size_t>(r) * cols, bias, sizeof(float) * cols);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, cols, inner, 1.0f, a, inner, b, cols, bias ? 1.0f : 0.0f,
                out, cols);
}

int outputBins(int bins, int taps, int stride) { return (bins + 2 * (taps / 2) - taps) / stride + 1; }

// A dense-patch convolution over frames [a, b) of a whole-channel input
// [F, bins, in] into `out` [b - a, bins', 64], rectified when asked;
// frames before 0 and bins outside are zero. Computed directly from the
// input rows (no patch matrix): the inputs are one or two channels wide, so
// gathering patches would cost more than the products.
void patchConvolution(const HostNetwork::Conv& c, const float* x, int bins, int a, int b, bool rectified, float* out) {
    if (b <= a) return;
    const int half = c.freqKernel / 2;
    const int outF = outputBins(bins, c.freqKernel, c.stride);
    const int padded = bins + 2 * half;
    const std::size_t rowSize = static_cast<std::size_t>(padded) * c.in;
    // Frames a - (tT - 1) .. b - 1, zero-padded along frequency.
    const int first = a - (c.timeKernel - 1);
    std::vector<float> widened(static_cast<std::size_t>(b - first) * rowSize, 0.0f);
    for (int t = std::max(first, 0); t < b; ++t)
        std::memcpy(widened.data() + static_cast<std::size_t>(t - first) * rowSize + static_cast<std::size_t>(half) * c.in,
                    x + static_cast<std::size_t>(t) * bins * c.in, sizeof(float) * static_cast<std::size_t>(bins) * c.in);
    std::vector<const float*> rows(static_cast<std::size_t>(c.timeKernel));
    for (int t = a; t < b; ++t) {
        for (int dt = 0; dt < c.timeKernel; ++dt) {
            const int source = t - (c.timeKernel - 1) + dt;
            rows[static_cast<std::size_t>(dt)] =
                source < 0 ? nullptr : widened.data() + static_cast<std::size_t>(source - first) * rowSize;
        }
        hotKernels().convolutionRow(rows.data(), c.timeKernel, c.freqKernel, c.in, c.stride, c.kernel.data(),
                             c.bias.empty() ? nullptr : c.bias.data(), outF,
                             rectified, out + static_cast<std::size_t>(t - a) * outF * kChannels);
    }
}

// A tap-product convolution (kernel [in, taps * out], every tap's matrix
// side by side): `x` holds [frames + tT - 1, bins, in], the output's frames
// and the tT - 1 before them (zero where there are none). Two shapes occur,
// both checked at load: one output channel over frequency taps, and time
// taps only with at most 16 outputs, whose result may be rectified and
// added to `addend` [frames, bins, out] on the way out.
Map tapConvolution(const HostNetwork::Conv& c, const float* x, int frames, int bins, const float* addend = nullptr) {
    if (c.out == 1) {
        const int outF = outputBins(bins, c.freqKernel, c.stride);
        Map out(static_cast<std::size_t>(frames) * outF);
        hotKernels().frequencyTapRows(x, c.tapKernel.data(), c.bias.empty() ? 0.0f : c.bias[0], frames, bins, c.in,
                                      c.freqKernel, c.stride, outF, out.data());
        return out;
    }
    const std::size_t rows = static_cast<std::size_t>(frames) * bins;
    Map out(rows * c.out);
    hotKernels().timeTapRows(x, static_cast<std::size_t>(bins), c.tapKernel.data(), c.tapBias.data(), c.timeKernel,
                             c.in, c.out, rows, addend != nullptr, addend, out.data());
    return out;
}

// The pointwise mix of every position of `x` [positions, 64], rectified: a
// 1 x 1 convolution over all positions as one row, which also adds the bias
// and rectifies on the way out.
Map pointwiseRectified(const HostNetwork::Pointwise& p, const Map& x) {
    const std::size_t positions = x.size() / kChannels;
    Map out(x.size());
    const float* row = x.data();
    hotKernels().convolutionRow(&row, 1, 1, kChannels, 1, p.weight.data(), p.bias.data(), static_cast<int>(positions),
                                true, out.data());
    return out;
}

// Depthwise frequency convolution then the pointwise mix, rectified.
Map separable(const HostNetwork::Depthwise& d, const HostNetwork::Pointwise& p, const float* x, int frames, int bins) {
    const int outF = outputBins(bins, d.taps, d.stride);
    Map mixed(static_cast<std::size_t>(frames) * outF * kChannels);
    depthwiseFrequencyRows(x, d.kernel.data(), mixed.data(), frames, bins, outF, kChannels, d.taps, d.stride);
    return pointwiseRectified(p, mixed);
}

// Upsampling transposed convolution then the pointwise mix, rectified.
Map upsample(const std::vector<float>& w0, const std::vector<float>& w1, const std::vector<float>& w2,
             const HostNetwork::Pointwise& p, const float* x, int frames, int bins) {
    Map wide(static_cast<std::size_t>(frames) * 2 * bins * kChannels);
    upsampleFrequencyRows(x, w0.data(), w1.data(), w2.data(), wide.data(), frames, bins, kChannels);
    return pointwiseRectified(p, wide);
}

Map affineSum(const HostNetwork::Affine& a, const Map& e, const float* x) {
    Map out(e.size());
    affineRectifiedSumRows(e.data(), a.scale.data(), a.shift.data(), x, out.data(), e.size() / kChannels, kChannels);
    return out;
}

}  // namespace

// The encoder's outputs for one block: e0 to e3 over the block's own
// frames, c0 from `filterStart` on (zero before frame 0).
struct HostNetwork::Skips {
    Map e0, e1, e2, e3, c0;
};

HostNetwork::HostNetwork(const Encoder& encoder, const ERBDecoder& erbDecoder, const DFDecoder& dfDecoder,
                         const mx::array& erbInverse)
    : erb0_(hostConv(encoder.erb0)),
      df0_(hostConv(encoder.df0WithPoint)),
      pathway_(hostConv(dfDecoder.pathwayWithPoint)),
      maskOut_(hostConv(erbDecoder.out)),
      erb1d_(hostDepthwise(encoder.erb1.depthwise)),
      erb2d_(hostDepthwise(encoder.erb2.depthwise)),
      erb3d_(hostDepthwise(encoder.erb3.depthwise)),
      df1d_(hostDepthwise(encoder.df1.depthwise)),
      t3d_(hostDepthwise(erbDecoder.t3.depthwise)),
      erb1p_(hostPointwise(encoder.erb1.pointwise)),
      erb2p_(hostPointwise(encoder.erb2.pointwise)),
      erb3p_(hostPointwise(encoder.erb3.pointwise)),
      df1p_(hostPointwise(encoder.df1.pointwise)),
      t3p_(hostPointwise(erbDecoder.t3.pointwise)),
      t2p_(hostPointwise(erbDecoder.t2.pointwise)),
      t1p_(hostPointwise(erbDecoder.t1.pointwise)),
      t2w0_(hostFloats(erbDecoder.t2.w0)),
      t2w1_(hostFloats(erbDecoder.t2.w1)),
      t2w2_(hostFloats(erbDecoder.t2.w2)),
      t1w0_(hostFloats(erbDecoder.t1.w0)),
      t1w1_(hostFloats(erbDecoder.t1.w1)),
      t1w2_(hostFloats(erbDecoder.t1.w2)),
      p3_(hostAffine(erbDecoder.p3)),
      p2_(hostAffine(erbDecoder.p2)),
      p1_(hostAffine(erbDecoder.p1)),
      p0_(hostAffine(erbDecoder.p0)),
      dfEmbedding_{hostFloats(encoder.dfEmbedding.weight), encoder.dfEmbedding.weight.shape(0),
                    encoder.dfEmbedding.weight.shape(1), encoder.dfEmbedding.weight.shape(2)},
      erbInverse_(hostFloats(erbInverse)) {}

void HostNetwork::encode(const HostChannel& channel, int start, int end, int filterStart, Skips& s) const {
    const int m = end - start;
    s.e0 = Map(static_cast<std::size_t>(m) * 32 * kChannels);
    patchConvolution(erb0_, channel.erb, 32, start, end, true, s.e0.data());
    s.e1 = separable(erb1d_, erb1p_, s.e0.data(), m, 32);
    s.e2 = separable(erb2d_, erb2p_, s.e1.data(), m, 16);
    s.e3 = separable(erb3d_, erb3p_, s.e2.data(), m, 8);
    const int first = std::max(filterStart, 0);
    const std::size_t frameSize = static_cast<std::size_t>(kFilterBins) * kChannels;
    s.c0 = Map(static_cast<std::size_t>(end - filterStart) * frameSize);
    const std::size_t zeros = static_cast<std::size_t>(first - filterStart) * frameSize;
    std::fill(s.c0.data(), s.c0.data() + zeros, 0.0f);
    patchConvolution(df0_, channel.spectrum, kFilterBins, first, end, true, s.c0.data() + zeros);
}

void HostNetwork::embedding(const HostChannel& channel, int start, int end, float* out) const {
    for (int first = start; first < end; first += kPieceFrames)
        embeddingPiece(channel, first, std::min(first + kPieceFrames, end),
                       out + static_cast<std::size_t>(first - start) * 512);
}

void HostNetwork::spectrum(const HostChannel& channel, int start, int end, float* out) const {
    for (int first = start; first < end; first += kPieceFrames)
        spectrumPiece(channel, first, std::min(first + kPieceFrames, end),
                      out + static_cast<std::size_t>(first - start) * kBins * 2);
}

void HostNetwork::embeddingPiece(const HostChannel& channel, int start, int end, float* out) const {
    const int m = end - start;
    Skips s;
    encode(channel, start, end, start, s);
    const Map c1 = separable(df1d_, df1p_, s.c0.data(), m, kFilterBins);  // [m, 48, 64]
    const Grouped& g = dfEmbedding_;
    const int inWidth = g.groups * g.in, outWidth = g.groups * g.out;
    Map grouped(static_cast<std::size_t>(m) * outWidth);
    for (int k = 0; k < g.groups; ++k)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, g.out, g.in, 1.0f, c1.data() + k * g.in, inWidth,
                    g.weight.data() + static_cast<std::size_t>(k) * g.in * g.out, g.out, 0.0f,
                    grouped.data() + k * g.out, outWidth);
    for (std::size_t i = 0; i < grouped.size(); ++i) out[i] = s.e3[i] + std::max(grouped[i], 0.0f);
}

void HostNetwork::spectrumPiece(const HostChannel& channel, int start, int end, float* out) const {
    const int m = end - start;
    Skips s;
    encode(channel, start, end, start - (pathway_.timeKernel - 1), s);

    // ERB mask and its gains over all bins.
    const float* x3 = channel.maskEmbedding + static_cast<std::size_t>(start) * 512;
    Map x = separable(t3d_, t3p_, affineSum(p3_, s.e3, x3).data(), m, 8);
    x = upsample(t2w0_, t2w1_, t2w2_, t2p_, affineSum(p2_, s.e2, x.data()).data(), m, 8);
    x = upsample(t1w0_, t1w1_, t1w2_, t1p_, affineSum(p1_, s.e1, x.data()).data(), m, 16);
    Map mask = tapConvolution(maskOut_, affineSum(p0_, s.e0, x.data()).data(), m, 32);  // [m, 32]
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = 1.0f / (1.0f + std::exp(-mask[i]));
    Map gains(static_cast<std::size_t>(m) * kBins);
    product(mask.data(), m, 32, erbInverse_.data(), kBins, nullptr, gains.data());

    // Deep-filter coefficients [m, 96, 5, 2]: the pathway plus the recurrent output.
    const Map taps = tapConvolution(pathway_, s.c0.data(), m, kFilterBins,
                                    channel.filterOutput + static_cast<std::size_t>(start) * 960);  // [m, 96, 10]

    for (int j = 0; j < m; ++j) {
        const int t = start + j;
        const float* real = channel.real + static_cast<std::size_t>(t) * kBins;
        const float* imag = channel.imag + static_cast<std::size_t>(t) * kBins;
        const float* gain = gains.data() + static_cast<std::size_t>(j) * kBins;
        float* o = out + static_cast<std::size_t>(j) * kBins * 2;
        for (int k = kFilterBins; k < kBins; ++k) {
            o[2 * k] = real[k] * gain[k];
            o[2 * k + 1] = imag[k] * gain[k];
        }
        // A complex product (no conjugation) of each tap with the spectrum
        // two frames back to two frames ahead (zero beyond the channel).
        const float* w = taps.data() + static_cast<std::size_t>(j) * kFilterBins * kFilterOrder * 2;
        for (int k = 0; k < kFilterBins; ++k) {
            float re = 0.0f, im = 0.0f;
            for (int i = 0; i < kFilterOrder; ++i) {
                const int source = t + i - kLookahead;
                const float wr = w[(k * kFilterOrder + i) * 2], wi = w[(k * kFilterOrder + i) * 2 + 1];
                float pr = 0.0f, pi = 0.0f;
                if (source >= 0 && source < channel.frames) {
                    pr = channel.real[static_cast<std::size_t>(source) * kBins + k];
                    pi = channel.imag[static_cast<std::size_t>(source) * kBins + k];
                }
                const float termRe = pr * wr - pi * wi;
                const float termIm = pr * wi + pi * wr;
                if (i == 0) {
                    re = termRe;
                    im = termIm;
                } else {
                    re += termRe;
                    im += termIm;
                }
            }
            o[2 * k] = re;
            o[2 * k + 1] = im;
        }
    }
}

}  // namespace bc::dfn
