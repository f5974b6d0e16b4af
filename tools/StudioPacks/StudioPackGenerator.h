#pragma once
// Seeded weights with the studio packs' exact names and shapes, initialised
// the way trained networks start (fan-in scaled products, A_log = log(1..16),
// D = 1, dt biases through the inverse softplus, unit norms, a real mel bank,
// Hann windows), so that a 30-block network stays finite. No trained
// weights exist: these prove the engine, not its quality.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/array.h>

namespace bc::studiopacks {

using WeightMap = std::unordered_map<std::string, mlx::core::array>;

struct NetworkOptions {
    std::uint32_t seed = 1;
    int blocks = 30;
    float skipValue = 1.0f;  // D; a large value overflows the folded half-precision scan
};

// The speech network's arrays (float32), 96 + 44 per block.
WeightMap networkWeights(const NetworkOptions& options = {});
// The band extender's 83 arrays (float32).
WeightMap bandExtenderWeights(std::uint32_t seed = 2);

// A safetensors image of the arrays, in memory.
std::vector<std::uint8_t> safetensorsImage(const WeightMap& weights);

struct StudioFolder {
    std::string networkDigest;  // of studio-a.pack
    std::string extenderDigest;  // of studio-b.pack
};

// Writes "studio-a.pack", "studio-b.pack" (sealed under the build's key) and
// the halves "studio-c.mlmodelc", "studio-d.mlmodelc" (exported from the same
// weights) into `folder` (created when absent). `halves` false leaves the
// halves out (they take a while to export at full size).
StudioFolder writeStudioFolder(const std::filesystem::path& folder, const NetworkOptions& network = {},
                               std::uint32_t extenderSeed = 2, bool halves = true);

}  // namespace bc::studiopacks
