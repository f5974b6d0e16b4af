#include <gtest/gtest.h>

#include <cmath>

#include "Fixtures.h"
#include "Processing/Media/AlignedTrackWriter.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/Resampler.h"

namespace bc {
namespace {

struct Block {
    std::int64_t first;  // value of the block's first sample (a running index)
    std::int64_t count;
    std::optional<std::int64_t> position;
};

// Each input sample holds its own index, so the output shows exactly which
// input frames landed where.
PlanarAudio indexBlock(const Block& block) {
    PlanarAudio planar(1, std::vector<float>(static_cast<std::size_t>(block.count)));
    for (std::int64_t i = 0; i < block.count; ++i) planar[0][static_cast<std::size_t>(i)] = static_cast<float>(block.first + i + 1);
    return planar;
}

class AlignedTrackWriterTest : public ::testing::Test {
protected:
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("media-test-");
    int files = 0;

    std::vector<float> write(double rate, std::int64_t total, const std::vector<Block>& blocks) {
        const auto path = folder.path() / ("out" + std::to_string(++files) + ".caf");
        {
            media::AudioFileWriter file(path, media::AudioFileType::caf, 1, 48000);
            AlignedTrackWriter writer(file, rate, total);
            for (const auto& block : blocks) writer.add(indexBlock(block), block.position);
            writer.finish();
            file.close();
        }
        return testing::readAll(path)[0];
    }
};

TEST_F(AlignedTrackWriterTest, PlacesBlocksAtTheirTimestamps) {
    // Blocks whose timestamps wobble within the tolerance (0.1 s) stay
    // continuous, a wobble of one frame or of 50 ms alike.
    auto out = write(48000, 3000, {{0, 1000, 0}, {1000, 1000, 1001}, {2000, 1000, 2000 - 2400}});
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(i + 1)) << i;

    // A gap past the tolerance becomes silence; the next block starts where its timestamp says.
    out = write(48000, 12000, {{0, 1000, 0}, {1000, 1000, 8000}});
    EXPECT_EQ(out[999], 1000.0f);
    for (int i = 1000; i < 8000; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 0.0f) << i;
    EXPECT_EQ(out[8000], 1001.0f);
    EXPECT_EQ(out[11999], 0.0f);  // padded to the total

    // Audio before time zero and audio overlapping what is written by more
    // than the tolerance are dropped.
    out = write(48000, 12000, {{0, 10000, -500}, {10000, 10000, 2000}});
    EXPECT_EQ(out[0], 501.0f);
    EXPECT_EQ(out[9499], 10000.0f);
    EXPECT_EQ(out[9500], 17501.0f);  // the second block's first 7,500 frames overlapped

    // A late first block starts after silence, however short; the end is cut at the total.
    out = write(48000, 1500, {{0, 1000, 100}});
    EXPECT_EQ(out[99], 0.0f);
    EXPECT_EQ(out[100], 1.0f);
    EXPECT_EQ(out.size(), 1500u);

    // Blocks without timestamps follow each other.
    out = write(48000, 2000, {{0, 1000, std::nullopt}, {1000, 1000, std::nullopt}});
    EXPECT_EQ(out[1999], 2000.0f);
}

// However the timestamps run, the copy holds no more than was reserved, and
// one far beyond the container's length is read around.
TEST_F(AlignedTrackWriterTest, NeverPastTheReservationNorADamagedTimestamp) {
    const auto written = [&](const TrackTimeline& timeline, const std::vector<Block>& blocks) {
        const auto path = folder.path() / ("limited" + std::to_string(++files) + ".caf");
        {
            media::AudioFileWriter file(path, media::AudioFileType::caf, 1, 48000);
            AlignedTrackWriter writer(file, 48000, std::nullopt, timeline);
            for (const auto& block : blocks) writer.add(indexBlock(block), block.position);
            writer.finish();
            file.close();
        }
        return testing::readAll(path)[0];
    };
    TrackTimeline limited;
    limited.limitFrames = 30000;
    // A jump of an hour that lasts (not one damaged stamp).
    EXPECT_EQ(written(limited, {{0, 1000, 0}, {1000, 400'000, std::int64_t{48000} * 3600}}).size(), 30000u);
    TrackTimeline stated;
    stated.lengthSeconds = 1.0;
    const auto out = written(stated, {{0, 1000, 0}, {1000, 1000, std::int64_t{48000} * 3600}, {2000, 1000, 2000}});
    ASSERT_EQ(out.size(), 3000u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(i + 1)) << i;
}

// With rate conversion the resampler runs on across blocks: a steady sine
// split into uneven blocks comes out as one smooth sine, and a gap lands at
// its converted position.
TEST_F(AlignedTrackWriterTest, OneResamplerAcrossBlocks) {
    const double rate = 44100;
    const auto path = folder.path() / "sine.caf";
    std::vector<float> expected;
    {
        media::AudioFileWriter file(path, media::AudioFileType::caf, 1, 48000);
        AlignedTrackWriter writer(file, rate, 96000);
        std::int64_t position = 0;
        for (std::int64_t count : {1024, 333, 4096, 7, 38640}) {
            PlanarAudio block(1, std::vector<float>(static_cast<std::size_t>(count)));
            for (std::int64_t i = 0; i < count; ++i)
                block[0][static_cast<std::size_t>(i)] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(position + i) / rate));
            writer.add(block, position);
            position += count;
        }
        // 0.5 s later, a short second piece.
        writer.add(PlanarAudio{std::vector<float>(4410, 0.25f)}, std::llround(1.5 * rate));
        writer.finish();
        file.close();
    }
    const auto out = testing::readAll(path)[0];
    ASSERT_EQ(out.size(), 96000u);
    float worst = 0;
    for (std::size_t i = 100; i < 48000 - 100; ++i)
        worst = std::max(worst, std::fabs(out[i] - 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000))));
    EXPECT_LT(worst, 1e-3f);
    for (std::size_t i = 48100; i < 71900; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_NEAR(out[72000 + 2400], 0.25f, 1e-3f);
    EXPECT_EQ(out[95999], 0.0f);
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

// However the input is split, N frames at rate r come out as exactly
// round(N × 48,000 / r) frames, the same samples for every split.
TEST(ResamplerTest, ExactTotalsWhateverTheSplit) {
    for (double rate : {44100.0, 22050.0, 96000.0, 8000.0})
        for (std::int64_t frames : {std::int64_t{1}, std::int64_t{7}, std::int64_t{441}, std::int64_t{44099}, std::int64_t{100003}}) {
            SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(frames));
            std::vector<float> input(static_cast<std::size_t>(frames));
            for (std::int64_t i = 0; i < frames; ++i) input[static_cast<std::size_t>(i)] = 0.5f * static_cast<float>(std::sin(0.03 * static_cast<double>(i)));
            std::vector<std::vector<float>> results;
            for (std::int64_t piece : {frames, std::int64_t{1000}, std::int64_t{17}}) {
                media::Resampler resampler(rate, 48000, 1);
                std::vector<float> out;
                for (std::int64_t at = 0; at < frames; at += piece) {
                    const std::size_t n = static_cast<std::size_t>(std::min(piece, frames - at));
                    const auto block = resampler.process({std::span<const float>(input.data() + at, n)});
                    out.insert(out.end(), block[0].begin(), block[0].end());
                }
                const auto tail = resampler.finish();
                out.insert(out.end(), tail[0].begin(), tail[0].end());
                EXPECT_EQ(static_cast<std::int64_t>(out.size()), std::llround(static_cast<double>(frames) * 48000 / rate));
                EXPECT_EQ(resampler.outputFrames(), static_cast<std::int64_t>(out.size()));
                results.push_back(std::move(out));
            }
            EXPECT_EQ(results[0], results[1]);
            EXPECT_EQ(results[0], results[2]);
        }
}

}  // namespace
}  // namespace bc
