// Independent tools judge what we write and check what we read: opusinfo,
// oggz-validate, opusdec, ffmpeg/ffprobe and mkvinfo.

#include <gtest/gtest.h>

#include <cmath>

#include "OpusTestSupport.h"
#include "containers/OpusContainer/OpusFile.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {
namespace {

using test::capture;
using test::quoted;

// GoogleTest builds a new fixture for each test, so source files are shared between the cases of
// one test but not between tests.
class OracleTest : public ::testing::Test {
protected:
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("opus-oracle-test-");

    // Channel count, frame count and extension form the file name and so act as the cache key. The
    // signal's seed is fixed at 7, so a cached file holds what a new one would. With 0 frames the
    // write is skipped, but the file is still created and closed.
    std::filesystem::path source(int channels, std::int64_t frames, media::AudioFileType type = media::AudioFileType::caf) {
        const auto path = folder.path() / ("source-" + std::to_string(channels) + "-" + std::to_string(frames) +
                                           (type == media::AudioFileType::wav ? ".wav" : ".caf"));
        if (std::filesystem::exists(path)) return path;
        media::AudioFileWriter writer(path, type, channels, 48000.0);
        if (frames > 0) writer.write(test::testSignal(channels, frames, 7));
        writer.close();
        return path;
    }

    static std::int64_t framesOf(const std::filesystem::path& file) { return media::AudioFileReader(file).frames(); }

    // An empty file still yields one empty buffer per channel, so callers can compare channel
    // counts.
    static PlanarBuffer readAll(const std::filesystem::path& file) {
        media::AudioFileReader reader(file);
        return reader.frames() > 0 ? reader.read(0, reader.frames()) : PlanarBuffer(reader.channels());
    }
};

TEST_F(OracleTest, ToolsAcceptOurOggOpus) {
    struct Case {
        int channels;
        std::int64_t frames;
    };
    // 47,688 + 312 pre-skip is 48,000, exactly fifty 20 ms packets, while 48,000 + 312 leaves a
    // partial one. The last case has no audio at all.
    for (const Case& c : {Case{1, 48'000}, Case{2, 100'001}, Case{2, 47'688}, Case{1, 0}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames");
        const auto out = folder.path() / ("ours-" + std::to_string(c.channels) + "-" + std::to_string(c.frames) + ".opus");
        // The third argument is false for Ogg output here and true for WebM below.
        OpusFile::encode(source(c.channels, c.frames), out, false, 96'000, neverCancelled);

        const std::string info = capture("opusinfo " + quoted(out));
        EXPECT_NE(info.find("Pre-skip: 312"), std::string::npos) << info;
        EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
        EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;
        // Rounding would break the text match: 47,688 frames are 993.5 ms, expected as
        // "0m:00.993s".
        const std::int64_t ms = c.frames * 1000 / 48000;  // opusinfo truncates
        char length[64];
        std::snprintf(length, sizeof length, "Playback length: %dm:%02d.%03ds", static_cast<int>(ms / 60'000),
                      static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
        EXPECT_NE(info.find(length), std::string::npos) << info;

        // The second run happens only on failure, because run() discards the output the message
        // needs.
        EXPECT_EQ(test::run("oggz-validate " + quoted(out)), 0) << capture("oggz-validate " + quoted(out));

        // An exact count shows that pre-skip and end padding are both removed; leaving the
        // pre-skip in would give 312 frames too many.
        EXPECT_EQ(test::ffmpegDecode(out, c.channels).front().size(), static_cast<std::size_t>(c.frames));
        const std::filesystem::path opusdecOut = out.string() + ".wav";
        // Asserted because the next line opens the file this writes. The fixed rate keeps its
        // length in the same units as c.frames.
        ASSERT_EQ(test::run("opusdec --quiet --float --rate 48000 " + quoted(out) + " " + quoted(opusdecOut)), 0);
        EXPECT_EQ(framesOf(opusdecOut), c.frames);
    }
}

TEST_F(OracleTest, ToolsAcceptOurWebM) {
    for (const auto& [channels, frames] : {std::pair{1, std::int64_t(48'000)}, std::pair{2, std::int64_t(300'000)}}) {
        const auto out = folder.path() / ("ours-" + std::to_string(channels) + ".webm");
        OpusFile::encode(source(channels, frames), out, true, 96'000, neverCancelled);

        const std::string mkv = capture("mkvinfo " + quoted(out));
        EXPECT_NE(mkv.find("A_OPUS"), std::string::npos) << mkv;
        EXPECT_EQ(mkv.find("Error"), std::string::npos) << mkv;
        EXPECT_EQ(test::run("mkvinfo " + quoted(out)), 0);

        // nw=1 drops the section wrappers, leaving the plain key=value lines searched for below.
        const std::string probe =
            capture("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of default=nw=1 " + quoted(out));
        EXPECT_NE(probe.find("codec_name=opus"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=" + std::to_string(channels)), std::string::npos) << probe;

        EXPECT_EQ(test::ffmpegDecode(out, channels).front().size(), static_cast<std::size_t>(frames));
    }
}

TEST_F(OracleTest, WeReadWhatOtherEncodersWrite) {
    struct Case {
        std::string tool;  // "opusenc" or "ffmpeg"
        std::string extension;
        int channels;
        std::int64_t frames;  // 47,688 + 312 fills the packets exactly: no end trim
    };
    const Case cases[] = {
        {"opusenc", "opus", 1, 48'000}, {"opusenc", "opus", 2, 47'688}, {"ffmpeg", "opus", 2, 48'000},
        {"ffmpeg", "opus", 1, 47'688},  {"ffmpeg", "webm", 1, 48'000},  {"ffmpeg", "webm", 2, 47'688},
        {"ffmpeg", "mka", 2, 61'234},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " ." + c.extension + " " + std::to_string(c.channels) + " channels, " +
                     std::to_string(c.frames) + " frames");
        // WAV rather than the default CAF, since opusenc has to read this file too.
        const auto wav = source(c.channels, c.frames, media::AudioFileType::wav);
        const auto file = folder.path() / ("theirs-" + std::to_string(index++) + "." + c.extension);
        const std::string command =
            c.tool == "opusenc"
                ? "opusenc --quiet --bitrate 96 " + quoted(wav) + " " + quoted(file)
                : "ffmpeg -nostdin -v error -i " + quoted(wav) + " -c:a libopus -b:a 96k " + quoted(file);
        ASSERT_EQ(test::run(command), 0) << command;

        const OpusFileInfo info = OpusFile::info(file);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.frames, c.frames);
        // The .mka case must report webm as well: the kind covers Matroska files whatever their
        // extension.
        EXPECT_EQ(info.container, c.extension == "opus" ? OpusContainerKind::ogg : OpusContainerKind::webm);

        // index has already advanced, so theirs-0.opus decodes to theirs-1.caf. Names still don't
        // clash, as each case has its own number and the extensions differ.
        const auto decoded = folder.path() / ("theirs-" + std::to_string(index) + ".caf");
        OpusFile::decode(file, decoded, neverCancelled);
        const PlanarBuffer ours = readAll(decoded);
        // ffmpeg's default Opus decoder is a separate implementation, so libopus is forced for a
        // sample-by-sample comparison.
        const PlanarBuffer reference = test::ffmpegDecode(file, c.channels, "libopus");
        // Sizes are asserted first because the loops index both buffers with the same bounds.
        ASSERT_EQ(ours.size(), reference.size());
        for (std::size_t ch = 0; ch < ours.size(); ++ch) {
            ASSERT_EQ(ours[ch].size(), reference[ch].size());
            float worst = 0;
            for (std::size_t i = 0; i < ours[ch].size(); ++i) worst = std::max(worst, std::abs(ours[ch][i] - reference[ch][i]));
            // The limit also catches misalignment: a shift of one sample changes the 1760 Hz tone
            // alone by up to about 0.028.
            EXPECT_LT(worst, 1e-4f);
        }
    }
}

TEST_F(OracleTest, WebMWithVideoReportsIt) {
    const auto file = folder.path() / "video.webm";
    const std::string command =
        "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i "
        "sine=frequency=300:sample_rate=48000:duration=1 -c:v libvpx-vp9 -deadline realtime -c:a libopus " +
        quoted(file);
    ASSERT_EQ(test::run(command), 0) << command;
    // One second of mono sine gives 48,000 frames, and the final true is the video flag. The extra
    // parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(OpusFile::info(file), (OpusFileInfo{OpusContainerKind::webm, 1, 48'000, true}));
}

}  // namespace
}  // namespace bc
