#pragma once
// One bidirectional Mamba layer (time or frequency) as a single graph node.
// Its sequences are cut into tiles of whole sequences; a tile runs every
// stage of the layer (in-projection, convolution, x-projection, scan,
// out-projection, norm) on its own positions in buffers that stay in the
// core's cache, with one single-threaded BLAS call per product, and tiles
// spread over the compute pool. Only the layer's 64-channel input and output
// are whole-piece arrays. Tile bounds depend on the geometry alone, so the
// result is the same for any number of threads.

#include <mlx/array.h>

#include "engines/StudioNetwork/MambaKernels.h"

namespace bc::reuse {

// The working copies of one bidirectional layer (float32).
struct MambaLayerWeights {
    SequenceGeometry geometry;
    mlx::core::array inputT = mlx::core::array(0.0f);       // [64, 1024]
    mlx::core::array conv = mlx::core::array(0.0f);         // [512, 4]
    mlx::core::array convBias = mlx::core::array(0.0f);     // [512]
    mlx::core::array projectedT = mlx::core::array(0.0f);   // [2, 256, 36]
    mlx::core::array outputT = mlx::core::array(0.0f);      // [2, 256, 64]
    mlx::core::array dt = mlx::core::array(0.0f);           // [512, 4]
    mlx::core::array deltaBias = mlx::core::array(0.0f);    // [512]
    mlx::core::array aLog = mlx::core::array(0.0f);         // [512, 16]
    mlx::core::array skip = mlx::core::array(0.0f);         // [512]
    mlx::core::array separateT = mlx::core::array(0.0f);    // [2, 256, 64], foldShared
    mlx::core::array residualT = mlx::core::array(0.0f);    // [64, 64], foldShared
    mlx::core::array outputProjT = mlx::core::array(0.0f);  // [128, 64]
    mlx::core::array outputProjBias = mlx::core::array(0.0f);
    mlx::core::array normWeight = mlx::core::array(0.0f);
    mlx::core::array normBias = mlx::core::array(0.0f);
};

// Sequences per tile for sequences of `length` steps (about 256 positions).
int mambaTileSequences(int length);

// The layer's output for x [B, H, W, 64] along `time` (axis 1) or frequency
// (axis 2): in foldShared the folded norm (the residual included), in
// wideScan the layer norm of the output projection (the caller adds x).
mlx::core::array mambaLayerTiled(const mlx::core::array& x, const MambaLayerWeights& layer, bool time, ReuseMode mode);

}  // namespace bc::reuse
