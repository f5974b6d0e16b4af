/*
 * Writes a fixed-seed stereo recording, then checks the service's fingerprint of it against a
 * simple sequential reference. The same test is then rerun in child runs with 1 and 8 compute
 * threads. Each run builds its own recording and reports a text summary of the prepared result,
 * and the parent compares those summaries with each other and with its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Processing/Media/MediaService.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"
#include "support/ComputeThreadsChild.h"

namespace bc {
namespace {

// Frames of a stereo 48 kHz WAV spanning several read-ahead groups of the
// fingerprint, with a short last piece.
constexpr std::int64_t kFrames = 3 * 32 * 16384 + 4321;

std::filesystem::path writeRecording(const std::filesystem::path& folder) {
    const auto path = folder / "talk.wav";
    media::AudioFileWriter writer(path, media::AudioFileType::wav, 2, 48000.0);
    // The seed must stay fixed: parent and child runs each generate the file, and their cache keys
    // match only if the samples do.
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (std::int64_t s = 0; s < kFrames; s += 48000) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(48000, kFrames - s));
        std::vector<std::vector<float>> block(2, std::vector<float>(n));
        for (std::size_t i = 0; i < n; ++i) {
            // The slow sine varies the loudness over the file, so waveform peaks differ between
            // blocks and a misplaced one shows up.
            block[0][i] = noise(generator) * static_cast<float>(std::sin(static_cast<double>(s + i) * 1e-5));
            block[1][i] = noise(generator) * 0.25f;
        }
        writer.write(block);
    }
    writer.close();
    return path;
}

// The fingerprint in one plain pass: the samples' bytes piece by piece
// (16,384 frames, channel after channel) and the peak of every 1/800 of the
// frames.
MediaService::Fingerprint plainFingerprint(const std::filesystem::path& file) {
    media::AudioFileReader reader(file);
    const std::int64_t length = reader.frames();
    // Below 800 frames the division would give 0, which the counter below could never equal; one
    // frame per block avoids that.
    const std::int64_t block = length < 800 ? 1 : length / 800;
    crypto::Sha256 digest;
    MediaService::Fingerprint result;
    float peak = 0;
    // Peak and count carry over between pieces, since blocks don't line up with them: at 1,971
    // frames a block, the first piece holds 8 blocks and 616 frames of the ninth.
    std::int64_t inBlock = 0;
    for (std::int64_t position = 0; position < length; position += 16384) {
        const std::int64_t n = std::min<std::int64_t>(16384, length - position);
        const auto piece = reader.read(position, n);
        for (const auto& channel : piece) digest.update(channel.data(), channel.size() * sizeof(float));
        for (std::int64_t f = 0; f < n; ++f) {
            for (const auto& channel : piece) peak = std::max(peak, std::fabs(channel[static_cast<std::size_t>(f)]));
            if (++inBlock == block) {
                result.waveform.push_back(peak);
                peak = 0;
                inBlock = 0;
            }
        }
    }
    if (inBlock > 0) result.waveform.push_back(peak);
    result.digest = crypto::toHex(digest.finish());
    return result;
}

std::string preparedSummary(const std::filesystem::path& recording) {
    const MediaService service;
    const auto prepared = service.prepare(recording, std::nullopt);
    std::string summary = std::to_string(prepared->frames()) + "|" + prepared->cacheKey() + "|";
    for (float peak : prepared->waveform()) summary += std::to_string(peak) + ",";
    return summary;
}

TEST(PrepareThreads, FingerprintEqualsOnePlainPassAndPreparingAgreesForAnyPoolSize) {
    const auto folder = fs::TemporaryFolder::create("PrepareThreads-");
    const auto recording = writeRecording(folder.path());
    // A child run stops here; going on would launch further children.
    if (const auto output = testing::computeThreadsChildOutput()) {
        testing::writeChildOutput(*output, preparedSummary(recording));
        return;
    }
    const MediaService::Fingerprint plain = plainFingerprint(recording);
    const MediaService::Fingerprint ours = MediaService::fingerprint(recording);
    EXPECT_EQ(ours.digest, plain.digest);
    EXPECT_EQ(ours.waveform, plain.waveform);
    // 1,577,185 frames / 800 gives blocks of 1,971; 800 of them cover 1,576,800, and the last 385
    // frames add one more peak.
    EXPECT_EQ(ours.waveform.size(), 801u);

    // Must match the suite and test name above, as it selects what the children run.
    const std::string test = "PrepareThreads.FingerprintEqualsOnePlainPassAndPreparingAgreesForAnyPoolSize";
    const auto one = testing::runWithComputeThreads(test, 1, folder.path() / "one");
    const auto eight = testing::runWithComputeThreads(test, 8, folder.path() / "eight");
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(one && eight) << "the child runs failed";
    EXPECT_EQ(*one, *eight);
    EXPECT_EQ(one->substr(0, one->find('|')), std::to_string(kFrames));
    EXPECT_EQ(*one, preparedSummary(recording));
    // The cache key is that of the plain pass's digest.
    EXPECT_NE(one->find("|" + MediaService::cacheKey(plain.digest, 2, kFrames) + "|"), std::string::npos);
}

}  // namespace
}  // namespace bc
