/*
 * Encodes short synthetic audio to Opus and writes each result as both an Ogg and a WebM file,
 * which gives twelve named seeds. Mono and stereo are crossed with three lengths, one of them
 * empty.
 */
#include "FuzzSeeds.h"

#include "containers/OpusContainer/OggOpusWriter.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/WebMWriter.h"

namespace bc::fuzz {

std::vector<std::pair<std::string, Bytes>> seedFiles() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    for (int channels : {1, 2}) {
        for (std::int64_t frames : {std::int64_t(0), std::int64_t(700), std::int64_t(5'000)}) {
            PlanarBuffer audio(channels, std::vector<float>(static_cast<std::size_t>(frames)));
            // A ramp that wraps at 97, with its own step per channel: sample 40 of channel 0 is
            // (120 % 97) / 200 = 0.115. Values stay between 0 and 0.48.
            for (int c = 0; c < channels; ++c)
                for (std::int64_t i = 0; i < frames; ++i) audio[c][i] = static_cast<float>(((i * (c + 3)) % 97) / 200.0);
            bool given = false;
            const auto encoded = OpusFile::encodeAudio(
                channels, frames,
                [&]() -> std::optional<PlanarBuffer> {
                    // The source hands over the whole audio once and then reports the end; with no
                    // frames it ends at once.
                    if (given || frames == 0) return std::nullopt;
                    given = true;
                    return audio;
                },
                24'000);
            const std::string name = std::to_string(channels) + "ch-" + std::to_string(frames);
            seeds.emplace_back("ogg-" + name,
                               OpusFile::writeOgg(encoded.head, encoded.packets, encoded.samples, encoded.frames, 1234));
            seeds.emplace_back("webm-" + name,
                               OpusFile::writeWebM(encoded.head, encoded.packets, encoded.samples, encoded.frames));
        }
    }
    return seeds;
}

}  // namespace bc::fuzz
