// Ogg Opus, WebM and Matroska recordings through the real container readers.

#include <gtest/gtest.h>

#include <fstream>

#include "Fixtures.h"
#include "MediaWorkTest.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaService.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using testing::failureSentence;
using testing::maxDifference;
using testing::readAll;

// Makes short recordings with ffmpeg and opusenc, opens them through the service and checks first
// the description, then the prepared audio. Prepared lengths are counted at 48000 frames a second
// whatever the source rate, so each expected count is seconds times 48000. For the audio-only Opus
// files and the two-track Matroska file, the samples are also compared with ffmpeg's own decode.
// What a test prepares must be released by the end of its body, because the fixture then checks
// that no media folder remains.
class RealContainersTest : public testing::MediaWorkTest {
protected:
    // Runs after the locals of the test body are destroyed, so a folder still listed here outlived
    // the prepared recording it belonged to.
    void TearDown() override { EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty()); }
};

TEST_F(RealContainersTest, OpusFilesAndWebm) {
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=400:sample_rate=48000:duration=1.5", "-ac", "2", at("voice.wav").string()});
    testing::requireTool({"opusenc", "--quiet", at("voice.wav").string(), at("voice.opus").string()});
    ffmpeg({"-i", at("voice.wav").string(), "-c:a", "libopus", at("voice.webm").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1.5", "-i", at("voice.wav").string(), "-c:v", "libvpx-vp9",
            "-deadline", "realtime", "-c:a", "libopus", at("film.webm").string()});
    for (const char* name : {"voice.opus", "voice.webm"}) {
        SCOPED_TRACE(name);
        const MediaDescription description = service.describe(at(name));
        EXPECT_TRUE(description.opus);
        // Holds for voice.webm too: a WebM with nothing but Opus sound is described like an Opus
        // file and reports no doc type, while film.webm below does.
        EXPECT_FALSE(description.matroskaDocType);
        ASSERT_EQ(description.audioTracks.size(), 1u);
        // The track name is the bare codec here, without the "Audio 1 · " prefix expected of the
        // film's track.
        EXPECT_EQ(description.audioTracks[0], (MediaTrack{1, "Opus", 2, 48000}));
        const auto prepared = service.prepare(at(name), std::nullopt);
        const PlanarAudio reference = testing::ffmpegReference(at(name), 2);
        std::printf("[ %s ] frames %lld (ffmpeg %zu), max difference %.3g\n", name, static_cast<long long>(prepared->frames()),
                    reference[0].size(), maxDifference(readAll(prepared->pcm()), reference, 0));
        // 1.5 s × 48000 = 72000. Opus pads the start and end of a stream, so this holds only if
        // that padding is trimmed away.
        EXPECT_EQ(prepared->frames(), 72000);
        EXPECT_EQ(static_cast<std::int64_t>(reference[0].size()), prepared->frames());
        EXPECT_LT(maxDifference(readAll(prepared->pcm()), reference, 0), 1e-3f);
    }
    const MediaDescription film = service.describe(at("film.webm"));
    EXPECT_EQ(film.matroskaDocType, "webm");
    EXPECT_EQ(film.videoSummary, "32 × 32 · VP9 · WebM");
    ASSERT_EQ(film.audioTracks.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the name open.
    EXPECT_EQ(film.audioTracks[0].name.rfind("Audio 1 · Opus", 0), 0u) << film.audioTracks[0].name;
    const auto prepared = service.prepare(at("film.webm"), std::nullopt);
    EXPECT_NEAR(static_cast<double>(prepared->frames()), 72000, 1);
}

TEST_F(RealContainersTest, MatroskaTracksAreExtractedAndDecoded) {
    // The tracks differ in pitch, rate and codec, so decoding the wrong one shows up as a large
    // sample difference below.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=1", "-f", "lavfi", "-i",
            "sine=frequency=700:sample_rate=48000:duration=1", "-map", "0:a", "-map", "1:a", "-c:a:0", "flac", "-c:a:1", "pcm_s16le",
            "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=und", at("two.mkv").string()});
    const MediaDescription description = service.describe(at("two.mkv"));
    EXPECT_EQ(description.matroskaDocType, "matroska");
    EXPECT_EQ(description.videoSummary, "Audio recording");
    ASSERT_EQ(description.audioTracks.size(), 2u);
    EXPECT_EQ(description.audioTracks[0].name, "Audio 1 · FLAC · eng");
    EXPECT_EQ(description.audioTracks[1].name.rfind("Audio 2 · ", 0), 0u);
    // "und" is the language code for undetermined and must not reach the user.
    EXPECT_EQ(description.audioTracks[1].name.find("und"), std::string::npos);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto prepared = service.prepare(at("two.mkv"), description.audioTracks[i].id);
        // ffmpeg's "a:0" and "a:1" count audio streams from zero, while prepare takes the id from
        // the description.
        const PlanarAudio reference = testing::ffmpegReference(at("two.mkv"), 1, "a:" + std::to_string(i));
        std::printf("[ two.mkv track %zu ] frames %lld (ffmpeg %zu), max difference %.3g\n", i, static_cast<long long>(prepared->frames()),
                    reference[0].size(), maxDifference(readAll(prepared->pcm()), reference, 64));
        // Both tracks last one second, so the 44100 Hz one must come out resampled, from 44100
        // frames to 48000.
        EXPECT_EQ(prepared->frames(), 48000);
        EXPECT_LT(maxDifference(readAll(prepared->pcm()), reference, 64), 1e-3f);
        // Only "original.caf" is left of the extraction.
        EXPECT_EQ(std::distance(fsys::directory_iterator(prepared->folder()), fsys::directory_iterator()), 1);
    }
}

TEST_F(RealContainersTest, OggVorbisOpensThroughFfmpeg) {
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=1.3", "-c:a", "libvorbis", at("music.ogg").string()});
    const MediaDescription description = service.describe(at("music.ogg"));
    EXPECT_FALSE(description.opus);
    ASSERT_EQ(description.audioTracks.size(), 1u);
    // 1.3 s × 48000 = 62400; the source itself has 1.3 × 44100 = 57330 frames.
    EXPECT_EQ(service.prepare(at("music.ogg"), std::nullopt)->frames(), 62400);
    // An Ogg file that neither reader takes gets the Opus reader's sentence.
    { std::ofstream(at("odd.ogg"), std::ios::binary) << std::string("OggS\0\2", 6) << std::string(60, '\0') << "not a stream"; }
    const std::string sentence = failureSentence([&] { service.describe(at("odd.ogg")); });
    EXPECT_NE(sentence, "This file can’t be read as audio or video. It may be damaged or in a format that isn’t supported.");
    // Without this, a describe that did not fail at all would satisfy the check above.
    EXPECT_NE(sentence, "(no failure)");
    std::printf("[ odd.ogg ] %s\n", sentence.c_str());
}

}  // namespace
}  // namespace bc
