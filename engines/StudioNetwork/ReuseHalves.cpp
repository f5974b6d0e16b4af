/*
 * Wraps the network's encoder and decoders as functions on channel-first features and writes each
 * as a compiled model of fixed shape. Both widen the input to float32 and move channels last for
 * the network, then move them first again.
 */
#include "engines/StudioNetwork/ReuseHalves.h"

#include <mlx/ops.h>

#include "engines/CompiledModels/CompiledModelWriter.h"

namespace bc::reuse {

namespace mx = mlx::core;

std::vector<mx::array> frontHalf(const SEMamba& network, const mx::array& features) {
    // Zeros are added at the end only: 1,001 frames by 481 bins become 1,003 by 483.
    const mx::array x = mx::pad(mx::transpose(mx::astype(features, mx::float32), {0, 2, 3, 1}),
                                {{0, 0}, {0, 2}, {0, 2}, {0, 0}});
    return {mx::transpose(network.encoder(x, NetworkOps::library), {0, 3, 1, 2})};
}

std::vector<mx::array> backHalf(const SEMamba& network, const mx::array& features) {
    const mx::array x = mx::transpose(mx::astype(features, mx::float32), {0, 2, 3, 1});
    const auto crop = [](const mx::array& y) {
        // The crop has a fixed size, so this half serves full windows only.
        return mx::transpose(mx::slice(y, {0, 0, 0, 0}, {1, kWindowFrames, 481, 1}), {0, 3, 1, 2});
    };
    const auto [re, im] = network.phaseParts(x, NetworkOps::library);
    return {crop(network.magDecoder(x, NetworkOps::library)), crop(re), crop(im)};
}

void exportStudioHalves(const SEMamba& network, const std::filesystem::path& folder) {
    using modelrt::ElementType;
    modelrt::writeCompiledModel(
        folder / "studio-c.mlmodelc", [&](const std::vector<mx::array>& in) { return frontHalf(network, in[0]); },
        {{"features", {1, 2, kWindowFrames, 481}, ElementType::float16}}, {"output"});
    // The names follow the order in which backHalf returns its arrays.
    modelrt::writeCompiledModel(
        folder / "studio-d.mlmodelc", [&](const std::vector<mx::array>& in) { return backHalf(network, in[0]); },
        {{"features", {1, 64, kTrunkFrames, kTrunkBins}, ElementType::float16}}, {"amp", "phase_real", "phase_imag"});
}

}  // namespace bc::reuse
