#pragma once
// The convolutional halves of the studio network as compiled models: the
// front ("studio-c.mlmodelc", the encoder) and the back ("studio-d.mlmodelc",
// both decoders and the crop), exported from this network's own code on the
// CPU stream, for windows of 1,001 frames.

#include <filesystem>

#include "engines/CompiledModels/ModelSignature.h"
#include "engines/StudioNetwork/SEMamba.h"

namespace bc::reuse {

inline constexpr int kWindowFrames = 1001;
inline constexpr int kTrunkFrames = 251;
inline constexpr int kTrunkBins = 241;

// "features" [1, 2, 1001, 481] float16 -> "output" [1, 64, 251, 241] float32.
std::vector<mlx::core::array> frontHalf(const SEMamba& network, const mlx::core::array& features);
// "features" [1, 64, 251, 241] float16 -> "amp", "phase_real", "phase_imag" [1, 1, 1001, 481] float32.
std::vector<mlx::core::array> backHalf(const SEMamba& network, const mlx::core::array& features);

// Writes both folders under `folder` (which must not hold them yet).
void exportStudioHalves(const SEMamba& network, const std::filesystem::path& folder);

}  // namespace bc::reuse
