/*
 * Checks that a fingerprint gathered while audio is being written equals the one computed
 * afterwards by reading the file. writeWatched feeds a FingerprintBuilder from the writer's
 * observer, and the tests compare its result with MediaService::fingerprint on the same path, or
 * expect nothing when the announced frame or channel count is off. PeakTracker is checked alone
 * against a scalar loop, and the last test takes the same comparison through
 * MediaService::prepare.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "Processing/Media/FingerprintBuilder.h"
#include "Processing/Media/MediaService.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {
namespace {

using Runs = std::vector<std::size_t>;

// Writes `channels` channels of noise in runs of the given sizes, the
// builder watching the writer, and returns what it took.
std::optional<MediaService::Fingerprint> writeWatched(const std::filesystem::path& path, int channels, const Runs& runs,
                                                      std::int64_t expected, int builderChannels = 0, std::int64_t tolerance = 0) {
    media::AudioFileWriter writer(path, media::AudioFileType::caf, channels, 48000.0);
    FingerprintBuilder builder(builderChannels > 0 ? builderChannels : channels, expected, tolerance);
    writer.observe([&](const std::vector<std::span<const float>>& run) { builder.add(run); });
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    std::int64_t at = 0;
    for (std::size_t size : runs) {
        std::vector<std::vector<float>> block(static_cast<std::size_t>(channels), std::vector<float>(size));
        // `at` moves only after a write, so the sine is one gain for a whole run: 0 for the first
        // run, which leaves only signed zeros, and sin(1.6384), about 0.998, for a run starting at
        // frame 16384.
        for (auto& channel : block)
            for (auto& sample : channel) sample = noise(generator) * static_cast<float>(std::sin(static_cast<double>(at) * 1e-4));
        // A lone loud sample, and signed zeros, where blocks meet.
        if (size > 3) {
            // 0.999 exceeds the noise's bound of 0.9 and is negative, so the peak comes out right
            // only if magnitudes are compared.
            block.back()[size - 1] = -0.999f;
            block.front()[0] = -0.0f;
        }
        writer.write(block);
        at += static_cast<std::int64_t>(size);
    }
    // total() adds the same 100 frames, so the exact cases pass only if the builder counts this
    // silence too.
    writer.writeSilence(100);
    writer.close();
    return builder.finish();
}

// The frames writeWatched puts in a file: {20000, 333} gives 20433.
std::int64_t total(const Runs& runs) {
    std::int64_t sum = 100;  // the silence at the end
    for (std::size_t size : runs) sum += static_cast<std::int64_t>(size);
    return sum;
}

// Five run lists times three guesses make 15 files. The last guess is off by exactly its
// tolerance, so the limit is inclusive, and for the silent case it makes the expected length 100 -
// 4800 = -4700, which must still be accepted.
TEST(FingerprintBuilder, EqualsTheReadBackForAnyRuns) {
    const auto folder = fs::TemporaryFolder::create("FingerprintBuilder-");
    struct Case {
        int channels;
        Runs runs;
    } cases[] = {
        {2, {16384, 16384, 16384}},            // whole pieces
        {2, {1, 7, 16383, 16385, 40000, 3}},   // runs across pieces and blocks
        {1, {3 * 16384 + 4321}},               // one long run
        {2, {}},                               // silence only, shorter than 800 frames: a peak per frame
        {2, {799, 2}},
    };
    // Expected exactly, or only roughly (as a resampled length is).
    const std::pair<std::int64_t, std::int64_t> guesses[] = {{0, 0}, {3000, 4800}, {-4800, 4800}};
    int index = 0;
    for (const Case& c : cases) {
        for (const auto& [off, tolerance] : guesses) {
            const auto path = folder.path() / ("case-" + std::to_string(index++) + ".caf");
            const auto taken = writeWatched(path, c.channels, c.runs, total(c.runs) + off, 0, tolerance);
            ASSERT_TRUE(taken) << path;
            const auto readBack = MediaService::fingerprint(path);
            EXPECT_EQ(taken->digest, readBack.digest) << path;
            EXPECT_EQ(taken->waveform, readBack.waveform) << path;
        }
    }
}

// Each call breaks one condition. With 20433 frames written, the builder expects one more, one
// fewer, one channel instead of two, or 4801 frames more or fewer against a tolerance of 4800.
TEST(FingerprintBuilder, GivesNothingWhenTheFramesOrChannelsDiffer) {
    const auto folder = fs::TemporaryFolder::create("FingerprintBuilder-");
    const Runs runs{20000, 333};
    EXPECT_FALSE(writeWatched(folder.path() / "short.caf", 2, runs, total(runs) + 1));
    EXPECT_FALSE(writeWatched(folder.path() / "long.caf", 2, runs, total(runs) - 1));
    EXPECT_FALSE(writeWatched(folder.path() / "channels.caf", 2, runs, total(runs), 1));
    EXPECT_FALSE(writeWatched(folder.path() / "far.caf", 2, runs, total(runs) + 4801, 2, 4800));
    EXPECT_FALSE(writeWatched(folder.path() / "near.caf", 2, runs, total(runs) - 4801, 2, 4800));
}

// The 32017 samples give blocks of 32017 / 800 = 40 frames: 800 full ones and a last one of 17, so
// 801 peaks.
TEST(PeakTracker, TakesTheSamePeaksAsAPlainMaximum) {
    // Odd values the vector lanes must treat as std::max(peak, |x|) does.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Blocks of 40 frames, so both the vector lanes and the tail run.
    std::vector<float> samples(40 * 800 + 17, 0.0f);
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (auto& sample : samples) sample = noise(generator) * 1e-3f;
    samples[17] = nan;
    samples[18] = -nan;
    // A block's peak in one lane and a NaN later in the same lane.
    samples[212] = 0.75f;
    // Both samples lie in block 5 (200 to 239) and 16 apart, so they share a lane for widths of 4,
    // 8 or 16. A lane that took the NaN would lose the 0.75.
    samples[228] = nan;
    samples[800] = -inf;
    samples[1601] = std::numeric_limits<float>::denorm_min();
    samples[2400] = -0.0f;
    samples[3333] = 0.5f;
    // Fills blocks 100 and 101, whose peaks must stay 0, and half of block 102.
    for (std::size_t i = 4000; i < 4100; ++i) samples[i] = nan;
    samples.back() = nan;
    const auto length = static_cast<std::int64_t>(samples.size());
    const std::int64_t block = length / 800;
    std::vector<float> expected;
    float peak = 0;
    for (std::int64_t i = 0; i < length; ++i) {
        // The argument order matters: std::max returns its first argument when the comparison is
        // false, so a NaN leaves `peak` as it was.
        peak = std::max(peak, std::fabs(samples[static_cast<std::size_t>(i)]));
        if ((i + 1) % block == 0) {
            expected.push_back(peak);
            peak = 0;
        }
    }
    if (length % block != 0) expected.push_back(peak);

    PeakTracker tracker(length);
    // 1234 is no multiple of 40, so blocks straddle the calls and the tracker must carry an
    // unfinished peak from one to the next.
    for (std::size_t at = 0; at < samples.size(); at += 1234) {
        const std::size_t n = std::min<std::size_t>(1234, samples.size() - at);
        tracker.add({std::span<const float>(samples.data() + at, n)});
    }
    const auto peaks = tracker.finish();
    ASSERT_EQ(peaks.size(), expected.size());
    // Compared as bits, because == would accept -0 for 0.
    for (std::size_t i = 0; i < peaks.size(); ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(peaks[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
}

// Prepared recordings taken while written (48 kHz, and a video's padded
// track) and read back (a resampled one) carry the read-back's fingerprint.
TEST(FingerprintBuilder, PreparedRecordingsCarryTheReadBackFingerprint) {
    const auto folder = fs::TemporaryFolder::create("FingerprintPrepare-");
    const auto at = [&](const std::string& name) { return (folder.path() / name).string(); };
    const std::string tone = "sine=frequency=330:sample_rate=48000:duration=3.3";
    testing::requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "pcm_s16le", at("talk.wav")});
    testing::requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=2.1",
                          "-c:a", "pcm_s16le", at("talk44.wav")});
    testing::requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2", "-f",
                          "lavfi", "-i", tone, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", at("clip.mp4")});
    const MediaService service;
    for (const char* name : {"talk.wav", "talk44.wav", "clip.mp4"}) {
        const auto prepared = service.prepare(at(name), std::nullopt);
        const auto readBack = MediaService::fingerprint(prepared->pcm());
        EXPECT_EQ(prepared->waveform(), readBack.waveform) << name;
        // The channel count goes into the key. talk.wav was made stereo with -ac 2, while ffmpeg's
        // sine source is mono.
        const int channels = std::string(name) == "talk.wav" ? 2 : 1;
        EXPECT_EQ(prepared->cacheKey(), MediaService::cacheKey(readBack.digest, channels, prepared->frames())) << name;
    }
}

}  // namespace
}  // namespace bc
