/*
 * Gathers whole sequences from the piece-wide array into compact buffers, takes them through the
 * layer's products, convolution and scan, and scatters the results back to the same positions.
 * mambaLayerTiled wraps this as a graph node and hands tile numbers to the pool, while runTile
 * works one tile in buffers owned by its thread. The two directions stay in separate halves of the
 * buffers until the fold or the joined product merges them. Projections are rounded to half
 * precision but stay stored as float32.
 */
#include "engines/StudioNetwork/MambaLayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/PooledProducts.h"
#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/StudioNetwork/MambaKernelsAvx512.h"

namespace bc::reuse {

namespace mx = mlx::core;

namespace {

// One sequence per tile in the network (241 or 251 steps): a tile's buffers
// and the scan's (about 3 MiB) fit its core's share of the caches with every
// thread running, where two sequences' did not, and a layer has 241 or 251
// tiles to balance over the pool.
constexpr int kTilePositions = 256;

// Filled by position in mambaLayerTiled, so the field order must match the order of the node's
// inputs after x. All fields are float pointers, so a swap would still compile.
struct LayerData {
    const float *inputT, *conv, *convBias, *projectedT, *outputT, *dt, *deltaBias, *aLog, *skip, *separateT, *residualT,
        *outputProjT, *outputProjBias, *normWeight, *normBias;
};

// One tile's working buffers, kept per thread between tiles.
struct TileBuffers {
    std::vector<float> x, x16, xz, conv, projected, scan, y, residual, joined, out;

    // Widths are floats per position, so n positions need n * width. Buffers only grow, and a
    // shorter last tile reuses the front of larger ones. The widths 72, 512 and 128 hold both
    // directions, 2 * 36, 2 * 256 and 2 * 64.
    void size(std::size_t n) {
        const std::pair<std::vector<float>*, std::size_t> widths[] = {
            {&x, 64}, {&x16, 64}, {&xz, 1024}, {&conv, 512}, {&projected, 72},
            {&scan, 512}, {&y, 128}, {&residual, 64}, {&joined, 128}, {&out, 64}};
        for (const auto& [buffer, width] : widths)
            if (buffer->size() < n * width) buffer->resize(n * width);
    }
};

__attribute__((target_clones("avx2", "default")))
void roundCopyPortable(const float* from, float* to, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) to[i] = roundToHalf(from[i]);
}

void roundCopy(const float* from, float* to, std::size_t count) {
    // Chosen once per process, on the first call.
    static const bool wide = kernelsAvx512Available();
    (wide ? roundToHalfAvx512 : roundCopyPortable)(from, to, count);
}

void roundAll(float* values, std::size_t count) { roundCopy(values, values, count); }

// Layer norm over the 64 channels of each row (eps 1e-5), times scale plus offset.
void normRows(const float* in, const float* scale, const float* offset, float* out, std::size_t rows) {
    for (std::size_t row = 0; row < rows; ++row) {
        const float* v = in + row * kModel;
        float mean = 0;
        for (int c = 0; c < kModel; ++c) mean += v[c];
        mean /= float(kModel);
        // The variance divides by 64, not 63. The epsilon keeps the root above zero: a row of
        // zeros has variance 0, an inverse near 316 and centred values of 0, so the output is just
        // the offset.
        float centred[kModel], variance = 0;
        for (int c = 0; c < kModel; ++c) {
            centred[c] = v[c] - mean;
            variance += centred[c] * centred[c];
        }
        variance /= float(kModel);
        const float inverse = 1.0f / std::sqrt(variance + 1e-5f);
        for (int c = 0; c < kModel; ++c) out[row * kModel + c] = centred[c] * inverse * scale[c] + offset[c];
    }
}

void runTile(const LayerData& w, const float* xIn, float* xOut, const SequenceGeometry& g, ReuseMode mode,
             std::int64_t first, std::int64_t end, TileBuffers& b) {
    const int k = int(end - first), length = g.length();
    // The tile gets a geometry of its own in which its k sequences lie together. One time sequence
    // of 241 steps becomes height 241 and width 1; along frequency it is height 1 and width 241.
    SequenceGeometry local;
    local.time = g.time;
    local.height = g.time ? length : k;
    local.width = g.time ? k : length;
    const std::size_t n = std::size_t(k) * std::size_t(length);
    const int rows = int(n);
    b.size(n);
    for (int j = 0; j < k; ++j)
        for (int step = 0; step < length; ++step)
            std::memcpy(b.x.data() + local.position(j, step) * kModel, xIn + g.position(first + j, step) * kModel,
                        sizeof(float) * kModel);
    // Both copies are needed: the products read the rounded one, while the residual additions
    // below take x unrounded.
    roundCopy(b.x.data(), b.x16.data(), n * kModel);

    mlxrt::tileProduct(b.x16.data(), kModel, w.inputT, 1024, false, b.xz.data(), 1024, rows, kModel, 1024, false);
    roundAll(b.xz.data(), n * 1024);
    // Each sequence counts twice, once per direction, hence 2 * k units. The output holds all n
    // rows of direction 0 and then all n rows of direction 1, which the r * n offsets below rely
    // on.
    mambaConvUnits(b.xz.data(), w.conv, w.convBias, b.conv.data(), local, 0, 2 * std::int64_t(k));
    for (int r = 0; r < 2; ++r)
        mlxrt::tileProduct(b.conv.data() + r * n * kInner, kInner, w.projectedT + r * kInner * 36, 36, false,
                           b.projected.data() + r * n * 36, 36, rows, kInner, 36, false);
    roundAll(b.projected.data(), 2 * n * 36);
    mambaScanUnits(b.xz.data(), w.aLog, b.projected.data(), w.dt, w.deltaBias, b.conv.data(), w.skip, b.scan.data(),
                   local, mode, 0, 2 * std::int64_t(k));

    // Here each direction's output and the residual are projected to 64 channels and rounded
    // separately, then foldNormRows combines them with the bias and norm in one pass.
    if (mode == ReuseMode::foldShared) {
        for (int r = 0; r < 2; ++r)
            mlxrt::tileProduct(b.scan.data() + r * n * kInner, kInner, w.separateT + r * kInner * kModel, kModel, false,
                               b.y.data() + r * n * kModel, kModel, rows, kInner, kModel, false);
        roundAll(b.y.data(), 2 * n * kModel);
        mlxrt::tileProduct(b.x16.data(), kModel, w.residualT, kModel, false, b.residual.data(), kModel, rows, kModel,
                           kModel, false);
        roundAll(b.residual.data(), n * kModel);
        foldNormRows(b.y.data(), b.residual.data(), b.x.data(), w.outputProjBias, w.normWeight, w.normBias, b.out.data(),
                     std::int64_t(n), 16.0f, 0, std::int64_t(n));
    } else {
        for (int r = 0; r < 2; ++r)
            mlxrt::tileProduct(b.scan.data() + r * n * kInner, kInner, w.outputT + r * kInner * kModel, kModel, false,
                               b.y.data() + r * n * kModel, kModel, rows, kInner, kModel, false);
        // Turns direction-major rows into one 128-wide row per position, adding x to both halves.
        // With n = 241, position 0 joins rows 0 and 241 of y.
        for (std::size_t p = 0; p < n; ++p)
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < kModel; ++c)
                    b.joined[p * 128 + std::size_t(r * kModel + c)] = b.y[(r * n + p) * kModel + std::size_t(c)] + b.x[p * kModel + std::size_t(c)];
        // The residual buffer is free in this mode, so it serves as the product's output. It
        // starts as the bias in each row and the product is added on top, so this copy must come
        // first.
        for (std::size_t p = 0; p < n; ++p) std::memcpy(b.residual.data() + p * kModel, w.outputProjBias, sizeof(float) * kModel);
        mlxrt::tileProduct(b.joined.data(), 128, w.outputProjT, kModel, false, b.residual.data(), kModel, rows, 128,
                           kModel, true);
        normRows(b.residual.data(), w.normWeight, w.normBias, b.out.data(), n);
    }
    // Tiles cover disjoint sequences, so threads write to xOut without a lock.
    for (int j = 0; j < k; ++j)
        for (int step = 0; step < length; ++step)
            std::memcpy(xOut + g.position(first + j, step) * kModel, b.out.data() + local.position(j, step) * kModel,
                        sizeof(float) * kModel);
}

}  // namespace

// Whole sequences only, and at least one: length 100 gives 2, while 251 and 300 both give 1. A
// length of 0 is treated as 1 to avoid dividing by zero.
int mambaTileSequences(int length) { return std::max(1, kTilePositions / std::max(length, 1)); }

mx::array mambaLayerTiled(const mx::array& x, const MambaLayerWeights& layer, bool time, ReuseMode mode) {
    SequenceGeometry g;
    g.batch = x.shape(0);
    g.height = x.shape(1);
    g.width = x.shape(2);
    g.time = time;
    const char* name = mode == ReuseMode::foldShared ? (time ? "bc_reuse_layer_time_foldShared" : "bc_reuse_layer_freq_foldShared")
                                                     : (time ? "bc_reuse_layer_time_wideScan" : "bc_reuse_layer_freq_wideScan");
    return mlxrt::hostKernel(
        name, x.shape(),
        {x, layer.inputT, layer.conv, layer.convBias, layer.projectedT, layer.outputT, layer.dt, layer.deltaBias,
         layer.aLog, layer.skip, layer.separateT, layer.residualT, layer.outputProjT, layer.outputProjBias,
         layer.normWeight, layer.normBias},
        [g, mode](const std::vector<mx::array>& in, mx::array& out) {
            // The raw pointers are read as float32 in row order, with no conversion and no regard
            // to strides.
            const auto d = [&](int i) { return in[std::size_t(i)].data<float>(); };
            const LayerData w{d(1), d(2), d(3), d(4), d(5), d(6), d(7), d(8), d(9), d(10), d(11), d(12), d(13), d(14), d(15)};
            const std::int64_t sequences = g.sequences(), perTile = mambaTileSequences(g.length());
            // Rounds up so that a remainder gets its own tile: 5 sequences at 2 per tile make 3
            // tiles, and the min below stops the last one at sequence 5.
            const std::int64_t tiles = (sequences + perTile - 1) / perTile;
            const float* xIn = d(0);
            float* xOut = out.data<float>();
            // A tile is milliseconds of work: one per chunk, so that threads
            // finish a layer together instead of waiting on the last chunks.
            runUnits(
                tiles,
                [&](std::int64_t firstTile, std::int64_t endTile) {
                    thread_local TileBuffers buffers;
                    for (std::int64_t t = firstTile; t < endTile; ++t)
                        runTile(w, xIn, xOut, g, mode, t * perTile, std::min(sequences, (t + 1) * perTile), buffers);
                },
                1);
        });
}

}  // namespace bc::reuse
