// The segmented AAC writer's edges: streams of one segment make the one
// encoder's file exactly; a pool busy elsewhere changes nothing; refused
// input, a full disk and a writer dropped halfway reach the caller without a
// hang.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "../../Processing/Media/Fixtures.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/MediaReadFailure.h"
#include "platform/media/ParallelAacWriter.h"

namespace bc::media {
namespace {

using Planar = std::vector<std::vector<float>>;

constexpr std::int64_t kFrame = 1024;
constexpr std::int64_t kSegment = ParallelAacWriter::kSegmentFrames * kFrame;

Planar tone(int channels, std::int64_t frames, std::int64_t from = 0) {
    Planar planar(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames; ++i)
            planar[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
                0.3f * static_cast<float>(std::sin(0.013 * static_cast<double>(from + i) * (c + 1)));
    return planar;
}

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ParallelAacWriter, AStreamOfOneSegmentIsTheOneEncoderFile) {
    const auto folder = fs::TemporaryFolder::create("ParallelAac-");
    ComputePool pool(4);
    // The last one fills the first segment's packets exactly; the second
    // segment's encoder then starts but owns none.
    for (std::int64_t frames : {std::int64_t{0}, std::int64_t{1}, kFrame + 1, kSegment - kFrame}) {
        SCOPED_TRACE(frames);
        const Planar samples = tone(2, frames);
        const auto serialPath = folder.path() / ("serial-" + std::to_string(frames) + ".m4a");
        const auto parallelPath = folder.path() / ("parallel-" + std::to_string(frames) + ".m4a");
        AacFileWriter serial(serialPath, 2, 48000, 192000);
        serial.write({samples[0], samples[1]});
        serial.close();
        ParallelAacWriter parallel(parallelPath, 2, 48000, 192000, pool);
        parallel.write(samples);
        parallel.close();
        parallel.close();  // a second close changes nothing
        const std::string expected = bytesOf(serialPath);
        EXPECT_GT(expected.size(), 200u);
        EXPECT_TRUE(bytesOf(parallelPath) == expected);
    }
}

TEST(ParallelAacWriter, EncodesWhileEveryPoolThreadIsBusyElsewhere) {
    // The only worker of the pool is held for the whole stream, so every
    // segment is encoded by the writer itself: while the caller waits for
    // room (more segments than the writer holds) and after close. The file
    // is the one a free pool makes.
    const auto folder = fs::TemporaryFolder::create("ParallelAac-");
    const std::int64_t frames = 7 * kSegment + 1000;
    const auto feed = [&](const std::filesystem::path& path, ComputePool& pool) {
        ParallelAacWriter writer(path, 1, 48000, 128000, pool);
        for (std::int64_t at = 0; at < frames; at += kSegment / 3)
            writer.write(tone(1, std::min(kSegment / 3, frames - at), at));
        writer.close();
    };
    ComputePool free(4);
    feed(folder.path() / "free.m4a", free);
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    {
        ComputePool busy(2);
        busy.post([release] { release.wait(); });
        feed(folder.path() / "busy.m4a", busy);
        released.set_value();
    }
    EXPECT_TRUE(bytesOf(folder.path() / "busy.m4a") == bytesOf(folder.path() / "free.m4a"));
}

TEST(ParallelAacWriter, RefusedInputIsReportedOnceAndNothingHangs) {
    const auto folder = fs::TemporaryFolder::create("ParallelAac-");
    ComputePool pool(4);
    const auto taken = folder.path() / "taken.m4a";
    std::ofstream(taken) << "taken";
    try {
        ParallelAacWriter writer(taken, 2, 48000, 192000, pool);
        FAIL() << "an existing file was replaced";
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), EEXIST);
    }
    EXPECT_EQ(bytesOf(taken), "taken");
    EXPECT_THROW(ParallelAacWriter(folder.path() / "three.m4a", 3, 48000, 192000, pool), Failure);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "three.m4a"));

    {
        ParallelAacWriter writer(folder.path() / "shapes.m4a", 2, 48000, 192000, pool);
        EXPECT_THROW(writer.write(Planar{std::vector<float>(480)}), Failure);
        EXPECT_THROW(writer.write(Planar{std::vector<float>(480), std::vector<float>(479)}), Failure);
        writer.write(tone(2, 480));
        writer.close();
        EXPECT_THROW(writer.write(tone(2, 480)), Failure);
    }

    // The encoder refuses a segment holding a NaN (the third): the failure
    // comes back from a later write or from close, the same one each time.
    ParallelAacWriter writer(folder.path() / "nan.m4a", 2, 48000, 192000, pool);
    Planar samples = tone(2, 6 * kSegment);
    samples[1][static_cast<std::size_t>(2 * kSegment + 77)] = std::numeric_limits<float>::quiet_NaN();
    std::string first;
    try {
        for (std::int64_t at = 0; at < 6 * kSegment; at += 20000) {
            Planar block;
            const auto n = std::min<std::int64_t>(20000, 6 * kSegment - at);
            for (const auto& channel : samples) block.emplace_back(channel.begin() + at, channel.begin() + at + n);
            writer.write(std::move(block));
        }
        writer.close();
        FAIL() << "the refused segment was not reported";
    } catch (const MediaReadFailure& failure) {
        first = failure.description();
    }
    EXPECT_NE(first.find("encode"), std::string::npos) << first;
    try {
        writer.close();
        FAIL() << "close after a failure succeeded";
    } catch (const MediaReadFailure& failure) {
        EXPECT_EQ(failure.description(), first);
    }
}

TEST(ParallelAacWriter, AFullDiskKeepsItsErrno) {
    const int code = testing::systemErrorUnderFileSizeLimit(256 * 1024, [] {
        const auto folder = fs::TemporaryFolder::create("ParallelAac-");
        ComputePool pool(3);
        ParallelAacWriter writer(folder.path() / "full.m4a", 2, 48000, 192000, pool);
        for (std::int64_t at = 0; at < 8 * kSegment; at += 48000) writer.write(tone(2, 48000, at));
        writer.close();
    });
    EXPECT_EQ(code, EFBIG);
}

TEST(ParallelAacWriter, DroppedHalfwayLeavesTheUnfinishedFile) {
    const auto folder = fs::TemporaryFolder::create("ParallelAac-");
    ComputePool pool(4);
    const auto path = folder.path() / "dropped.m4a";
    {
        ParallelAacWriter writer(path, 2, 48000, 192000, pool);
        for (std::int64_t at = 0; at < 5 * kSegment; at += 65536) writer.write(tone(2, 65536, at));
    }
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace bc::media
