/*
 * Drives MediaService with small recordings, most of them synthesised by the ffmpeg command line
 * into a folder owned by the test. The usual path is to describe a file, prepare it into planar 48
 * kHz samples, read those back and compare them with a second decode made by ffmpeg. Failures are
 * compared as whole sentences through failureSentence, so a reworded message has to be changed
 * here too. The fixture checks after each test that no preparation folder remains. The later tests
 * disturb a preparation from outside, through the free-space probe, the cancellation check or a
 * file size limit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <tuple>

#include "Fixtures.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaService.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {
namespace {

using testing::expectAudioFailure;
using testing::maxDifference;
using testing::failureSentence;
using testing::readAll;

namespace fsys = std::filesystem;

// ffmpeg with fixed arguments; lavfi sources keep fixtures tiny and exact.
void ffmpeg(std::vector<std::string> arguments) {
    // These go in front because ffmpeg ties options to the next file named on its command line.
    // -nostdin keeps it from reading the terminal, and -y overwrites an output instead of asking.
    // The vector is a by-value copy, so the caller's arguments stay as they were.
    arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    testing::requireTool(arguments);
}

// std::to_string writes a double with six decimals, so sine(330, 44100, 1.5) gives
// "sine=frequency=330.000000:sample_rate=44100:duration=1.500000". The source is mono; tests that
// need more channels ask for them with -ac.
std::string sine(double frequency, int rate, double seconds) {
    return "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
}

// Gives each test its own working folder and a service with default dependencies. The folder is a
// member, so it outlives the test body and still exists while TearDown runs.
class MediaServiceTest : public ::testing::Test {
protected:
    fs::TemporaryFolder work = fs::TemporaryFolder::create("media-test-");
    MediaService service{MediaService::Dependencies()};

    fsys::path at(const std::string& name) const { return work.path() / name; }

    // Runs after the body has returned, when prepared results held in its local variables are
    // already destroyed, and also after a fatal assertion. A folder still present here was
    // therefore left by the service or by a result that did not clean up.
    void TearDown() override {
        // The switch is static and shared by all service instances. Without this reset, a test
        // that stops early would hand its setting to the next one in the same process.
        MediaService::extendedPassthrough = false;
        // No preparation, failed or not, leaves a folder once its result is gone.
        EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty());
    }
};

// Plain audio files: describe, prepare, and agree with an independent decode.
TEST_F(MediaServiceTest, PreparesAudioFilesLikeAnIndependentDecode) {
    // The rate and channel count serve twice: they shape the generated file, and they are what
    // describe must report. The options choose only the encoder.
    struct Case {
        std::string name;
        std::vector<std::string> options;
        int rate;
        int channels;
    };
    // The table mixes sample formats, codecs and rates. Only the 24-bit case is already at 48 kHz;
    // the other rows also pass through rate conversion, which matters for the tolerance further
    // down.
    const Case cases[] = {
        {"s16-44k-mono.wav", {"-c:a", "pcm_s16le"}, 44100, 1},    {"s24-48k-stereo.wav", {"-c:a", "pcm_s24le"}, 48000, 2},
        {"f32-96k-stereo.wav", {"-c:a", "pcm_f32le"}, 96000, 2},  {"flac-44k.flac", {"-c:a", "flac"}, 44100, 2},
        {"aac.m4a", {"-c:a", "aac", "-b:a", "96k"}, 44100, 2},   {"mp3-44k.mp3", {"-c:a", "libmp3lame", "-b:a", "96k"}, 44100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is mono, so -ac 2 makes ffmpeg spread it over two channels. The encoder
        // options have to stand between the input and the output name to apply to the output.
        std::vector<std::string> command{"-f", "lavfi", "-i", sine(330, c.rate, 1.5), "-ac", std::to_string(c.channels)};
        command.insert(command.end(), c.options.begin(), c.options.end());
        command.push_back(at(c.name).string());
        ffmpeg(command);
        const MediaDescription description = service.describe(at(c.name));
        // FFmpeg's MP3 duration still counts the encoder's delay and padding.
        EXPECT_NEAR(description.duration, 1.5, c.name.find("mp3") != std::string::npos ? 0.06 : 0.005);
        ASSERT_EQ(description.audioTracks.size(), 1u);
        EXPECT_EQ(description.audioTracks[0].name, "Audio 1");
        EXPECT_EQ(description.audioTracks[0].channels, c.channels);
        EXPECT_EQ(description.audioTracks[0].sampleRate, c.rate);
        EXPECT_FALSE(description.hasVideo);
        EXPECT_EQ(description.videoSummary, "Audio recording");
        EXPECT_FALSE(description.videoExportIssue);

        const auto prepared = service.prepare(at(c.name), std::nullopt);
        // Frames are counted at 48 kHz whatever the source rate: 1.5 s × 48,000 = 72,000. The 44.1
        // kHz files hold about 66,150 frames of their own, so this also proves that the rate was
        // converted.
        EXPECT_EQ(prepared->frames(), 72000);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(prepared->folder().filename().string().rfind("VeskMedia-", 0), 0u);
        // Only the owner may read, write or enter the folder (mode 0700). The mask drops the
        // set-id and sticky bits before the comparison.
        EXPECT_EQ(fsys::status(prepared->folder()).permissions() & fsys::perms::all, fsys::perms::owner_all);
        const PlanarAudio ours = readAll(prepared->pcm());
        const PlanarAudio reference = testing::ffmpegReference(at(c.name), c.channels);
        // FFmpeg's command line keeps the AAC end padding the edit list excludes.
        if (c.name == "aac.m4a") EXPECT_GE(reference[0].size(), ours[0].size());
        else EXPECT_EQ(reference[0].size(), ours[0].size());
        const float difference = maxDifference(ours, reference, 64);
        std::printf("[ %s ] frames %zu (ffmpeg %zu), max difference %.3g\n", c.name.c_str(), ours[0].size(), reference[0].size(),
                    difference);
        // At 48 kHz no resampling takes place and a 24-bit sample fits a float exactly, so the two
        // decodes must agree almost to the bit. The other rows may differ by what two resampling
        // or lossy decoding paths round differently.
        EXPECT_LT(difference, c.rate == 48000 ? 1e-6f : 1e-3f);
        // 64 hexadecimal digits, that is a 256-bit hash; CacheKeyFollowsTheSamplesOnly checks the
        // characters.
        EXPECT_EQ(prepared->cacheKey().size(), 64u);
        // 72,000 frames divide evenly into 800 blocks of 90. The bounds leave room for one more
        // value, as a partial last block would add; WaveformBlocks pins the exact counts.
        EXPECT_GE(prepared->waveform().size(), 800u);
        EXPECT_LE(prepared->waveform().size(), 801u);
        ASSERT_TRUE(prepared->sourceStamp());
    }
}

// A picture embedded in an MP3 shows up in FFmpeg as a video stream. It must count neither as a
// movie in the description nor as an obstacle to preparing the sound.
TEST_F(MediaServiceTest, CoverArtIsNoVideo) {
    ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", at("cover.png").string()});
    // The attached_pic disposition is what marks the stream as a cover rather than a moving
    // picture. The maps take the sound from the first input and the picture from the second.
    ffmpeg({"-f", "lavfi", "-i", sine(440, 44100, 1), "-i", at("cover.png").string(), "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame",
            "-c:v", "mjpeg", "-disposition:v", "attached_pic", "-id3v2_version", "3", at("cover.mp3").string()});
    const MediaDescription description = service.describe(at("cover.mp3"));
    EXPECT_FALSE(description.hasVideo);
    EXPECT_EQ(description.videoSummary, "Audio recording");
    EXPECT_EQ(service.prepare(at("cover.mp3"), std::nullopt)->frames(), 48000);
}

// A file with a picture takes its length from the movie and not from the audio samples alone. The
// test ties the frame count to the described duration and then compares the sound with ffmpeg's
// own decode.
TEST_F(MediaServiceTest, MovieWithPictureGoesThroughTheTrackDecoder) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2", "-f", "lavfi", "-i", sine(440, 44100, 2), "-c:v", "libx264",
            "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", at("clip.mp4").string()});
    const MediaDescription description = service.describe(at("clip.mp4"));
    EXPECT_TRUE(description.hasVideo);
    EXPECT_EQ(description.videoSummary, "64 × 48 · H.264");
    EXPECT_FALSE(description.videoExportIssue);
    EXPECT_EQ(description.videoExtension(), "mp4");
    EXPECT_NEAR(description.duration, 2.0, 0.05);
    const auto prepared = service.prepare(at("clip.mp4"), std::nullopt);
    const PlanarAudio reference = testing::ffmpegReference(at("clip.mp4"), 1);
    // The expected count is computed from the reported duration instead of a fixed 96,000, because
    // the duration itself is only required to lie within 0.05 s of 2. What must hold exactly is
    // that describe and prepare agree.
    EXPECT_EQ(prepared->frames(), std::llround(description.duration * 48000));
    std::printf("[ clip.mp4 ] frames %lld (ffmpeg %zu), max difference %.3g\n", static_cast<long long>(prepared->frames()),
                reference[0].size(), maxDifference(readAll(prepared->pcm()), reference, 64));
    // The sound is AAC at 44.1 kHz, so the wider tolerance for lossy and resampled audio applies.
    EXPECT_LT(maxDifference(readAll(prepared->pcm()), reference, 64), 1e-3f);
}

// Without a chosen track, prepare has to pass over one it can't use and take the next. A track
// named by the caller is used or refused, never silently replaced by another.
TEST_F(MediaServiceTest, TwoTrackMovieChoosesAStereoTrack) {
    // Track 1: 5.1 (English), track 2: stereo (undetermined language).
    ffmpeg({"-f", "lavfi", "-i", sine(300, 48000, 1), "-f", "lavfi", "-i", sine(500, 48000, 1), "-map", "0:a", "-map", "1:a", "-c:a",
            "pcm_s16le", "-ac:0", "6", "-ac:1", "2", "-metadata:s:a:0", "language=eng", at("two.mov").string()});
    const MediaDescription description = service.describe(at("two.mov"));
    ASSERT_EQ(description.audioTracks.size(), 2u);
    // A known language is appended to the numbered name. The second track has none set, so its
    // name stays bare.
    EXPECT_EQ(description.audioTracks[0].name, "Audio 1 · eng");
    EXPECT_EQ(description.audioTracks[1].name, "Audio 2");
    EXPECT_EQ(description.audioTracks[0].channels, 6);
    EXPECT_EQ(description.audioTracks[1].channels, 2);
    EXPECT_EQ(description.audioTracks[0].id, 1);
    EXPECT_EQ(description.audioTracks[1].id, 2);
    const auto prepared = service.prepare(at("two.mov"), std::nullopt);
    // Track 1 has six channels, which prepare refuses below, so leaving the choice open must lead
    // to the stereo track.
    EXPECT_EQ(prepared->trackID(), 2);
    EXPECT_EQ(prepared->frames(), 48000);
    // "a:1" is ffmpeg's zero-based name for the second audio stream, the one with id 2 here. It is
    // 16-bit PCM at 48 kHz, so neither resampling nor lossy coding excuses a difference.
    EXPECT_LT(maxDifference(readAll(prepared->pcm()), testing::ffmpegReference(at("two.mov"), 2, "a:1"), 0), 1e-6f);
    // Asking for the 5.1 track outright reports its channel count as the problem, although a
    // usable track exists. An id that no track has, such as 7 in the next check, gives the
    // sentence for missing audio.
    EXPECT_EQ(failureSentence([&] { service.prepare(at("two.mov"), 1); }), AudioFailure::sentence(AudioFailure::Kind::unsupportedChannels));
    EXPECT_EQ(failureSentence([&] { service.prepare(at("two.mov"), 7); }), "This file has no playable audio track. Choose another recording.");
}

// Audio that starts 0.5 s into a movie gets 24,000 frames of silence first; a
// track shorter than the movie is padded to its length. With AAC the onset
// is found at a higher level, past the codec's pre-echo.
TEST_F(MediaServiceTest, TrackTimingFollowsTheMovie) {
    ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=32x32:rate=10:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", at("v.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", sine(440, 44100, 1), "-c:a", "pcm_s16le", at("a.wav").string()});
    // Each tuple holds the codec, the level that counts as sound and the tolerance in frames. PCM
    // allows a low level and a single frame; AAC smears the onset, so it needs a level 500 times
    // higher and 100 frames.
    for (auto [codec, level, tolerance] : {std::tuple{"pcm_s16le", 1e-4f, 1.0}, std::tuple{"aac", 0.05f, 100.0}}) {
        SCOPED_TRACE(codec);
        const auto movie = at(std::string("late-") + codec + ".mov");
        // -itsoffset acts only on the input that follows it, so it must stay between the two
        // inputs. Placed in front of the first, it would delay the picture and not the sound.
        ffmpeg({"-i", at("v.mp4").string(), "-itsoffset", "0.5", "-i", at("a.wav").string(), "-map", "0:v", "-map", "1:a", "-c:v", "copy",
                "-c:a", codec, movie.string()});
        const MediaDescription description = service.describe(movie);
        const auto prepared = service.prepare(movie, std::nullopt);
        EXPECT_EQ(prepared->frames(), std::llround(description.duration * 48000));
        // Two seconds of movie: 24,000 frames of silence, 48,000 of sound and 24,000 of padding.
        EXPECT_EQ(prepared->frames(), 96000);
        const PlanarAudio samples = readAll(prepared->pcm());
        // Scans from both ends for the first sample at or above the level. The bounds on the two
        // loops keep the indexes valid even when the whole result is silent; the comparisons below
        // then fail instead.
        std::int64_t firstSound = 0;
        while (firstSound < prepared->frames() && std::fabs(samples[0][static_cast<std::size_t>(firstSound)]) < level) ++firstSound;
        std::int64_t lastSound = prepared->frames() - 1;
        while (lastSound > 0 && std::fabs(samples[0][static_cast<std::size_t>(lastSound)]) < level) --lastSound;
        std::printf("[ %s ] duration %.4f s, sound from frame %lld to %lld\n", movie.filename().c_str(), description.duration,
                    static_cast<long long>(firstSound), static_cast<long long>(lastSound));
        // A sine starts from zero, so even an exact copy crosses the level slightly after frame
        // 24,000. That is why PCM still gets one frame of tolerance.
        EXPECT_NEAR(static_cast<double>(firstSound), 24000.0, tolerance);
        // The sound should end at 24,000 + 48,000 = 72,000. The end gets one more millisecond, 48
        // frames, than the onset: 49 frames for PCM and 148 for AAC.
        EXPECT_NEAR(static_cast<double>(lastSound), 72000.0, tolerance + 48);
        // Exactly zero, not merely quiet: the padding must be real silence and not the tail of a
        // decoder or resampler.
        EXPECT_EQ(samples[0].back(), 0.0f);
    }
}

// Whether a picture can be copied untouched depends on its codec, its container, its colour tags,
// any extra tracks and the extendedPassthrough switch. Each fixture differs from the plain file in
// one of these respects, so that a refusal has a single cause.
TEST_F(MediaServiceTest, VideoPassThroughIssues) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1", "-f", "lavfi", "-i", sine(440, 48000, 1), "-c:v", "prores_ks",
            "-profile:v", "3", "-c:a", "pcm_s16le", at("prores.mov").string()});
    // A byte-for-byte copy, so the content is still a MOV. The refusal expected for this file
    // therefore rests on the .mp4 name.
    fsys::copy_file(at("prores.mov"), at("prores.mp4"));
    // arib-std-b67 is the HLG transfer curve. The codec stays H.264, so only the colour tags can
    // cause the refusal.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1", "-f", "lavfi", "-i", sine(440, 48000, 1), "-c:v", "libx264",
            "-pix_fmt", "yuv420p", "-color_trc", "arib-std-b67", "-color_primaries", "bt2020", "-colorspace", "bt2020nc", "-c:a", "aac",
            at("hlg.mov").string()});
    // The silent third input is not mapped, so the file ends up with one picture and one sound
    // track and serves as the accepted case.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1", "-f", "lavfi", "-i", sine(440, 48000, 1), "-f", "lavfi", "-i",
            "anullsrc", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", at("plain.mp4").string()});
    ffmpeg({"-i", at("plain.mp4").string(), "-f", "lavfi", "-i", "anullsrc", "-map", "0", "-c", "copy", "-f", "mp4", at("tmp.mp4").string()});
    fsys::path subtitles = at("subs.srt");
    { std::ofstream(subtitles) << "1\n00:00:00,000 --> 00:00:00,500\nHello\n"; }
    // Both inputs are mapped in full and copied, except that the subtitles become mov_text, the
    // text form MP4 can carry. The extra track is the only difference from plain.mp4.
    ffmpeg({"-i", at("plain.mp4").string(), "-i", subtitles.string(), "-map", "0", "-map", "1", "-c", "copy", "-c:s", "mov_text",
            at("subtitled.mp4").string()});

    struct Case {
        const char* name;
        bool extended;
        // Empty means that the picture may be copied; otherwise this is the exact reason shown to
        // the user.
        std::optional<std::string_view> issue;
        const char* summary;
    };
    // prores.mov and hlg.mov appear with the switch on and off and are refused only when it is
    // off. The subtitled file is refused even with the switch on.
    const Case cases[] = {
        {"prores.mov", true, std::nullopt, "32 × 32 · ProRes"},
        {"prores.mov", false, "Picture passthrough currently supports H.264 and HEVC video. Choose Audio Only for this file.", "32 × 32 · ProRes"},
        {"prores.mp4", true, "ProRes video can be copied untouched only from a MOV file. Choose Audio Only for this MP4.", "32 × 32 · ProRes"},
        {"hlg.mov", false, "HDR/Dolby Vision preservation has not been validated. Choose Audio Only to keep the original video untouched.", "32 × 32 · H.264"},
        {"hlg.mov", true, std::nullopt, "32 × 32 · H.264"},
        {"subtitled.mp4", true, "This video has extra picture, subtitle or metadata tracks that cannot be preserved yet. Choose Audio Only.", "32 × 32 · H.264"},
        {"plain.mp4", false, std::nullopt, "32 × 32 · H.264"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.extended ? " extended" : ""));
        // Has to be set before describe, whose result already carries the issue.
        MediaService::extendedPassthrough = c.extended;
        const MediaDescription description = service.describe(at(c.name));
        EXPECT_TRUE(description.hasVideo);
        EXPECT_EQ(description.videoSummary, c.summary);
        EXPECT_EQ(description.videoExportIssue, c.issue ? std::optional<std::string>(*c.issue) : std::nullopt);
    }
}

// Feeds in files that are broken, missing or no regular file at all. Each must fail with a
// sentence a user can act on, and the fixture then checks that no folder was left behind.
TEST_F(MediaServiceTest, BadInputGivesSentencesAndLeavesNothing) {
    { std::ofstream(at("text.wav")) << "This is a letter, not a recording. It only has the right name."; }
    { std::ofstream(at("empty.mp3")); }
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1", "-f", "lavfi", "-i", sine(440, 48000, 1), "-c:v", "libx264",
            "-pix_fmt", "yuv420p", "-c:a", "aac", at("whole.mp4").string()});
    {
        // Keep only the first half of the bytes: the movie index at the end is gone.
        std::ifstream whole(at("whole.mp4"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(whole)), {});
        std::ofstream(at("truncated.mp4"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        std::string noisy = bytes;
        // Flips bits in every seventh byte from offset 2,000 on (2,000, 2,007, 2,014 and so on).
        // XOR with a nonzero value changes each byte it touches. The untouched start still looks
        // like a movie, so reading gets past the first recognition.
        for (std::size_t i = 2000; i < noisy.size(); i += 7) noisy[i] = static_cast<char>(noisy[i] ^ 0x5a);
        std::ofstream(at("corrupt.mp4"), std::ios::binary) << noisy;
    }
    // Picture only, with no audio input, so the file is readable but has nothing to prepare.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", at("silent.mp4").string()});
    // Three channels, 0.1 s each. The file itself is sound; it is refused for its channel count
    // alone.
    testing::writeFloatFile(at("three.caf"), PlanarAudio(3, std::vector<float>(4800, 0.1f)), 48000);
    ::mkfifo(at("pipe.wav").c_str(), 0600);
    // The folder, the pipe and the links carry a .wav name too, so the extension can't be what
    // tells them apart.
    fsys::create_directory(at("folder.wav"));
    // A link to itself: following it never ends, and the system reports a loop. The next link
    // names a file that was never created, so it must read like a missing one.
    fsys::create_symlink(at("loop.wav"), at("loop.wav"));
    fsys::create_symlink(at("gone.wav"), at("dangling.wav"));

    struct Case {
        const char* name;
        std::string_view sentence;
    };
    // The pipe has no writer, and an ordinary blocking open for reading would wait for one
    // forever. The kind of file therefore has to be known before such an open, or this test would
    // hang.
    const Case cases[] = {
        {"text.wav", "This file can’t be read as audio or video. It may be damaged or in a format that isn’t supported."},
        {"empty.mp3", "This file can’t be read as audio or video. It may be damaged or in a format that isn’t supported."},
        {"truncated.mp4", "This file can’t be read as audio or video. It may be damaged or in a format that isn’t supported."},
        {"silent.mp4", "This file has no playable audio track. Choose another recording."},
        {"three.caf", AudioFailure::sentence(AudioFailure::Kind::unsupportedChannels)},
        {"missing.wav", "This recording is unavailable or cannot be read. Check that its disk is mounted and that you have permission to read it, then open it again."},
        {"pipe.wav", "This is a pipe or a device, not a recording. Choose an audio or video file."},
        {"folder.wav", "This is a folder, not a recording. Choose an audio or video file."},
        {"loop.wav", "This link leads back to itself and reaches no recording. Choose the recording itself."},
        {"dangling.wav", "This recording is unavailable or cannot be read. Check that its disk is mounted and that you have permission to read it, then open it again."},
    };
    for (const auto& c : cases) EXPECT_EQ(failureSentence([&] { service.prepare(at(c.name), std::nullopt); }), c.sentence) << c.name;
    // Damage inside the data fails as unreadable, or decodes to something finite; it never crashes.
    const std::string corrupt = failureSentence([&] { service.prepare(at("corrupt.mp4"), std::nullopt); });
    // How far FFmpeg gets through the scrambled bytes is not fixed, so success and three failures
    // are accepted. Any other sentence, or an exception of another kind, would show an error path
    // that was not turned into one of these.
    EXPECT_TRUE(corrupt == "(no failure)" || corrupt == "This file can’t be read as audio or video. It may be damaged or in a format that isn’t supported." || corrupt == "This file has no playable audio track. Choose another recording." ||
                corrupt == AudioFailure::sentence(AudioFailure::Kind::empty))
        << corrupt;

    // A web address must be refused as such and not reported as a missing file. In the file URL on
    // the next line, "server" stands where a host goes, so that one counts as remote as well.
    EXPECT_EQ(failureSentence([&] { service.describe("https://example.com/talk.mp3"); }), "Choose a local audio or video file. Download it to this computer first.");
    EXPECT_EQ(failureSentence([&] { service.describe("file://server/share/talk.mp3"); }), "Choose a local audio or video file. Download it to this computer first.");
}

// Playlists, concat scripts and session descriptions could make FFmpeg open
// other files or the network: such formats are not opened at all.
TEST_F(MediaServiceTest, IndirectFormatsAreRefused) {
    // The file that local.m3u8 and concat.wav name really exists. A service that followed them
    // would find playable audio, so the refusal can't come from a missing target.
    ffmpeg({"-f", "lavfi", "-i", sine(440, 48000, 1), at("real.wav").string()});
    // A playlist is known for what it is, and refused as one.
    const std::string playlist = "This is a playlist that names other files, not a recording. Open the recordings themselves.";
    const std::string unreadable = "This file can’t be read as audio or video. It may be damaged or in a format that isn’t supported.";
    // The network entries point at the local machine only, so even a service that followed them
    // would not reach outside. concat.wav shows that the content and not the extension gives a
    // playlist away.
    const std::tuple<const char*, std::string, std::string> cases[] = {
        {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:9/segment.ts\n#EXT-X-ENDLIST\n", playlist},
        {"local.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nreal.wav\n#EXT-X-ENDLIST\n", playlist},
        {"concat.wav", "ffconcat version 1.0\nfile 'real.wav'\n", playlist},
        {"session.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 9 RTP/AVP 0\n", unreadable},
    };
    for (const auto& [name, text, sentence] : cases) {
        { std::ofstream(at(name)) << text; }
        EXPECT_EQ(failureSentence([&] { service.describe(at(name)); }), sentence) << name;
    }
    // A file URL names the same file as its path.
    EXPECT_EQ(service.describe("file://" + at("real.wav").string()).audioTracks.size(), 1u);
}

// The key must depend on the decoded samples alone: equal for repeated preparations and for
// another container, different as soon as one sample differs.
TEST_F(MediaServiceTest, CacheKeyFollowsTheSamplesOnly) {
    PlanarAudio samples(2, std::vector<float>(30000));
    for (std::size_t i = 0; i < samples[0].size(); ++i) {
        samples[0][i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
        samples[1][i] = 0.25f * std::cos(0.013f * static_cast<float>(i));
    }
    testing::writeFloatFile(at("a.wav"), samples, 48000, true);
    testing::writeFloatFile(at("a.caf"), samples, 48000);
    // Changes the very last sample of the last channel, so a hash that stopped early would miss
    // it. The samples lie within ±0.25, where neighbouring floats are at most about 3e-8 apart, so
    // adding 1e-6 is not rounded away.
    samples[1][29999] += 1e-6f;
    testing::writeFloatFile(at("b.wav"), samples, 48000, true);
    const auto wav = service.prepare(at("a.wav"), std::nullopt);
    const auto again = service.prepare(at("a.wav"), std::nullopt);
    const auto caf = service.prepare(at("a.caf"), std::nullopt);
    const auto changed = service.prepare(at("b.wav"), std::nullopt);
    EXPECT_EQ(wav->cacheKey(), again->cacheKey());
    EXPECT_EQ(wav->cacheKey(), caf->cacheKey());
    EXPECT_NE(wav->cacheKey(), changed->cacheKey());
    // Equal keys don't mean a shared folder: each preparation owns its own, and releasing one must
    // not take the files of the other.
    EXPECT_NE(wav->folder(), again->folder());
    // The key is the hash of "v2|digest|channels|frames" over channel-after-channel blocks.
    EXPECT_EQ(wav->cacheKey(), MediaService::cacheKey(MediaService::fingerprint(wav->pcm()).digest, 2, 30000));
    // Lower-case hexadecimal only. The cast matters because std::isdigit is undefined for negative
    // char values.
    for (char c : wav->cacheKey()) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
}

TEST_F(MediaServiceTest, WaveformBlocks) {
    // The counts fit blocks of frames / 800 rounded down, but at least one frame. So 500 frames
    // give 500 values, 1,600 give 800 blocks of two, and 1,601 give those 800 plus a last block
    // with a single frame.
    for (auto [frames, values] : {std::pair{500, 500}, {1601, 801}, {1600, 800}, {800, 800}}) {
        PlanarAudio samples{std::vector<float>(static_cast<std::size_t>(frames), 0.0f)};
        // The only sound is a negative peak in the last frame. Finding 0.75 at the end shows that
        // a block keeps the magnitude and that a partial last block is not dropped. The value is
        // exact in binary, so it can be compared for equality.
        samples[0][static_cast<std::size_t>(frames - 1)] = -0.75f;
        const auto path = at("w" + std::to_string(frames) + ".caf");
        testing::writeFloatFile(path, samples, 48000);
        const auto print = MediaService::fingerprint(path);
        EXPECT_EQ(static_cast<int>(print.waveform.size()), values) << frames;
        EXPECT_EQ(print.waveform.back(), 0.75f);
    }
}

// Pins the free-space rule at its edge: one byte too few is refused, the exact amount is enough,
// and an unknown amount doesn't block the preparation.
TEST_F(MediaServiceTest, TooLittleSpaceIsRefusedBeforeWriting) {
    ffmpeg({"-f", "lavfi", "-i", sine(440, 48000, 10), "-ac", "2", at("ten.wav").string()});
    std::uint64_t asked = 0;
    MediaService::Dependencies dependencies;
    // The samples take 10 s × 48,000 frames × 2 channels × 4 bytes = 3,840,000 bytes. With the
    // 32,000,000 on top that makes 35,840,000, and the probe reports one byte less. It also fills
    // asked, which the later checks use, so this refusal has to run first.
    dependencies.availableBytes = [&](const fsys::path&) -> std::optional<std::uint64_t> {
        asked = 10 * 48000 * 2 * 4 + 32'000'000;
        return asked - 1;
    };
    MediaService tight(dependencies);
    EXPECT_EQ(failureSentence([&] { tight.prepare(at("ten.wav"), std::nullopt); }),
              "There isn’t enough free space on this computer. Free up space or choose another destination.");
    dependencies.availableBytes = [&](const fsys::path&) -> std::optional<std::uint64_t> { return asked; };
    EXPECT_EQ(MediaService(dependencies).prepare(at("ten.wav"), std::nullopt)->frames(), 480000);
    dependencies.availableBytes = [](const fsys::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
    // A probe that can't tell the free space returns nothing, and prepare then goes ahead.
    EXPECT_NO_THROW(MediaService(dependencies).prepare(at("ten.wav"), std::nullopt));
    // Called directly, the check names the destination instead of this computer. It relies on
    // tight still using the first probe, which stays one byte short although dependencies has
    // since been given others.
    EXPECT_EQ(failureSentence([&] { tight.ensureFreeSpace(work.path(), asked); }),
              "There isn’t enough free space at the destination. Free up space or choose another destination.");
}

TEST_F(MediaServiceTest, CancellingRemovesTheFolder) {
    // Long enough that the last check still falls within the conversion.
    ffmpeg({"-f", "lavfi", "-i", sine(440, 44100, 30), "-c:a", "libmp3lame", at("talk.mp3").string()});
    // Cancels at the first check, before much can have happened, and at two later ones. If prepare
    // made fewer checks than the number asked for, nothing would be thrown and the test would
    // fail.
    for (int after : {1, 4, 12}) {
        int checks = 0;
        EXPECT_THROW(service.prepare(at("talk.mp3"), std::nullopt,
                                     [&] {
                                         if (++checks == after) throw CancellationError();
                                     }),
                     CancellationError);
        // Looked at after each round and not only in TearDown, so a leftover folder is tied to the
        // check that caused it.
        EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty());
    }
}

// A disk that fills while the copy is written behind the decoding: the
// preparation fails with the writer's errno (EFBIG stands in for ENOSPC),
// and the folder goes with it (the fixture checks that none is left).
TEST_F(MediaServiceTest, AFullDiskMidwayFailsThePreparationAndLeavesNothing) {
    ffmpeg({"-f", "lavfi", "-i", sine(440, 48000, 5), "-ac", "2", "-c:a", "pcm_s16le", at("talk.wav").string()});
    ffmpeg({"-f", "lavfi", "-i", sine(440, 44100, 5), "-ac", "2", "-c:a", "libmp3lame", at("talk.mp3").string()});
    // One source is PCM already at 48 kHz and the other an MP3 that needs decoding and resampling,
    // so the write error has to come through in both cases.
    for (const char* name : {"talk.wav", "talk.mp3"}) {
        // Five seconds of stereo float samples take 1,920,000 bytes, so the limit of 400,000 is
        // met about a fifth of the way through. The sources are made beforehand, outside the
        // limit.
        EXPECT_EQ(testing::systemErrorUnderFileSizeLimit(400000, [&] { service.prepare(at(name), std::nullopt); }), EFBIG) << name;
        EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty()) << name;
    }
}

TEST_F(MediaServiceTest, SourceStampChangesWhenTheFileIsTouched) {
    ffmpeg({"-f", "lavfi", "-i", sine(440, 48000, 0.2), at("s.wav").string()});
    const auto prepared = service.prepare(at("s.wav"), std::nullopt);
    EXPECT_NO_THROW(service.checkSource(*prepared));
    // The first entry leaves the access time alone; the second sets the modification time to 1,000
    // s after the epoch. Size and content stay the same, so the time alone must be enough for the
    // refusal.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("s.wav").c_str(), times, 0), 0);
    EXPECT_EQ(failureSentence([&] { service.checkSource(*prepared); }), "This recording changed after opening. Open it again before previewing or exporting.");
}

// A recording that changes while it is decoded is not the one its copy
// would hold: cut, extended, rewritten in place or deleted during the
// preparation (of a WAV read by FFmpeg and of a Matroska file read mapped),
// it fails with the sentence of the change, whatever the reading met, and
// leaves no folder behind.
TEST_F(MediaServiceTest, ARecordingThatChangesWhileItIsPreparedIsNotPrepared) {
    ffmpeg({"-f", "lavfi", "-i", sine(440, 48000, 3), "-ac", "2", "-c:a", "pcm_s16le", at("talk.wav").string()});
    ffmpeg({"-f", "lavfi", "-i", sine(440, 48000, 3), "-ac", "2", "-c:a", "flac", at("talk.mka").string()});
    // The action is a plain function pointer, so the lambdas in the table can't capture anything
    // and get the path as their argument.
    struct Change {
        const char* name;
        void (*apply)(const fsys::path&);
        std::string_view sentence;
    };
    const Change changes[] = {
        {"cut", [](const fsys::path& p) { fsys::resize_file(p, fsys::file_size(p) / 2); }, "This recording changed after opening. Open it again before previewing or exporting."},
        {"appended", [](const fsys::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << std::string(100, '\0'); },
         "This recording changed after opening. Open it again before previewing or exporting."},
        {"rewritten",
         [](const fsys::path& p) {
             // Keeps the old modification time so that it can be put back. The size doesn't change
             // either, so neither of the two gives the rewrite away.
             const auto modified = fsys::last_write_time(p);
             std::fstream file(p, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(static_cast<std::streamoff>(fsys::file_size(p) / 2));
             file.put('\x55');
             // Closing flushes the buffered byte. If that happened after the time was restored,
             // the write would move the modification time again and the case would test something
             // easier.
             file.close();
             fsys::last_write_time(p, modified);
         },
         "This recording changed after opening. Open it again before previewing or exporting."},
        {"deleted", [](const fsys::path& p) { fsys::remove(p); }, "This recording is unavailable or cannot be read. Check that its disk is mounted and that you have permission to read it, then open it again."},
    };
    for (const char* name : {"talk.wav", "talk.mka"}) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(name) + " " + change.name);
            // Each round works on its own copy, because the change ruins the file for the next
            // one.
            const fsys::path source = at(std::string(change.name) + "-" + name);
            fsys::copy_file(at(name), source);
            bool changed = false;
            // The cancellation check serves as a hook: prepare calls it while it works, so the
            // change lands in the middle. The flag limits it to one change; otherwise "cut" would
            // halve the file again at each call.
            const CancellationCheck changeOnce = [&] {
                if (!changed) change.apply(source);
                changed = true;
            };
            EXPECT_EQ(failureSentence([&] { service.prepare(source, std::nullopt, changeOnce); }), change.sentence);
            // Guards the test itself: if the hook never ran, the source was never changed and the
            // round proved nothing.
            EXPECT_TRUE(changed);
            EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty());
        }
    }
}

}  // namespace
}  // namespace bc
