// The time-coded signal holds its own: through every lossy codec each of its
// quarter seconds is found once, where it was, to well within a millisecond.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "platform/fs/TemporaryFolder.h"
#include "support/TimeCodedSignal.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using testing::TimeCodedSignal;

// Proves a time-coded signal and its placement measurement, first without a codec and then through
// lossy ones. The first test measures the samples as they are, then drops, repeats and delays
// known pieces to see that the counts come out right. The second encodes the signal with ffmpeg
// and decodes it here. Both measure a single channel at 48,000 Hz, so piece k is expected at k ×
// kPieceFrames.
std::vector<float> ffmpegDecode(const fsys::path& file) {
    std::string bytes;
    // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void; after a
    // failed run the decode goes on with the bytes it has.
    EXPECT_TRUE(testing::runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-ac", "1", "-ar", "48000", "-f", "f32le", "-"}, &bytes));
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

TEST(TimeCodedSignal, EveryPieceIsFoundAtItsTime) {
    const TimeCodedSignal signal(24);
    const std::vector<float> samples = signal.samples(48000);
    const auto report = testing::measurePlacement(signal, samples, [](int k) { return std::optional<std::int64_t>(k * TimeCodedSignal::kPieceFrames); }, 0);
    EXPECT_TRUE(report.ok()) << report.summary();
    // A piece gone, one twice, and the rest a second late are each seen.
    std::vector<float> damaged(samples.begin(), samples.begin() + 5 * TimeCodedSignal::kPieceFrames);
    damaged.insert(damaged.end(), samples.begin() + 4 * TimeCodedSignal::kPieceFrames, samples.begin() + 5 * TimeCodedSignal::kPieceFrames);
    // Piece 5 is left out and the copy of piece 4 fills its slot, so these zeros alone put pieces
    // 6 to 23 one second late.
    damaged.insert(damaged.end(), 48000, 0.0f);
    damaged.insert(damaged.end(), samples.begin() + 6 * TimeCodedSignal::kPieceFrames, samples.end());
    const auto faults = testing::measurePlacement(signal, damaged, [](int k) { return std::optional<std::int64_t>(k * TimeCodedSignal::kPieceFrames); }, 48);
    EXPECT_EQ(faults.missing, 1) << faults.summary();
    EXPECT_EQ(faults.twice, 1) << faults.summary();
    // Pieces 6 to 23 are the 18 late ones. The further one falls to the doubled piece 4, as 0 to 3
    // are in place and 5 is gone.
    EXPECT_EQ(faults.misplaced, 18 + 1) << faults.summary();
}

TEST(TimeCodedSignal, SurvivesLossyCodecs) {
    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("time-coded-");
    const TimeCodedSignal signal(40);
    signal.writeWav(folder.path() / "source.wav", 44100, 2);
    const std::vector<std::vector<std::string>> codecs = {
        {"-c:a", "libopus", "-b:a", "64k", "x.opus"}, {"-c:a", "aac", "-b:a", "96k", "x.m4a"},
        {"-c:a", "libvorbis", "x.ogg"},             {"-c:a", "libmp3lame", "-b:a", "96k", "x.mp3"}};
    for (auto args : codecs) {
        SCOPED_TRACE(args[1]);
        const fsys::path out = folder.path() / args.back();
        args.back() = out.string();
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", (folder.path() / "source.wav").string()});
        ASSERT_TRUE(testing::runTool(args));
        const auto report = testing::measurePlacement(signal, ffmpegDecode(out), [](int k) { return std::optional<std::int64_t>(k * TimeCodedSignal::kPieceFrames); }, 48);
        // Seven strings were put in front, so index 7 holds "-c:a" and index 8 the codec name.
        std::printf("[ signal ] %-12s %s\n", args[8].c_str(), report.summary().c_str());
        EXPECT_TRUE(report.ok()) << report.summary();
    }
}

}  // namespace
}  // namespace bc
