// Segments of a real AAC file encoded again and spliced in: the file keeps
// its length and every other packet, the new segment meets its neighbours
// without a gap, a repeat or a click, and the ceiling check that re-encodes
// only the segments over the ceiling holds it on sharp onsets, near it and
// at the clean audio's loudness.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/CodecCeiling.h"
#include "Processing/Export/SegmentCeiling.h"
#include "Processing/Polish/PolishSettings.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AacSegmentSplicer.h"
#include "platform/media/AudioFile.h"
#include "platform/media/ParallelAacWriter.h"

namespace bc::testing {
namespace {

constexpr int kRate = 48000;
// Three segments of the writer's plan, the last one short.
constexpr std::int64_t kFrames = 100 * kRate;

// A stereo float CAF of `frames` frames, each from `sample(at, channel)`.
template <typename Sample>
void writeStereo(const std::filesystem::path& path, Sample sample) {
    media::AudioFileWriter writer(path, media::AudioFileType::caf, 2, kRate);
    constexpr std::int64_t kPiece = 1 << 16;
    for (std::int64_t start = 0; start < kFrames; start += kPiece) {
        const std::int64_t n = std::min(kPiece, kFrames - start);
        PlanarAudio block(2, std::vector<float>(static_cast<std::size_t>(n)));
        for (std::int64_t i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) block[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = sample(start + i, c);
        writer.write(block);
    }
    writer.close();
}

void encodeAac(const std::filesystem::path& clean, const std::filesystem::path& out) {
    media::ParallelAacWriter writer(out, 2, kRate, AudioMedia::kAacBitRate);
    media::AudioFileReader reader(clean);
    for (std::int64_t at = 0; at < reader.frames(); at += 65'536)
        writer.write(reader.read(at, std::min<std::int64_t>(65'536, reader.frames() - at)));
    writer.close();
}

// FFmpeg's own decode of `file`, as float samples.
PlanarAudio ffmpegDecode(const std::filesystem::path& file) {
    const auto wav = file.parent_path() / (file.stem().string() + "-ffmpeg.wav");
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-c:a", "pcm_f32le", wav.string()});
    media::AudioFileReader reader(wav);
    return reader.read(0, reader.frames());
}

double largest(const PlanarAudio& a, const PlanarAudio& b, std::int64_t from, std::int64_t to) {
    double most = 0.0;
    for (std::size_t c = 0; c < a.size(); ++c)
        for (std::int64_t i = from; i < to; ++i)
            most = std::max(most, std::abs(static_cast<double>(a[c][static_cast<std::size_t>(i)]) - b[c][static_cast<std::size_t>(i)]));
    return most;
}

TEST(AacSegmentSplice, ANewSegmentMeetsItsNeighboursWithoutGapRepeatOrClick) {
    const auto scratch = fs::TemporaryFolder::create("splice-test-");
    const auto clean = scratch.path() / "clean.caf";
    // Steady tones: the codec's error is small and even, so a step, a
    // misplaced frame or a click at a splice stands far out of it.
    writeStereo(clean, [](std::int64_t at, int c) {
        const double t = static_cast<double>(at) / kRate;
        return static_cast<float>(0.25 * std::sin(2 * M_PI * (c == 0 ? 440.0 : 660.0) * t) + 0.1 * std::sin(2 * M_PI * 1250.0 * t));
    });
    const auto first = scratch.path() / "first.m4a";
    encodeAac(clean, first);

    media::AacSegmentSplicer splicer(first, kFrames, 2, kRate, AudioMedia::kAacBitRate);
    ASSERT_EQ(splicer.segments(), 3);
    // Segment 1 lowered by 6 dB inside its guards, faded in and out.
    const std::pair<std::int64_t, std::int64_t> lowered{splicer.ownStart(1) + media::AacSegmentSplicer::kGuard,
                                                        splicer.ownEnd(1) - media::AacSegmentSplicer::kGuard};
    const CodecCeiling::Limit limit{0.0, 0.0, -6.0};
    splicer.encode(1, CodecCeiling::limitedWithin(clean, limit, {splicer.inputStart(1), splicer.inputEnd(1)}, lowered), 1);
    splicer.choose(1, 1);
    const auto spliced = scratch.path() / "spliced.m4a";
    splicer.write(spliced);

    // The length is the source's, by our reading and as the file states it.
    EXPECT_EQ(AudioMedia::info(spliced).frames, kFrames);
    EXPECT_EQ(probedDurationTs(spliced), kFrames);
    // FFmpeg's decoder gives the last packet whole, past the stated end.
    const PlanarAudio before = ffmpegDecode(first);
    const PlanarAudio after = ffmpegDecode(spliced);
    ASSERT_EQ(after.front().size(), before.front().size());
    ASSERT_GE(static_cast<std::int64_t>(after.front().size()), kFrames);

    // What was encoded: the clean audio with segment 1 lowered.
    const PlanarAudio source = CodecCeiling::limitedWithin(clean, CodecCeiling::Limit{0.0, 0.0, 0.0}, {0, kFrames}, {0, 0});
    const PlanarAudio wanted = CodecCeiling::limitedWithin(clean, limit, {0, kFrames}, lowered);
    // The other segments' packets are the old ones: away from segment 1's
    // edges the decode is the old file's, sample for sample.
    constexpr std::int64_t kFrame = 1024;
    EXPECT_EQ(largest(before, after, 0, splicer.ownStart(1) - kFrame), 0.0);
    EXPECT_EQ(largest(before, after, splicer.ownEnd(1) + kFrame, kFrames), 0.0);
    // Inside it, the new audio in place, aligned to the sample; at the
    // edges and across the fades the codec's error stays what it is
    // anywhere else in the file.
    // (A fresh encoder is far off for its first seconds, the stream's start.)
    const double codecError = largest(before, source, 6 * kRate, kFrames - kFrame);
    EXPECT_LT(codecError, 0.005);
    for (const std::int64_t edge : {splicer.ownStart(1), lowered.first, lowered.second, splicer.ownEnd(1)}) {
        SCOPED_TRACE(edge);
        EXPECT_LE(largest(after, wanted, edge - 4 * kFrame, edge + 4 * kFrame), 1.5 * codecError);
    }
    EXPECT_LE(largest(after, wanted, lowered.first, lowered.second), 1.5 * codecError);
    // The check's own decode places the lowered stretch where FFmpeg's does.
    const auto tiles = CodecCeiling::measureTiles(
        spliced, {0, 6 * kRate, lowered.first + CodecCeiling::kFadeFrames, lowered.second - CodecCeiling::kFadeFrames});
    ASSERT_EQ(tiles.peakDB.size(), 4u);
    EXPECT_NEAR(tiles.peakDB[2], tiles.peakDB[1] - 6.0, 0.05);
    EXPECT_NEAR(tiles.peakDB[3], tiles.peakDB[1], 0.05);
}

TEST(AacSegmentCeiling, OnsetsHoldTheCeilingThroughTheRealAacAtTheCleanLoudness) {
    const auto scratch = fs::TemporaryFolder::create("segment-ceiling-test-");
    const auto raw = scratch.path() / "raw.caf";
    writeNoiseBursts(raw, kFrames);
    const double ceiling = PolishSettings::defaultCeilingDB;
    const double firstLimit = ceiling - CodecCeiling::codecMarginDB(CodecCeiling::Codec::aac, AudioMedia::kAacBitRate);
    const auto clean = scratch.path() / "clean.caf";
    CodecCeiling::writeLimited(raw, CodecCeiling::Limit{firstLimit, 0.0, 0.0}, clean);
    const auto file = scratch.path() / "export.m4a";
    encodeAac(clean, file);
    const double firstPeak = CodecCeiling::measure(file).truePeakDB;
    ASSERT_GT(firstPeak, ceiling) << "the onsets no longer overshoot: the check is not reached";

    const SegmentCeiling::Outcome outcome =
        SegmentCeiling::holdAac(clean, file, scratch.path() / "spliced.m4a", ceiling, firstLimit, AudioMedia::kAacBitRate);
    std::printf("first %.2f dBTP, kept %.2f dBTP %.2f LUFS, %lld of %lld segments encoded again (%lld encodes, %d rounds)\n",
                firstPeak, outcome.peakDB, outcome.integratedLUFS, static_cast<long long>(outcome.reencoded),
                static_cast<long long>(outcome.segments), static_cast<long long>(outcome.segmentEncodes), outcome.rounds);
    EXPECT_TRUE(outcome.held);
    EXPECT_EQ(outcome.segments, 3);
    EXPECT_GE(outcome.reencoded, 1);
    EXPECT_GE(outcome.segmentEncodes, outcome.reencoded);
    // The file as it decodes, by our meter and by FFmpeg's.
    const CodecCeiling::Figures ours = CodecCeiling::measure(file);
    const FfmpegLoudness theirs = ffmpegLoudness(file);
    EXPECT_NEAR(ours.truePeakDB, outcome.peakDB, 1e-6);
    EXPECT_LE(ours.truePeakDB, ceiling);
    EXPECT_GE(ours.truePeakDB, ceiling - 1.0);
    EXPECT_LE(theirs.truePeakDB, -1.0);
    EXPECT_NEAR(ours.integratedLUFS, CodecCeiling::measure(clean).integratedLUFS, 0.5);
    EXPECT_EQ(AudioMedia::info(file).frames, kFrames);
}

}  // namespace
}  // namespace bc::testing
