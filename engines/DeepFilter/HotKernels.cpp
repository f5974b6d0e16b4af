/*
 * Computes the inner loops of a neural network (dense-patch, time-tap, depthwise and single-output
 * frequency convolutions, and the recurrent matrix product) in scalar, baseline, AVX2 and AVX-512
 * forms. The vector forms share templates over vector width and block size, inlined into thin
 * wrappers that are compiled for one instruction set apiece. A constant table gathers the
 * functions of one form with its recurrent panel width, and the widest table that the processor
 * and the run settings allow is bound once at load. Callers take that table from hotKernels(),
 * pack the recurrent weights with hiddenPanels() at the table's width, then call through its
 * pointers. The kernels keep no state between calls and work on the buffers passed in.
 */
#include "engines/DeepFilter/HotKernels.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engines/HostRuntime/Avx512Target.h"
#include "platform/cpu/KernelForm.h"

namespace bc::dfn {

namespace {

constexpr int kChannels = 64;  // outputs of a dense-patch convolution
constexpr int kTapLanes = 16;  // outputs of a time-tap convolution, zero-padded
// The recurrent weights' panel width for the baseline and scalar forms.
constexpr int kBaselinePanel = 24;

// N floats in GCC's generic vector extension: the callers below are
// compiled for one instruction set each and get its registers without
// intrinsics. One specialisation per width: GCC drops the attribute from a
// type that depends on N.
template <int N>
struct VectorOf;
template <>
struct VectorOf<4> {
    typedef float type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<8> {
    typedef float type __attribute__((vector_size(32)));
};
template <>
struct VectorOf<16> {
    typedef float type __attribute__((vector_size(64)));
};

// ---- Dense-patch convolution -------------------------------------------

// The terms of one output position as a flat list, in the order (time
// tap, frequency tap, input) of the sums, rows before the first frame left
// out: the input of term t for position f is at base[t] + f * step, its
// weights at kernel + weight[t] * 64. The patch convolutions have 9 or 18
// terms, too few for three nested loops per block to pay.
struct Terms {
    // Up to this many terms, convolutionRowOf() keeps the two arrays behind base and weight on its
    // stack; a longer list goes to the heap. A 2 by 3 patch over 64 inputs has 384 terms and takes
    // the heap path.
    static constexpr int kInline = 256;
    int count = 0;
    const float* const* base = nullptr;
    const int* weight = nullptr;
};

// P adjacent output positions from `f` on, output channels [c0, c0 + V N):
// V P sums in registers.
template <int N, int V, int P>
[[gnu::always_inline]] inline void convolveBlock(const Terms& terms, int step, const float* kernel, const float* bias,
                                                 int f, int c0, bool rectified, float* out) {
    using Vec = typename VectorOf<N>::type;
    // Both dimensions are compile-time constants, so the compiler can unroll the loops and keep
    // the sums in registers across the terms. Raising P or V beyond the register budget would make
    // it spill them to memory inside the term loop.
    Vec acc[P][V];
    for (int v = 0; v < V; ++v) {
        Vec b{};
        // The loads and stores go through memcpy because the float buffers carry no alignment
        // promise. A null bias leaves the vector at zero.
        if (bias) std::memcpy(&b, bias + c0 + v * N, sizeof b);
        for (int p = 0; p < P; ++p) acc[p][v] = b;
    }
    const std::size_t at = static_cast<std::size_t>(f) * step;
    for (int t = 0; t < terms.count; ++t) {
        // One load per vector: a single copy of all of them would go
        // through the stack.
        const float* tap = kernel + static_cast<std::size_t>(terms.weight[t]) * kChannels + c0;
        Vec w[V];
        for (int v = 0; v < V; ++v) std::memcpy(&w[v], tap + v * N, sizeof w[v]);
        const float* x = terms.base[t] + at;
        for (int p = 0; p < P; ++p) {
            // One input value is multiplied into a whole vector of output channels. Neighbouring
            // positions read the same term step floats apart, which lets all P of them share the
            // weights loaded above.
            const float xp = x[static_cast<std::size_t>(p) * step];
            for (int v = 0; v < V; ++v) acc[p][v] += xp * w[v];
        }
    }
    for (int p = 0; p < P; ++p) {
        for (int v = 0; v < V; ++v) {
            Vec r = acc[p][v];
            // The comparison is false for NaN, so a rectified NaN becomes zero. The scalar form
            // writes its test the same way round, and the two have to stay alike for their results
            // to agree.
            if (rectified) r = r > Vec{} ? r : Vec{};
            std::memcpy(out + static_cast<std::size_t>(f + p) * kChannels + c0 + v * N, &r, sizeof r);
        }
    }
}

// The positions from `f` on when fewer than P + 1 are left: one block of
// each size that fits, largest first.
template <int N, int V, int P>
[[gnu::always_inline]] inline void convolveRest(const Terms& terms, int step, const float* kernel, const float* bias,
                                                int f, int positions, int c0, bool rectified, float* out) {
    // The recursion unrolls at compile time down to P = 0, where the body is empty. With 20
    // positions and blocks of 6, the main loop covers 18, sizes 5, 4 and 3 do not fit, and one
    // block of 2 finishes the row.
    if constexpr (P > 0) {
        if (positions - f >= P) {
            convolveBlock<N, V, P>(terms, step, kernel, bias, f, c0, rectified, out);
            f += P;
        }
        convolveRest<N, V, P - 1>(terms, step, kernel, bias, f, positions, c0, rectified, out);
    }
}

// The channels in groups of V N, each group's positions P at a time: every
// sum runs over the terms in the same order, whatever the grouping.
template <int N, int V, int P>
[[gnu::always_inline]] inline void convolutionRowOf(const float* const* rows, int timeKernel, int freqKernel, int in,
                                                    int stride, const float* kernel, const float* bias, int positions,
                                                    bool rectified, float* out) {
    // The channel loop has no remainder path, so a group of N V channels has to divide 64 exactly.
    static_assert(kChannels % (N * V) == 0);
    // This is an upper bound used to size the arrays. Null rows add no terms, so terms.count can
    // end up smaller.
    const int count = timeKernel * freqKernel * in;
    const float* inlineBase[Terms::kInline];
    int inlineWeight[Terms::kInline];
    std::vector<const float*> heapBase;
    std::vector<int> heapWeight;
    const float** base = inlineBase;
    int* weight = inlineWeight;
    if (count > Terms::kInline) {
        heapBase.resize(static_cast<std::size_t>(count));
        heapWeight.resize(static_cast<std::size_t>(count));
        base = heapBase.data();
        weight = heapWeight.data();
    }
    Terms terms;
    for (int dt = 0; dt < timeKernel; ++dt) {
        // A skipped row drops its terms but does not shift the weights of the later rows, because
        // the weight index is built from dt and not from the running count. With a 3 by 3 patch,
        // one input and rows[0] null, six terms remain and the first of them uses weight (1 * 3 +
        // 0) * 1 + 0 = 3.
        if (!rows[dt]) continue;
        for (int df = 0; df < freqKernel; ++df) {
            for (int k = 0; k < in; ++k) {
                base[terms.count] = rows[dt] + df * in + k;
                weight[terms.count] = (dt * freqKernel + df) * in + k;
                ++terms.count;
            }
        }
    }
    terms.base = base;
    terms.weight = weight;
    // Inputs are interleaved within a frequency bin, so moving on by one output position skips
    // stride bins of in floats each. With stride 2 and 64 inputs that is 128 floats.
    const int step = stride * in;
    // The term list is built once and reused for each channel group. A group writes its own N V
    // channels at every position, so a row of out is complete after the last group has run.
    for (int c0 = 0; c0 < kChannels; c0 += N * V) {
        int f = 0;
        for (; f + P <= positions; f += P) convolveBlock<N, V, P>(terms, step, kernel, bias, f, c0, rectified, out);
        convolveRest<N, V, P - 1>(terms, step, kernel, bias, f, positions, c0, rectified, out);
    }
}

// ---- Time taps -----------------------------------------------------------

// P rows from `r` on, all 16 outputs: 16 / N P sums in registers.
template <int N, int P>
[[gnu::always_inline]] inline void timeTapBlock(const float* x, std::size_t frameStride, const float* w,
                                                const float* bias, int timeKernel, int in, int outputs, std::size_t r,
                                                bool rectified, const float* addend, float* out) {
    using Vec = typename VectorOf<N>::type;
    // The 16 output lanes take one AVX-512 vector, two AVX2 vectors or four baseline vectors. The
    // sums cover all 16 lanes even when outputs is smaller.
    constexpr int V = kTapLanes / N;
    Vec acc[P][V];
    for (int v = 0; v < V; ++v) {
        Vec b;
        // All 16 bias values are read whatever outputs is, so the array must be padded to 16. The
        // same holds for the innermost dimension of the weights.
        std::memcpy(&b, bias + v * N, sizeof b);
        for (int p = 0; p < P; ++p) acc[p][v] = b;
    }
    for (int dt = 0; dt < timeKernel; ++dt) {
        // Tap dt reads the row dt * frameStride further on, so x must hold rows + (timeKernel - 1)
        // * frameStride rows. With a frameStride of 5, output row 2 takes its third tap from row 2
        // + 2 * 5 = 12.
        const float* rows = x + (r + dt * frameStride) * in;
        for (int k = 0; k < in; ++k) {
            const float* tap = w + (static_cast<std::size_t>(dt) * in + k) * kTapLanes;
            Vec wv[V];
            for (int v = 0; v < V; ++v) std::memcpy(&wv[v], tap + v * N, sizeof wv[v]);
            for (int p = 0; p < P; ++p) {
                const float xv = rows[static_cast<std::size_t>(p) * in + k];
                for (int v = 0; v < V; ++v) acc[p][v] += xv * wv[v];
            }
        }
    }
    for (int p = 0; p < P; ++p) {
        // The sums go through a local array because a row of out is only outputs floats wide.
        // Storing 16 lanes directly would run into the next row, or past the end of the buffer on
        // the last one.
        float lanes[kTapLanes];
        std::memcpy(lanes, acc[p], sizeof lanes);
        float* o = out + (r + p) * outputs;
        if (rectified) {
            // The addend has the same layout as out and is read on this path alone, so a caller
            // that does not ask for rectification may pass null.
            const float* add = addend + (r + p) * outputs;
            // With its arguments in this order std::max returns a NaN sum unchanged, unlike the
            // comparison in convolveBlock(). The scalar time taps use the same expression.
            for (int j = 0; j < outputs; ++j) o[j] = std::max(lanes[j], 0.0f) + add[j];
        } else {
            std::memcpy(o, lanes, sizeof(float) * outputs);
        }
    }
}

template <int N, int P>
[[gnu::always_inline]] inline void timeTapRest(const float* x, std::size_t frameStride, const float* w,
                                               const float* bias, int timeKernel, int in, int outputs, std::size_t r,
                                               std::size_t rows, bool rectified, const float* addend, float* out) {
    if constexpr (P > 0) {
        // The subtraction is unsigned and relies on r <= rows. That holds because r advances by P
        // only after P rows were found to be left.
        if (rows - r >= static_cast<std::size_t>(P)) {
            timeTapBlock<N, P>(x, frameStride, w, bias, timeKernel, in, outputs, r, rectified, addend, out);
            r += P;
        }
        timeTapRest<N, P - 1>(x, frameStride, w, bias, timeKernel, in, outputs, r, rows, rectified, addend, out);
    }
}

template <int N, int P>
[[gnu::always_inline]] inline void timeTapRowsOf(const float* x, std::size_t frameStride, const float* w,
                                                 const float* bias, int timeKernel, int in, int outputs,
                                                 std::size_t rows, bool rectified, const float* addend, float* out) {
    std::size_t r = 0;
    for (; r + P <= rows; r += P)
        timeTapBlock<N, P>(x, frameStride, w, bias, timeKernel, in, outputs, r, rectified, addend, out);
    // Fewer than P rows are left here. With 21 rows and blocks of 8, the loop covers 16 and the
    // rest is one block of 5.
    timeTapRest<N, P - 1>(x, frameStride, w, bias, timeKernel, in, outputs, r, rows, rectified, addend, out);
}

// ---- The recurrent product -------------------------------------------------

// One panel (V N columns) for C channels: V C sums in registers, each
// weight loaded once for all C.
template <int N, int C, int V>
[[gnu::always_inline]] inline void hiddenBlock(const float* panel, const float* bias, const float* h, float* out) {
    using Vec = typename VectorOf<N>::type;
    constexpr int width = N * V;
    Vec acc[C][V];
    for (int v = 0; v < V; ++v) {
        Vec b;
        std::memcpy(&b, bias + v * N, sizeof b);
        for (int c = 0; c < C; ++c) acc[c][v] = b;
    }
    for (int k = 0; k < hiddenRows; ++k) {
        // A panel stores its N V weights for one k contiguously and the next k right after them,
        // so this pointer moves forward through memory without gaps for all 256 terms.
        const float* w = panel + static_cast<std::size_t>(k) * width;
        float state[C];
        // The C state values for this k are picked up before the weights, so that each weight
        // vector can then be applied to all channels in one go. The channels of h lie 256 floats
        // apart.
        for (int c = 0; c < C; ++c) state[c] = h[c * hiddenRows + k];
        for (int v = 0; v < V; ++v) {
            Vec wv;
            std::memcpy(&wv, w + v * N, sizeof wv);
            // Held in a register for both channels: GCC would otherwise
            // fold the load into each multiply-add, and the loads, not the
            // arithmetic, would set the pace.
            if constexpr (C > 1 && sizeof(Vec) <= BC_VECTOR_REGISTER_BYTES) asm("" : "+x"(wv));
            for (int c = 0; c < C; ++c) acc[c][v] += state[c] * wv;
        }
    }
    // The panel fills only its own N V columns, so the channels are written 768 floats apart, not
    // a panel width apart. The caller has already moved out on to the panel's first column.
    for (int c = 0; c < C; ++c)
        for (int v = 0; v < V; ++v)
            std::memcpy(out + static_cast<std::size_t>(c) * hiddenColumns + v * N, &acc[c][v], sizeof acc[c][v]);
}

// Panel by panel (each read as one stream), channels two at a time, a last
// odd one alone.
template <int N, int V>
[[gnu::always_inline]] inline void hiddenProductOf(const float* panels, const float* bias, const float* h,
                                                   int channels, float* out) {
    constexpr int width = N * V;
    // There is no path for a narrower last panel, so the width must divide 768. The widths in use,
    // 24, 48 and 96, give 32, 16 and 8 panels.
    static_assert(hiddenColumns % width == 0);
    for (int first = 0; first < hiddenColumns; first += width) {
        // A panel holds width * 256 floats, so the one starting at column first begins at first *
        // 256. For width 48 the third panel has first = 96 and starts at float 24576, which is
        // where hiddenPanels() puts it.
        const float* panel = panels + static_cast<std::size_t>(first) * hiddenRows;
        int c = 0;
        // Five channels run as two pairs and a single. Within a panel the pairs reread the same
        // weights, which are still likely to be in cache; looping over channels outermost would
        // walk all the panels again for each pair.
        for (; c + 2 <= channels; c += 2)
            hiddenBlock<N, 2, V>(panel, bias + first, h + c * hiddenRows,
                                 out + static_cast<std::size_t>(c) * hiddenColumns + first);
        for (; c < channels; ++c)
            hiddenBlock<N, 1, V>(panel, bias + first, h + c * hiddenRows,
                                 out + static_cast<std::size_t>(c) * hiddenColumns + first);
    }
}

// ---- Depthwise frequency taps ----------------------------------------------

// Channels [c, c + V N) of one output position, the taps [first, end) that
// fall inside the bins.
template <int N, int V>
[[gnu::always_inline]] inline void depthwiseBlock(const float* row, const float* w, float* o, int f, int first,
                                                  int end, int half, int stride, int channels, int c) {
    using Vec = typename VectorOf<N>::type;
    // There is no bias here, so the sums start at zero, and a position whose tap range is empty
    // gets zeros.
    Vec sum[V] = {};
    for (int k = first; k < end; ++k) {
        const float* tap = w + static_cast<std::size_t>(k) * channels + c;
        // The bin index f * stride + k - half must not be negative before the cast to an unsigned
        // type. The caller's bounds on first and end ensure that, so there is no test inside the
        // loop.
        const float* in = row + static_cast<std::size_t>(f * stride + k - half) * channels + c;
        for (int v = 0; v < V; ++v) {
            Vec a, b;
            std::memcpy(&a, tap + v * N, sizeof a);
            std::memcpy(&b, in + v * N, sizeof b);
            sum[v] += a * b;
        }
    }
    for (int v = 0; v < V; ++v) std::memcpy(o + c + v * N, &sum[v], sizeof sum[v]);
}

template <int N, int V>
[[gnu::always_inline]] inline void depthwiseRowsOf(const float* x, const float* w, float* out, int frames, int bins,
                                                   int outBins, int channels, int taps, int stride) {
    const int half = taps / 2;
    for (int t = 0; t < frames; ++t) {
        const float* row = x + static_cast<std::size_t>(t) * bins * channels;
        float* target = out + static_cast<std::size_t>(t) * outBins * channels;
        for (int f = 0; f < outBins; ++f) {
            float* o = target + static_cast<std::size_t>(f) * channels;
            // Solves 0 <= f * stride + k - half < bins for k, which leaves out the taps on the
            // zero padding. With 3 taps, stride 1 and 8 bins, position 0 uses taps 1 and 2, and
            // position 7 uses taps 0 and 1.
            const int first = std::max(0, half - f * stride), end = std::min(taps, bins + half - f * stride);
            int c = 0;
            // Channels go in groups of V vectors, then single vectors, then one by one. For 70
            // channels with N = 8 and V = 4, two groups reach channel 64, no further vector fits,
            // and the last 6 channels take the plain loop.
            for (; c + V * N <= channels; c += V * N)
                depthwiseBlock<N, V>(row, w, o, f, first, end, half, stride, channels, c);
            for (; c + N <= channels; c += N) depthwiseBlock<N, 1>(row, w, o, f, first, end, half, stride, channels, c);
            for (; c < channels; ++c) {
                float sum = 0.0f;
                for (int k = first; k < end; ++k)
                    sum += w[static_cast<std::size_t>(k) * channels + c] *
                           row[static_cast<std::size_t>(f * stride + k - half) * channels + c];
                o[c] = sum;
            }
        }
    }
}

// ---- One output channel over frequency taps ------------------------------------

// Each output's products are summed in 16 running lanes (input k into lane
// k mod 16, whatever the vector width), the inputs beyond the last 16 apart;
// then bias + that apart + the lanes in order. P outputs from `f` on, each
// of whose taps all fall inside the bins unless P is 1.
template <int N, int P>
[[gnu::always_inline]] inline void narrowBlock(const float* row, const float* w, float bias, int bins, int in,
                                               int taps, int stride, int f, float* out) {
    using Vec = typename VectorOf<N>::type;
    // The number of lanes stays 16 for each vector width, so the grouping of the products, and
    // with it the rounding of the sums, does not depend on N.
    constexpr int V = kTapLanes / N;
    const int half = taps / 2;
    Vec sum[P][V] = {};
    float apart[P] = {};
    for (int df = 0; df < taps; ++df) {
        const float* u = w + static_cast<std::size_t>(df) * in;
        for (int p = 0; p < P; ++p) {
            const int bin = (f + p) * stride + df - half;
            // For P > 1 this test drops out at compile time and the bins are read unchecked. A
            // caller may therefore use the wider blocks only for outputs whose taps all lie within
            // the bins.
            if (P == 1 && (bin < 0 || bin >= bins)) continue;
            const float* v = row + static_cast<std::size_t>(bin) * in;
            int k = 0;
            for (; k + kTapLanes <= in; k += kTapLanes) {
                for (int j = 0; j < V; ++j) {
                    Vec a, b;
                    std::memcpy(&a, v + k + j * N, sizeof a);
                    std::memcpy(&b, u + k + j * N, sizeof b);
                    sum[p][j] += a * b;
                }
            }
            // Inputs past the last whole group of 16 are kept out of the lanes. With 20 inputs, 0
            // to 15 go to the lanes and 16 to 19 are summed here.
            for (; k < in; ++k) apart[p] += v[k] * u[k];
        }
    }
    for (int p = 0; p < P; ++p) {
        float lanes[kTapLanes];
        std::memcpy(lanes, sum[p], sizeof lanes);
        // Floating-point addition depends on order, so bias, then apart, then lanes 0 to 15 has to
        // match narrowRowsScalar(). A pairwise or horizontal vector sum would round differently.
        float total = bias + apart[p];
        for (int lane = 0; lane < kTapLanes; ++lane) total += lanes[lane];
        out[f + p] = total;
    }
}

template <int N, int P>
[[gnu::always_inline]] inline void narrowRowsOf(const float* x, const float* w, float bias, int frames, int bins,
                                                int in, int taps, int stride, int outF, float* out) {
    const int half = taps / 2;
    // The outputs whose taps all fall inside the bins.
    const int inside = (half + stride - 1) / stride;
    // An output's last tap reads bin f * stride - half + taps - 1, which stays below bins as long
    // as f <= (bins - taps + half) / stride; adding 1 turns that into an end. With 32 bins, 3 taps
    // and stride 1, outputs 1 to 30 are whole, while 0 and 31 touch the padding.
    const int insideEnd = std::max(inside, std::min(outF, (bins - taps + half) / stride + 1));
    for (int t = 0; t < frames; ++t) {
        const float* row = x + static_cast<std::size_t>(t) * bins * in;
        float* o = out + static_cast<std::size_t>(t) * outF;
        int f = 0;
        for (; f < std::min(inside, outF); ++f) narrowBlock<N, 1>(row, w, bias, bins, in, taps, stride, f, o);
        for (; f + P <= insideEnd; f += P) narrowBlock<N, P>(row, w, bias, bins, in, taps, stride, f, o);
        // Takes the whole outputs too few for another block as well as those at the upper edge. In
        // the 32-bin case with P = 4, blocks cover outputs 1 to 28 and this loop does 29, 30 and
        // 31.
        for (; f < outF; ++f) narrowBlock<N, 1>(row, w, bias, bins, in, taps, stride, f, o);
    }
}

// ---- The forms -----------------------------------------------------------
// Register budgets: AVX-512 has 32 registers of 16 floats, so a block keeps
// 16 sums and the weights beside them; AVX2 and the baseline have 16, so
// their blocks keep at most 12 sums, leaving room for the weights they share
// and the broadcast input.

// The AVX-512 blocking is the engine's earlier one, whose clones ran well
// on such processors: four positions by all 64 channels, eight rows of
// time taps.
[[BC_AVX512F]] void convolutionRowAvx512(const float* const* rows, int timeKernel, int freqKernel, int in, int stride,
                                         const float* kernel, const float* bias, int positions, bool rectified,
                                         float* out) {
    // One group spans all 64 channels, so a row is done in a single pass over the positions, with
    // 16 sums and 4 weight vectors live.
    convolutionRowOf<16, 4, 4>(rows, timeKernel, freqKernel, in, stride, kernel, bias, positions, rectified, out);
}
__attribute__((target("avx2,fma"))) void convolutionRowAvx2(const float* const* rows, int timeKernel,
                                                            int freqKernel, int in, int stride, const float* kernel,
                                                            const float* bias, int positions, bool rectified,
                                                            float* out) {
    // Two vectors by six positions make 12 sums; two weight vectors and the broadcast input bring
    // the total to 15 of the 16 registers. A group has 16 channels, so the 64 channels take four
    // passes.
    convolutionRowOf<8, 2, 6>(rows, timeKernel, freqKernel, in, stride, kernel, bias, positions, rectified, out);
}
void convolutionRowBaseline(const float* const* rows, int timeKernel, int freqKernel, int in, int stride,
                            const float* kernel, const float* bias, int positions, bool rectified, float* out) {
    // The same 12 sums as for AVX2, but a group has only 8 channels, so a row takes eight passes
    // over the positions.
    convolutionRowOf<4, 2, 6>(rows, timeKernel, freqKernel, in, stride, kernel, bias, positions, rectified, out);
}

[[BC_AVX512F]] void timeTapRowsAvx512(const float* x, std::size_t frameStride, const float* w, const float* bias,
                                      int timeKernel, int in, int outputs, std::size_t rows, bool rectified,
                                      const float* addend, float* out) {
    timeTapRowsOf<16, 8>(x, frameStride, w, bias, timeKernel, in, outputs, rows, rectified, addend, out);
}
__attribute__((target("avx2,fma"))) void timeTapRowsAvx2(const float* x, std::size_t frameStride, const float* w,
                                                         const float* bias, int timeKernel, int in, int outputs,
                                                         std::size_t rows, bool rectified, const float* addend,
                                                         float* out) {
    // Sixteen lanes are two vectors here, so six rows make 12 sums. The baseline needs four
    // vectors per row and reaches the same 12 with three rows.
    timeTapRowsOf<8, 6>(x, frameStride, w, bias, timeKernel, in, outputs, rows, rectified, addend, out);
}
void timeTapRowsBaseline(const float* x, std::size_t frameStride, const float* w, const float* bias, int timeKernel,
                         int in, int outputs, std::size_t rows, bool rectified, const float* addend, float* out) {
    timeTapRowsOf<4, 3>(x, frameStride, w, bias, timeKernel, in, outputs, rows, rectified, addend, out);
}

[[BC_AVX512F]] void hiddenProductAvx512(const float* panels, const float* bias, const float* h, int channels,
                                        float* out) {
    // Six vectors of 16 floats make panels of 96 columns, and two channels give 12 sums. The panel
    // width N V must equal the hiddenPanelWidth in this form's table, or the product would read
    // weights from the wrong columns.
    hiddenProductOf<16, 6>(panels, bias, h, channels, out);
}
__attribute__((target("avx2,fma"))) void hiddenProductAvx2(const float* panels, const float* bias, const float* h,
                                                           int channels, float* out) {
    hiddenProductOf<8, 6>(panels, bias, h, channels, out);
}
void hiddenProductBaseline(const float* panels, const float* bias, const float* h, int channels, float* out) {
    hiddenProductOf<4, 6>(panels, bias, h, channels, out);
}

[[BC_AVX512F]] void depthwiseRowsAvx512(const float* x, const float* w, float* out, int frames, int bins, int outBins,
                                        int channels, int taps, int stride) {
    depthwiseRowsOf<16, 4>(x, w, out, frames, bins, outBins, channels, taps, stride);
}
__attribute__((target("avx2,fma"))) void depthwiseRowsAvx2(const float* x, const float* w, float* out, int frames,
                                                           int bins, int outBins, int channels, int taps, int stride) {
    depthwiseRowsOf<8, 4>(x, w, out, frames, bins, outBins, channels, taps, stride);
}
void depthwiseRowsBaseline(const float* x, const float* w, float* out, int frames, int bins, int outBins, int channels,
                           int taps, int stride) {
    depthwiseRowsOf<4, 4>(x, w, out, frames, bins, outBins, channels, taps, stride);
}

[[BC_AVX512F]] void narrowRowsAvx512(const float* x, const float* w, float bias, int frames, int bins, int in, int taps,
                                     int stride, int outF, float* out) {
    narrowRowsOf<16, 4>(x, w, bias, frames, bins, in, taps, stride, outF, out);
}
__attribute__((target("avx2,fma"))) void narrowRowsAvx2(const float* x, const float* w, float bias, int frames,
                                                        int bins, int in, int taps, int stride, int outF, float* out) {
    narrowRowsOf<8, 4>(x, w, bias, frames, bins, in, taps, stride, outF, out);
}
void narrowRowsBaseline(const float* x, const float* w, float bias, int frames, int bins, int in, int taps, int stride,
                        int outF, float* out) {
    // Four vectors per output allow two outputs at a time, which makes 8 sums and leaves registers
    // for the loaded inputs and weights.
    narrowRowsOf<4, 2>(x, w, bias, frames, bins, in, taps, stride, outF, out);
}

// The scalar forms: the definitions, term by term in the order the vector
// forms add them.
void convolutionRowScalar(const float* const* rows, int timeKernel, int freqKernel, int in, int stride,
                          const float* kernel, const float* bias, int positions, bool rectified, float* out) {
    for (int f = 0; f < positions; ++f) {
        for (int o = 0; o < kChannels; ++o) {
            float sum = bias ? bias[o] : 0.0f;
            for (int dt = 0; dt < timeKernel; ++dt) {
                if (!rows[dt]) continue;
                for (int df = 0; df < freqKernel; ++df)
                    for (int k = 0; k < in; ++k)
                        sum += rows[dt][(f * stride + df) * in + k] *
                               kernel[(static_cast<std::size_t>(dt * freqKernel + df) * in + k) * kChannels + o];
            }
            // Written as a comparison and not as std::max so that a NaN sum becomes zero, as in
            // the vector forms.
            out[static_cast<std::size_t>(f) * kChannels + o] = rectified ? (sum > 0.0f ? sum : 0.0f) : sum;
        }
    }
}

void timeTapRowsScalar(const float* x, std::size_t frameStride, const float* w, const float* bias, int timeKernel,
                       int in, int outputs, std::size_t rows, bool rectified, const float* addend, float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        for (int o = 0; o < outputs; ++o) {
            float sum = bias[o];
            for (int dt = 0; dt < timeKernel; ++dt)
                for (int k = 0; k < in; ++k)
                    sum += x[(r + dt * frameStride) * in + k] * w[(static_cast<std::size_t>(dt) * in + k) * kTapLanes + o];
            const std::size_t at = r * outputs + o;
            out[at] = rectified ? std::max(sum, 0.0f) + addend[at] : sum;
        }
    }
}

void hiddenProductScalar(const float* panels, const float* bias, const float* h, int channels, float* out) {
    // The baseline's panels.
    constexpr int width = kBaselinePanel;
    for (int c = 0; c < channels; ++c) {
        for (int n = 0; n < hiddenColumns; ++n) {
            // Finds column n inside the packed panels: the panel's start plus the column's place
            // within it. For n = 50 and width 24 that is panel 2, at 48 * 256 = 12288, plus 2;
            // successive k then lie 24 floats apart.
            const float* column = panels + static_cast<std::size_t>(n / width) * width * hiddenRows + n % width;
            float sum = bias[n];
            for (int k = 0; k < hiddenRows; ++k)
                sum += h[c * hiddenRows + k] * column[static_cast<std::size_t>(k) * width];
            out[static_cast<std::size_t>(c) * hiddenColumns + n] = sum;
        }
    }
}

void depthwiseRowsScalar(const float* x, const float* w, float* out, int frames, int bins, int outBins, int channels,
                         int taps, int stride) {
    const int half = taps / 2;
    for (int t = 0; t < frames; ++t) {
        for (int f = 0; f < outBins; ++f) {
            for (int c = 0; c < channels; ++c) {
                float sum = 0.0f;
                for (int k = 0; k < taps; ++k) {
                    const int bin = f * stride + k - half;
                    // Tests each tap where the vector form narrows the tap range beforehand. Both
                    // leave out the same taps and add the others in the same order.
                    if (bin >= 0 && bin < bins)
                        sum += w[static_cast<std::size_t>(k) * channels + c] *
                               x[(static_cast<std::size_t>(t) * bins + bin) * channels + c];
                }
                out[(static_cast<std::size_t>(t) * outBins + f) * channels + c] = sum;
            }
        }
    }
}

void narrowRowsScalar(const float* x, const float* w, float bias, int frames, int bins, int in, int taps, int stride,
                      int outF, float* out) {
    // Integer division rounds down to whole groups of 16, so 20 inputs give a lanesEnd of 16 and
    // fewer than 16 inputs give 0, which sends every product to apart.
    const int half = taps / 2, lanesEnd = in / kTapLanes * kTapLanes;
    for (int t = 0; t < frames; ++t) {
        for (int f = 0; f < outF; ++f) {
            float lanes[kTapLanes] = {}, apart = 0.0f;
            for (int df = 0; df < taps; ++df) {
                const int bin = f * stride + df - half;
                if (bin < 0 || bin >= bins) continue;
                for (int k = 0; k < in; ++k) {
                    const float term = x[(static_cast<std::size_t>(t) * bins + bin) * in + k] * w[static_cast<std::size_t>(df) * in + k];
                    if (k < lanesEnd) {
                        lanes[k % kTapLanes] += term;
                    } else {
                        apart += term;
                    }
                }
            }
            float total = bias + apart;
            for (const float lane : lanes) total += lane;
            out[static_cast<std::size_t>(t) * outF + f] = total;
        }
    }
}

// The entries follow the field order of HotKernels. Several kernels have different signatures, but
// the panel width is a plain integer that the compiler cannot check against the product function
// beside it.
constexpr HotKernels kScalar{KernelForm::scalar,  kBaselinePanel,      convolutionRowScalar,
                             timeTapRowsScalar,   depthwiseRowsScalar, narrowRowsScalar,
                             hiddenProductScalar};
constexpr HotKernels kBaseline{KernelForm::baseline,  kBaselinePanel,        convolutionRowBaseline,
                               timeTapRowsBaseline,   depthwiseRowsBaseline, narrowRowsBaseline,
                               hiddenProductBaseline};
// The 48 is the 8 by 6 of hiddenProductAvx2(). Changing the blocking there means changing this
// number too.
constexpr HotKernels kAvx2{KernelForm::avx2, 48, convolutionRowAvx2, timeTapRowsAvx2, depthwiseRowsAvx2, narrowRowsAvx2,
                           hiddenProductAvx2};
constexpr HotKernels kAvx512{KernelForm::avx512,  96, convolutionRowAvx512, timeTapRowsAvx512, depthwiseRowsAvx512,
                             narrowRowsAvx512,    hiddenProductAvx512};

// Answers for the processor alone; run settings are left to choose(). The scalar and baseline
// forms fall to the default and are reported as runnable.
bool supports(KernelForm form) {
    __builtin_cpu_init();  // these checks may run before the constructors that would do it
    switch (form) {
    case KernelForm::avx512:
        return __builtin_cpu_supports("avx512f");
    case KernelForm::avx2:
        // The AVX2 functions are compiled for both features, so both must be present before one of
        // them is called.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    default:
        return true;
    }
}

// The run settings have no scalar form of their own here, so scalar maps to baseline along with
// baseline itself.
cpu::KernelForm runFormOf(KernelForm form) {
    return form == KernelForm::avx512 ? cpu::KernelForm::avx512
           : form == KernelForm::avx2 ? cpu::KernelForm::avx2
                                      : cpu::KernelForm::baseline;
}

// Tries the wider form first and takes the first that the processor has and the run settings
// allow. The baseline is the fallback without any test, and the scalar form is not a candidate; it
// is reached through hotKernelsOf().
const HotKernels& choose() {
    for (const HotKernels* kernels : {&kAvx512, &kAvx2})
        if (supports(kernels->form) && cpu::runAllows(runFormOf(kernels->form))) return *kernels;
    return kBaseline;
}

// Chosen once, while the program loads.
const HotKernels& chosen = choose();

}  // namespace

// The reference is bound during this file's dynamic initialisation, so call this once that has
// run, not from static initialisers elsewhere that may come earlier. After that it is a plain
// read.
const HotKernels& hotKernels() { return chosen; }

// Ignores the run settings, so a test can ask for a form that choose() passed over. Panels for
// hiddenProduct() must then be packed with the returned table's own width, not with that of
// hotKernels().
const HotKernels* hotKernelsOf(KernelForm form) {
    if (!supports(form)) return nullptr;
    switch (form) {
    case KernelForm::scalar:
        return &kScalar;
    case KernelForm::baseline:
        return &kBaseline;
    case KernelForm::avx2:
        return &kAvx2;
    case KernelForm::avx512:
        return &kAvx512;
    }
    // Reached for a value outside the enumerators, which supports() lets through by its default
    // case.
    return nullptr;
}

const char* formName(KernelForm form) {
    switch (form) {
    case KernelForm::scalar:
        return "scalar";
    case KernelForm::baseline:
        return "default";
    case KernelForm::avx2:
        return "AVX2";
    case KernelForm::avx512:
        return "AVX-512";
    }
    return "?";
}

// For AVX2 this does not ask for FMA, unlike supports(), so on a processor with AVX2 but no FMA
// the clones are reported as AVX2 while the hot kernels run the baseline.
KernelForm cloneForm() {
    // The rule of mlxrt::chooseClone.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && cpu::runAllows(cpu::KernelForm::avx512)) return KernelForm::avx512;
    if (__builtin_cpu_supports("avx2") && cpu::runAllows(cpu::KernelForm::avx2)) return KernelForm::avx2;
    return KernelForm::baseline;
}

std::string kernelFormLines() {
    const std::string form = formName(hotKernels().form);
    // The gate line rests on the processor's features alone; unlike the other form names, it is
    // not narrowed by runAllows().
    const bool avx2 = __builtin_cpu_supports("avx2");
    return "kernel_convolution_rows: " + form + "\nkernel_time_taps: " + form + "\nkernel_depthwise_taps: " + form +
           "\nkernel_frequency_taps: " + form + "\nkernel_recurrent_product: " + form +
           "\nkernel_clones: " + formName(cloneForm()) +
           // The gates and tanh have no AVX-512 clone.
           "\nkernel_gate_clones: " + formName(avx2 ? KernelForm::avx2 : KernelForm::baseline) +
           "\nblas_kernels: " + openblas_get_corename() + "\n";
}

// Reorders the weights without changing them. The width must divide 768, since whole panels are
// copied each time. With width 48, row 1 column 50 lies in the panel starting at column 48 and
// lands at 48 * 256 + 1 * 48 + 2 = 12338.
std::vector<float> hiddenPanels(const float* weight, int width) {
    std::vector<float> panels(static_cast<std::size_t>(hiddenRows) * hiddenColumns);
    float* to = panels.data();
    for (int first = 0; first < hiddenColumns; first += width)
        for (int k = 0; k < hiddenRows; ++k, to += width)
            std::memcpy(to, weight + static_cast<std::size_t>(k) * hiddenColumns + first, sizeof(float) * width);
    return panels;
}

}  // namespace bc::dfn
