// Replays random and mutated inputs through the vault's fuzz entry: a valid
// safetensors image, mutations of it, and noise.

#include <gtest/gtest.h>

#include <random>

#include "engines/ModelVault/SafetensorsImage.h"
#include "engines/ModelVault/fuzz/ModelVaultFuzzEntry.h"

namespace bc {
namespace {

TEST(ModelVaultFuzzReplay, SeedMutationsAndNoiseNeverCrash) {
    // The seed is well formed, so inputs with few edits can get past the first header checks and
    // reach deeper code.
    const std::vector<std::uint8_t> seed = testing::safetensorsImage({
        {"w", testing::float32Tensor({2, 2}, {1, 2, 3, 4})},
        {"b", testing::float32Tensor({3}, {5, 6, 7})},
    });
    // The untouched seed goes first, so the valid path is run as well.
    fuzzing::modelVaultEntry(seed.data(), seed.size());
    std::mt19937 generator(2024);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> input = seed;
        // The number of edits cycles from 1 to 8: round 0 makes one, round 7 eight, round 8 one
        // again.
        const int edits = 1 + round % 8;
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = generator() % input.size();
            switch (generator() % 4) {
                case 0: input[at] = static_cast<std::uint8_t>(byte(generator)); break;
                case 1: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
                case 2: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(generator))); break;
                default: input.resize(at); break;
            }
            // The next edit takes a remainder by the size, so an emptied input gets one zero byte
            // and editing goes on.
            if (input.empty()) input.push_back(0);
        }
        fuzzing::modelVaultEntry(input.data(), input.size());
    }
    for (int round = 0; round < 100; ++round) {
        // Lengths run from 0 to 199, so the entry must also cope with an empty input, whose data
        // pointer may be null.
        std::vector<std::uint8_t> noise(generator() % 200);
        for (auto& b : noise) b = static_cast<std::uint8_t>(byte(generator));
        fuzzing::modelVaultEntry(noise.data(), noise.size());
    }
}

}  // namespace
}  // namespace bc
