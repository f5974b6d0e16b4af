// The segmented AAC writer against the one-encoder writer, both decoded by
// the ffmpeg tool: the same length, edit list and tags, no loss of quality
// overall or around the places where one segment's packets follow another's,
// and the same file from any number of threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../../Processing/Media/Fixtures.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/ParallelAacWriter.h"

namespace bc::media {
namespace {

using Planar = std::vector<std::vector<float>>;
using testing::runTool;

constexpr int kRate = 48000;
constexpr int kBitRate = 192000;
constexpr std::int64_t kFrame = 1024;
constexpr std::int64_t kSegment = ParallelAacWriter::kSegmentFrames * kFrame;

// Where segment k's first packet begins in the decoded stream (the encoder's
// priming of one frame is hidden by the edit list).
std::int64_t boundary(std::int64_t k) { return k * kSegment - kFrame; }

// Two tones with vibrato, a little noise, and sharp decaying pings that make
// the encoder switch to short windows: at irregular times and at fixed
// distances before, on and after every segment boundary.
Planar testSignal(int channels, std::int64_t frames) {
    std::mt19937 generator(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::int64_t> bursts;
    for (std::int64_t at = 3001; at < frames; at += 9973) bursts.push_back(at);
    const std::int64_t nearBoundary[] = {-1500, -300, 0, 700};
    for (std::int64_t k = 1; boundary(k) < frames; ++k) bursts.push_back(boundary(k) + nearBoundary[k % 4]);
    std::sort(bursts.begin(), bursts.end());
    Planar planar(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c) {
        auto& x = planar[static_cast<std::size_t>(c)];
        std::size_t next = 0;
        std::int64_t burst = -1;
        for (std::int64_t i = 0; i < frames; ++i) {
            while (next < bursts.size() && bursts[next] <= i) burst = bursts[next++];
            const double t = static_cast<double>(i) / kRate;
            double v = 0.12 * std::sin(2 * M_PI * (220 + 55 * c) * t + 0.4 * std::sin(2 * M_PI * 5 * t)) +
                       0.05 * std::sin(2 * M_PI * 1250 * t) + 0.002 * normal(generator);
            if (burst >= 0 && i - burst < 4000) {
                const double d = static_cast<double>(i - burst);
                v += 0.4 * std::exp(-d / 500) * std::sin(2 * M_PI * (1800 + 300 * c) * d / kRate);
            }
            x[static_cast<std::size_t>(i)] = static_cast<float>(v);
        }
    }
    return planar;
}

// Feeds `samples` in blocks of changing size, as a renderer's blocks are.
template <class Writer>
void feed(Writer& writer, const Planar& samples) {
    const std::size_t total = samples.front().size();
    const std::size_t sizes[] = {65536, 1, 4095, 0, 100000, 16384};
    std::size_t at = 0;
    for (std::size_t i = 0; at < total; ++i) {
        const std::size_t n = std::min(sizes[i % std::size(sizes)], total - at);
        Planar block;
        for (const auto& channel : samples) block.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(at),
                                                               channel.begin() + static_cast<std::ptrdiff_t>(at + n));
        if constexpr (std::is_same_v<Writer, AacFileWriter>) {
            std::vector<std::span<const float>> spans(block.begin(), block.end());
            writer.write(spans);
        } else {
            writer.write(std::move(block));
        }
        at += n;
    }
    writer.close();
}

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first box of `type` in the file, size and type included ("" when absent).
std::string box(const std::string& file, const std::string& type) {
    const auto at = file.find(type);
    if (at == std::string::npos || at < 4) return "";
    std::uint32_t size = 0;
    for (std::size_t i = at - 4; i < at; ++i) size = (size << 8) | static_cast<unsigned char>(file[i]);
    return file.substr(at - 4, size);
}

// What ffprobe reports of the stream's timing and of every tag.
std::string probed(const std::filesystem::path& path) {
    std::string text;
    EXPECT_TRUE(runTool({"ffprobe", "-v", "error", "-show_entries",
                         "stream=codec_name,profile,duration_ts,start_pts,time_base,nb_frames,sample_rate,channels,bit_rate:stream_tags:"
                         "format_tags",
                         "-of", "default", path.string()},
                        &text));
    // The bit rate is the file's average: the two writers' packets differ in size.
    std::string kept;
    std::size_t from = 0;
    while (from < text.size()) {
        const auto end = text.find('\n', from);
        const std::string line = text.substr(from, end - from);
        if (line.rfind("bit_rate=", 0) != 0) kept += line + "\n";
        from = end == std::string::npos ? text.size() : end + 1;
    }
    return kept;
}

double errorEnergy(const Planar& decoded, const Planar& source, std::int64_t from, std::int64_t to) {
    double sum = 0;
    for (std::size_t c = 0; c < source.size(); ++c)
        for (std::int64_t i = std::max<std::int64_t>(from, 0); i < to && i < static_cast<std::int64_t>(source[c].size()); ++i) {
            const double d = decoded[c][static_cast<std::size_t>(i)] - source[c][static_cast<std::size_t>(i)];
            sum += d * d;
        }
    return sum;
}

double energy(const Planar& source) {
    double sum = 0;
    for (const auto& channel : source)
        for (float v : channel) sum += static_cast<double>(v) * v;
    return sum;
}

struct Case {
    int channels;
    std::int64_t frames;
    const char* name;
};
// The case's name, not its bytes, in the test's listed name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Each length is a test of its own: together they are minutes of encoding, and
// apart they run side by side and each keeps its own time limit.
class ParallelAacWriterLengths : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelAacWriterLengths, MatchesTheOneEncoderFileInLengthTagsAndQuality) {
    const auto folder = fs::TemporaryFolder::create("ParallelAac-");
    ComputePool one(1);
    ComputePool eight(8);
    const Case& c = GetParam();
    const std::string name = std::to_string(c.channels) + "-" + std::to_string(c.frames);
    const Planar source = testSignal(c.channels, c.frames);
    const auto serialPath = folder.path() / (name + "-serial.m4a");
    const auto onePath = folder.path() / (name + "-1.m4a");
    const auto eightPath = folder.path() / (name + "-8.m4a");
    {
        AacFileWriter serial(serialPath, c.channels, kRate, kBitRate);
        feed(serial, source);
        ParallelAacWriter parallelOne(onePath, c.channels, kRate, kBitRate, one);
        feed(parallelOne, source);
        ParallelAacWriter parallelEight(eightPath, c.channels, kRate, kBitRate, eight);
        feed(parallelEight, source);
    }
    const std::string serialBytes = bytesOf(serialPath);
    const std::string parallelBytes = bytesOf(onePath);
    EXPECT_TRUE(parallelBytes == bytesOf(eightPath)) << "the thread count changed the file";
    EXPECT_NE(serialBytes, parallelBytes);
    // The sample entry's bit rates are averages of the packets, which differ.
    for (const char* type : {"elst", "mdhd", "tkhd", "mvhd", "udta"})
        EXPECT_EQ(box(parallelBytes, type), box(serialBytes, type)) << type;
    const std::string probe = probed(onePath);
    EXPECT_EQ(probe, probed(serialPath));
    EXPECT_NE(probe.find("duration_ts=" + std::to_string(c.frames) + "\n"), std::string::npos) << probe;

    const Planar serial = testing::ffmpegReference(serialPath, c.channels);
    const Planar parallel = testing::ffmpegReference(onePath, c.channels);
    // The tool drops the priming but keeps the last packet's padding.
    ASSERT_GE(serial.front().size(), static_cast<std::size_t>(c.frames));
    ASSERT_EQ(parallel.front().size(), serial.front().size());

    const double signal = energy(source);
    const double serialSnr = 10 * std::log10(signal / errorEnergy(serial, source, 0, c.frames));
    const double parallelSnr = 10 * std::log10(signal / errorEnergy(parallel, source, 0, c.frames));
    EXPECT_GT(serialSnr, 20);
    EXPECT_GE(parallelSnr, serialSnr - 0.5);

    // Error in windows of two frames across the file, and in those centred
    // on the boundaries: a click or a mismatched window at a boundary
    // stands far above both the file's usual error and the one encoder's
    // error in the same window.
    constexpr std::int64_t kWindow = 2 * kFrame;
    std::vector<double> typical;
    for (std::int64_t at = 0; at + kWindow <= c.frames; at += kWindow) typical.push_back(errorEnergy(parallel, source, at, at + kWindow));
    std::sort(typical.begin(), typical.end());
    const double high = typical[typical.size() * 9 / 10];
    for (std::int64_t k = 1; boundary(k) < c.frames; ++k) {
        const std::int64_t at = boundary(k);
        const double parallelError = errorEnergy(parallel, source, at - kWindow / 2, at + kWindow / 2);
        const double serialError = errorEnergy(serial, source, at - kWindow / 2, at + kWindow / 2);
        EXPECT_LE(parallelError, std::max(high, 2 * serialError)) << "boundary " << k;
    }
}

// Lengths off the frame and segment grids; one ends just past a boundary, one
// where a segment's input ends exactly.
INSTANTIATE_TEST_SUITE_P(Files, ParallelAacWriterLengths,
                         ::testing::Values(Case{1, 3 * kSegment + kSegment / 2 + 333, "MonoThreeAndAHalfSegments"},
                                           Case{2, 4 * kSegment + 1000, "StereoFourSegments"},
                                           Case{2, 2 * kSegment + 5, "StereoJustPastABoundary"},
                                           Case{1, 2 * kSegment + kFrame, "MonoEndingWithASegmentsInput"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bc::media
