/*
 * Holds the background AAC writer to the output of the direct one and checks how its failures
 * surface. Both writers get the same noise cut into different blocks, and their files must match
 * byte for byte. The second test covers a path already taken, a block of the wrong shape and a
 * writer destroyed without close().
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/BackgroundAacWriter.h"

namespace bc::media {
namespace {

using Planar = std::vector<std::vector<float>>;

// The seed fixes the samples, so every run encodes the same input.
Planar stereoNoise(std::size_t frames, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    Planar planar(2, std::vector<float>(frames));
    for (auto& channel : planar)
        for (float& v : channel) v = normal(generator);
    return planar;
}

// Copies the range from each channel; start + count must not pass the channel's end. A count of
// zero keeps the channels but leaves them empty.
Planar framesOf(const Planar& all, std::size_t start, std::size_t count) {
    Planar part;
    for (const auto& channel : all) part.emplace_back(channel.begin() + start, channel.begin() + start + count);
    return part;
}

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BackgroundAacWriter, MakesTheFileOneThreadMakesFromTheSameSamples) {
    const auto folder = fs::TemporaryFolder::create("BackgroundAac-");
    const Planar samples = stereoNoise(48000 * 3 + 77, 1);
    {
        AacFileWriter direct(folder.path() / "direct.m4a", 2, 48000, 192000);
        // The 144077 frames make 35 pieces of 4096 and a last one of 717.
        for (std::size_t start = 0; start < samples[0].size(); start += 4096) {
            const Planar piece = framesOf(samples, start, std::min<std::size_t>(4096, samples[0].size() - start));
            direct.write({piece[0], piece[1]});
        }
        direct.close();
    }
    // One block larger than the writer's pieces, then odd sizes, an empty one and the rest.
    BackgroundAacWriter background(folder.path() / "background.m4a", 2, 48000, 192000);
    std::size_t at = 0;
    for (std::size_t n : {std::size_t{100'000}, std::size_t{1}, std::size_t{0}, std::size_t{1023}}) {
        background.write(framesOf(samples, at, n));
        at += n;
    }
    // The blocks above take 101024 frames, so 43053 remain here.
    background.write(framesOf(samples, at, samples[0].size() - at));
    background.close();
    const std::string expected = bytesOf(folder.path() / "direct.m4a");
    // bytesOf() returns an empty string for a file it cannot open, so without this check two
    // missing files would compare equal.
    EXPECT_GT(expected.size(), 1000u);
    // A plain == inside EXPECT_TRUE keeps a mismatch from printing both binary files.
    EXPECT_TRUE(bytesOf(folder.path() / "background.m4a") == expected);
}

TEST(BackgroundAacWriter, FailuresReachTheCallerAndNothingHangs) {
    const auto folder = fs::TemporaryFolder::create("BackgroundAac-");
    const auto path = folder.path() / "out.m4a";
    std::ofstream(path) << "taken";
    try {
        BackgroundAacWriter taken(path, 2, 48000, 192000);
        FAIL() << "an existing file was replaced";
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), EEXIST);
    }

    // A block the encoder refuses (one channel of two): the failure comes back
    // from a later write or from close, never silently.
    const auto refused = folder.path() / "refused.m4a";
    {
        BackgroundAacWriter writer(refused, 2, 48000, 192000);
        // Stands outside EXPECT_THROW, so this write itself has to return normally even though its
        // block is bad.
        writer.write(Planar{std::vector<float>(480, 0.0f)});
        // Which call throws depends on how far the encoding has got, so the loop and close() are
        // tested as one statement.
        EXPECT_THROW(
            {
                for (int i = 0; i < 8; ++i) writer.write(stereoNoise(4800, 2));
                writer.close();
            },
            Failure);
    }

    // Dropped with blocks still queued and never closed: the destructor returns.
    BackgroundAacWriter(folder.path() / "dropped.m4a", 2, 48000, 192000).write(stereoNoise(48000, 3));
}

}  // namespace
}  // namespace bc::media
