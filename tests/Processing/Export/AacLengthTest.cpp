// An M4A written by the AAC writer holds exactly the frames it was given:
// its edit list hides the encoder's priming and the padding of the last packet.

#include <gtest/gtest.h>

#include <cmath>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioMedia.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

PlanarAudio tone(int channels, std::int64_t frames) {
    PlanarAudio planar(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames; ++i)
            planar[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
                0.3f * static_cast<float>(std::sin(0.031 * static_cast<double>(i) * (c + 1)));
    return planar;
}

TEST(AacLength, DecodedLengthEqualsWrittenFrames) {
    const auto folder = fs::TemporaryFolder::create("aac-");
    const struct { int channels; std::int64_t frames; } cases[] = {{1, 1}, {1, 1023}, {2, 1024}, {1, 1025}, {2, 48000}, {1, 96001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames");
        const auto base = folder.path() / (std::to_string(c.channels) + "-" + std::to_string(c.frames));
        writeFloatFile(base.string() + ".caf", tone(c.channels, c.frames), 48000);
        const std::filesystem::path m4a = base.string() + ".m4a";
        AudioMedia::convert(base.string() + ".caf", m4a, true, 48000);
        const AudioInfo info = AudioMedia::info(m4a);
        EXPECT_EQ(info.frames, c.frames);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, 48000);
        // ffprobe reads the length from the edit list, as players do.
        EXPECT_EQ(probedDurationTs(m4a), c.frames);
    }
}

}  // namespace
}  // namespace bc::testing
