#pragma once
// A long stereo recording for the export benchmarks: `speech` repeated, the
// right channel a little quieter, each channel with its own noise.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "platform/media/AudioFile.h"

namespace bc::bench {

struct StereoMix {
    float level;       // of the left channel
    float rightLevel;  // of the right, as a share of the left
    float noise;       // standard deviation of each channel's noise
    unsigned seed;
};

inline void writeStereoRecording(const std::filesystem::path& path, std::int64_t frames, const std::vector<float>& speech,
                                 StereoMix mix) {
    media::AudioFileWriter writer(path, media::AudioFileType::caf, 2, 48000);
    std::mt19937 random(mix.seed);
    std::normal_distribution<float> noise(0.0f, mix.noise);
    constexpr std::int64_t kPiece = 1 << 16;
    for (std::int64_t start = 0; start < frames; start += kPiece) {
        const std::int64_t n = std::min(kPiece, frames - start);
        std::vector<std::vector<float>> planar(2, std::vector<float>(static_cast<std::size_t>(n)));
        for (std::int64_t i = 0; i < n; ++i) {
            const float v = mix.level * speech[static_cast<std::size_t>(start + i) % speech.size()];
            planar[0][static_cast<std::size_t>(i)] = v + noise(random);
            planar[1][static_cast<std::size_t>(i)] = mix.rightLevel * v + noise(random);
        }
        writer.write(planar);
    }
    writer.close();
}

}  // namespace bc::bench
