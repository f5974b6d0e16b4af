#pragma once
// The studio model's bandwidth extender: a vocoder at 48 kHz (log-mel
// features, a ConvNeXt backbone of 8 blocks, an inverse-STFT head) that
// re-synthesises a full-band signal from a band-limited one. It works in
// blocks of 256 frames (hop 512, frame 2048) with 30 and 29 frames of
// context and keeps up to 8 finished blocks per extender by key.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/array.h>

#include "engines/BandExtension/BandExtensionFailure.h"

namespace bc {

class BandExtender {
public:
    // Throws BandExtensionFailure (missingFiles, damagedWeights).
    BandExtender(const std::filesystem::path& weights, std::string_view expectedDigest);
    // From arrays already in memory (tests), checked the same way.
    explicit BandExtender(std::unordered_map<std::string, mlx::core::array> weights);

    // hi − lo samples of the domain [0, g48); `input` holds domain samples
    // from `inputStart` on, covering every sample the touched blocks read.
    std::vector<float> process(std::int64_t lo, std::int64_t hi, std::int64_t g48, const std::optional<std::string>& key,
                               const std::vector<float>& input, std::int64_t inputStart);

    int blocksComputed() const noexcept { return blocksComputed_; }

private:
    std::vector<float> computeBlock(std::int64_t v, std::int64_t frameCount, std::int64_t g48,
                                    const std::vector<float>& input, std::int64_t inputStart, bool& reflectionTooShort);
    mlx::core::array network(const mlx::core::array& features) const;
    const mlx::core::array& w(const std::string& name) const { return w_.at(name); }

    std::unordered_map<std::string, mlx::core::array> w_;
    std::vector<float> window_;  // head.istft.window
    std::vector<float> analysisWindow_;  // feature_extractor.mel_spec.spectrogram.window
    std::vector<float> melBank_;         // [1025, 80]
    std::unordered_map<std::string, std::vector<float>> blocks_;
    std::vector<std::string> blockOrder_;
    int blocksComputed_ = 0;
};

}  // namespace bc
