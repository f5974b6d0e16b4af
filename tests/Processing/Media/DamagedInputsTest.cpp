// Damaged and unusual recordings, made by the test from valid ones: each is
// either refused with a sentence or prepared to the length an independent
// decode (the ffmpeg command-line tool) finds in it. None may prepare into
// padding where the audio stopped.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "DamageRecipes.h"
#include "Fixtures.h"
#include "MediaWorkTest.h"
#include "Processing/Audio/ArrayAudioSource.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/PreviewMeter.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using namespace testing::damage;

// A success must agree with the reference to this many frames (one AAC
// frame of end padding, which the ffmpeg tool keeps, and resampler edges).
constexpr std::int64_t kMatchFrames = 1100;

// The sentences a damaged file may be refused with, as the user reads them.
constexpr std::string_view kUnreadable =
    "This file can’t be read as audio or video. It may be damaged or in a format that isn’t supported.";
constexpr std::string_view kDamagedPrefix = "This file is damaged or incomplete (";

class DamagedInputsTest : public testing::MediaWorkTest {
protected:
    void TearDown() override { EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty()); }
};

struct Outcome {
    std::shared_ptr<PreparedMedia> prepared;  // when it succeeded
    std::string sentence;  // the failure's, when it failed
};

Outcome prepareOutcome(const MediaService& service, const fsys::path& path) {
    try {
        return {service.prepare(path, std::nullopt), {}};
    } catch (const Failure& failure) {
        return {nullptr, failure.description()};
    }
}

// Decoded samples differ by no more than this between our reading and the
// ffmpeg tool's (both decode with libavcodec; the conversions to float may
// round differently).
constexpr float kSameSamples = 1e-4f;
// Left out at both ends of that comparison: the last codec frame, which a
// movie's stated length may cut where the ffmpeg tool plays its decoder's
// whole tail.
constexpr std::size_t kCodecFrame = 1024;

struct Case {
    std::string name;
    int channels;
    // Refused with this sentence, or with one starting with it; empty:
    // prepared, to the independent decode's length.
    std::string_view sentence;
    bool prefix = false;
    // The reference keeps the packets' times (silence where audio starts
    // late) and the samples are compared too, at the same times: for files
    // at 48 kHz, where no resampler stands between the two.
    bool timed = false;
    bool samples = false;
};

void expectOutcomes(const MediaService& service, const fsys::path& folder, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& name = c.name;
        const Outcome outcome = prepareOutcome(service, folder / c.name);
        const PlanarAudio reference = testing::ffmpegReference(folder / c.name, c.channels, "a:0", c.timed);
        const auto referenceFrames = static_cast<std::int64_t>(reference[0].size());
        std::printf("[ %s ] %s, ffmpeg %lld frames\n", name.c_str(),
                    outcome.prepared ? ("prepared " + std::to_string(outcome.prepared->frames()) + " frames").c_str()
                                     : outcome.sentence.c_str(),
                    static_cast<long long>(referenceFrames));
        if (c.sentence.empty()) {
            EXPECT_TRUE(outcome.prepared) << outcome.sentence;
            if (outcome.prepared) {
                EXPECT_NEAR(static_cast<double>(outcome.prepared->frames()), static_cast<double>(referenceFrames), kMatchFrames);
                if (c.samples)
                    EXPECT_LT(testing::maxDifference(testing::readAll(outcome.prepared->pcm()), reference, kCodecFrame), kSameSamples);
            }
        } else if (c.prefix) {
            EXPECT_EQ(outcome.sentence.rfind(c.sentence, 0), 0u) << outcome.sentence;
        } else {
            EXPECT_EQ(outcome.sentence, c.sentence);
        }
    }
}

// Movies and audio files read by FFmpeg: sample tables that promise more
// than the file holds.
TEST_F(DamagedInputsTest, MoviesAndAudioFiles) {
    const std::string tone = "sine=frequency=440:sample_rate=48000:duration=4";
    const std::string picture = "testsrc=size=64x48:rate=10:duration=4";
    ffmpeg({"-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", picture, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-movflags", "faststart", at("faststart.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "aac", "-movflags", "faststart", at("faststart.m4a").string()});
    // A movie index at the front promises the whole recording; where the
    // cut lands in picture data, the reader meets the missing audio only as
    // an end of file.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=29", "-f", "lavfi", "-i",
            "testsrc=size=320x240:rate=30:duration=29", "-c:v", "libx264", "-c:a", "aac", "-movflags", "faststart",
            at("long.mp4").string()});
    for (const int percent : {10, 35, 55, 85})
        write(at("cut-" + std::to_string(percent) + ".mp4"), cutAt(read(at("long.mp4")), percent / 100.0));
    write(at("cut.m4a"), cutAt(read(at("faststart.m4a")), 0.5));
    write(at("zero-timescale.m4a"), zeroMediaTimescale(read(at("faststart.m4a"))));
    write(at("outside.m4a"), chunkOffsetsOutside(read(at("faststart.m4a"))));
    write(at("endless.mp4"), allOnesDurations(read(at("faststart.mp4"))));
    write(at("endless.m4a"), allOnesDurations(read(at("faststart.m4a"))));
    expectOutcomes(service, work.path(),
                   {
                       {"faststart.mp4", 1, {}},
                       {"faststart.m4a", 1, {}},
                       {"long.mp4", 1, {}},
                       // Cut short: what the file holds, as the ffmpeg
                       // tool decodes it, never padded to the stated length.
                       {"cut-10.mp4", 1, {}},
                       {"cut-35.mp4", 1, {}},
                       {"cut-55.mp4", 1, {}},
                       {"cut-85.mp4", 1, {}},
                       {"cut.m4a", 1, {}},
                       {"zero-timescale.m4a", 1, kUnreadable},
                       {"outside.m4a", 1, kUnreadable},
                       // Durations of all ones state no length: the sample
                       // tables hold, as the ffmpeg tool reads them.
                       {"endless.mp4", 1, {}},
                       {"endless.m4a", 1, {}},
                   });
}

// Audio that starts late in a movie, and an edit list that starts 2 s into
// the sound's media (stating more than the media then holds): prepared as
// the ffmpeg tool decodes them, with silence before a late start and the
// same samples at the same times.
TEST_F(DamagedInputsTest, LateAndEditedAudio) {
    const std::string tone = "sine=frequency=440:sample_rate=48000:duration=6";
    ffmpeg({"-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=6", "-c:v", "libx264",
            "-pix_fmt", "yuv420p", "-c:a", "aac", at("film.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "aac", at("tone.m4a").string()});
    for (const char* offset : {"1.5", "3"})
        ffmpeg({"-i", at("film.mp4").string(), "-itsoffset", offset, "-i", at("film.mp4").string(), "-map", "0:v", "-map", "1:a",
                "-c", "copy", at("late-" + std::string(offset) + ".mp4").string()});
    write(at("edit-2s.m4a"), soundEditStartingLater(read(at("tone.m4a")), 2.0));
    write(at("edit-2s.mp4"), soundEditStartingLater(read(at("film.mp4")), 2.0));
    expectOutcomes(service, work.path(),
                   {
                       {"late-1.5.mp4", 1, {}, false, true, true},
                       {"late-3.mp4", 1, {}, false, true, true},
                       {"edit-2s.m4a", 1, {}, false, false, true},
                   });
    // In a movie the edited sound is padded to the movie's length: its
    // audio where ffmpeg plays it, then silence.
    const auto prepared = service.prepare(at("edit-2s.mp4"), std::nullopt);
    const PlanarAudio ours = testing::readAll(prepared->pcm());
    const PlanarAudio timed = testing::ffmpegReference(at("edit-2s.mp4"), 1, "a:0", true);
    EXPECT_EQ(prepared->frames(), std::llround(prepared->info().duration * 48'000));
    ASSERT_LT(timed[0].size() + 48'000, ours[0].size());
    EXPECT_NEAR(static_cast<double>(timed[0].size()), 4.0 * 48'000, kMatchFrames);
    // ffmpeg starts decoding at the edit's first packet, without the one
    // before it that a decode from the media's start overlaps: the first
    // frame differs.
    EXPECT_LT(testing::maxDifference(ours, timed, kCodecFrame), kSameSamples);
    float tail = 0;
    for (std::size_t i = timed[0].size(); i < ours[0].size(); ++i) tail = std::max(tail, std::fabs(ours[0][i]));
    EXPECT_EQ(tail, 0.0f);
}

// Headers whose length fields a streaming writer left unset (a WAV with a
// data size of 0 or 0xFFFFFFFF, Sun audio with its "unknown" size, CAF with
// a data chunk of size -1): the audio runs to the end of the file.
TEST_F(DamagedInputsTest, HeadersThatStateNoLength) {
    const std::string tone = "sine=frequency=440:sample_rate=48000:duration=2";
    ffmpeg({"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "pcm_f32le", at("float.wav").string()});
    Bytes zero = read(at("float.wav"));
    const std::size_t data = zero.find("data");
    ASSERT_NE(data, std::string::npos);
    std::memset(zero.data() + 4, 0, 4);  // RIFF size
    std::memset(zero.data() + data + 4, 0, 4);  // data size
    write(at("zero-size.wav"), zero);
    for (const auto& [name, format] : {std::pair{"pipe.wav", "wav"}, std::pair{"pipe.au", "au"}, std::pair{"pipe.caf", "caf"}}) {
        std::string streamed;
        ASSERT_TRUE(testing::runTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", tone, "-ac", "2", "-f", format, "-"},
                                     &streamed));
        write(at(name), streamed);
    }
    expectOutcomes(service, work.path(),
                   {
                       {"zero-size.wav", 2, {}, false, false, true},
                       {"pipe.wav", 2, {}, false, false, true},
                       {"pipe.au", 2, {}, false, false, true},
                       {"pipe.caf", 2, {}, false, false, true},
                   });
}

// WebM audio blocks whose track number was damaged (ffmpeg: "Invalid track
// number") are lost, but not the time they took: each leaves silence of its
// length, and the audio after it plays when it did in the intact file. In a
// movie (read by the Matroska reader) and in audio alone (the Opus reader).
TEST_F(DamagedInputsTest, WebmBlocksOfNoTrackLeaveSilence) {
    const std::string tone = "sine=frequency=440:sample_rate=48000:duration=8";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=8", "-f", "lavfi", "-i", tone, "-ac", "2", "-c:v",
            "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus", at("film.webm").string()});
    ffmpeg({"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "libopus", at("audio.webm").string()});
    // Runs of 20 ms Opus packets, one per block: 160 ms each, beyond the
    // placement rule's tolerance (a lost 20 ms would be followed on, as
    // ffmpeg's timestamp-keeping decode follows it).
    constexpr int kLost[] = {100, 300};
    constexpr int kRun = 8;
    std::vector<int> ordinals;
    for (const int lost : kLost)
        for (int i = 0; i < kRun; ++i) ordinals.push_back(lost + i);
    for (const auto& [name, track] : {std::pair{"film.webm", 2}, std::pair{"audio.webm", 1}}) {
        SCOPED_TRACE(name);
        write(at(std::string("foreign-") + name), foreignTrackNumber(read(at(name)), track, ordinals));
        const auto intact = service.prepare(at(name), std::nullopt);
        const auto damaged = service.prepare(at(std::string("foreign-") + name), std::nullopt);
        ASSERT_EQ(damaged->frames(), intact->frames());
        EXPECT_EQ(damaged->info().duration, intact->info().duration);
        const PlanarAudio whole = testing::readAll(intact->pcm());
        const PlanarAudio holed = testing::readAll(damaged->pcm());
        // Before the first loss: the same. In each lost packet's place:
        // silence. From 60 ms after it (the decoder has settled): the same.
        std::size_t from = 0;
        for (const int lost : kLost) {
            const auto start = static_cast<std::size_t>(lost) * 960 - 312;  // the encoder's pre-skip
            float before = 0, gap = 0;
            for (std::size_t c = 0; c < 2; ++c) {
                for (std::size_t i = from; i < start - 960; ++i) before = std::max(before, std::fabs(whole[c][i] - holed[c][i]));
                for (std::size_t i = start; i < start + 960 * kRun; ++i) gap = std::max(gap, std::fabs(holed[c][i]));
            }
            EXPECT_LT(before, 1e-3f) << "before block " << lost;
            EXPECT_EQ(gap, 0.0f) << "block " << lost;
            from = start + 960 * kRun + 2880;
        }
        float after = 0;
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = from; i < whole[c].size(); ++i) after = std::max(after, std::fabs(whole[c][i] - holed[c][i]));
        EXPECT_LT(after, 1e-3f);
    }
}

// Ogg Opus: a chained file (one valid file after another) is read link by
// link, each with its own pre-skip and end; family-1 stereo is read.
TEST_F(DamagedInputsTest, OggOpus) {
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-ac", "2", at("tone.wav").string()});
    testing::requireTool({"opusenc", "--quiet", at("tone.wav").string(), at("a.opus").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=3.01", "-ac", "2", "-c:a", "libopus",
            at("b.opus").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=550:sample_rate=48000:duration=1", "-c:a", "libopus", at("mono.opus").string()});
    ffmpeg({"-i", at("tone.wav").string(), "-c:a", "libopus", "-mapping_family", "1", at("family1.opus").string()});
    write(at("chained.opus"), concatenate({read(at("a.opus")), read(at("b.opus")), read(at("a.opus"))}));
    write(at("chained-cut.opus"), cutAt(concatenate({read(at("a.opus")), read(at("b.opus"))}), 0.8));
    write(at("chained-mixed.opus"), concatenate({read(at("a.opus")), read(at("mono.opus"))}));
    expectOutcomes(service, work.path(),
                   {
                       {"a.opus", 2, {}},
                       {"chained.opus", 2, {}},
                       {"chained-cut.opus", 2, {}},
                       {"family1.opus", 2, {}},
                       {"chained-mixed.opus", 2,
                        "This Opus file joins recordings with 2 and 1 channels. Brindlecove opens recordings whose parts all "
                        "have the same channels; convert it to WAV or M4A first."},
                   });
    // Each link decodes as the file it was: the chain equals the links'
    // own decodes one after another (the ffmpeg tool carries one decoder's
    // state across the joins, so its samples differ just after each).
    const auto prepared = service.prepare(at("chained.opus"), std::nullopt);
    const PlanarAudio ours = testing::readAll(prepared->pcm());
    PlanarAudio links(2);
    for (const char* name : {"a.opus", "b.opus", "a.opus"}) {
        const PlanarAudio link = testing::ffmpegReference(at(name), 2);
        for (std::size_t c = 0; c < 2; ++c) links[c].insert(links[c].end(), link[c].begin(), link[c].end());
    }
    ASSERT_EQ(ours[0].size(), links[0].size());
    EXPECT_LT(testing::maxDifference(ours, links), 1e-4f);
}

// WebM and Matroska: a block whose size field was overwritten, in audio
// only and in movies, costs that block (the blocks after it are found
// again); the intact files match.
TEST_F(DamagedInputsTest, WebmAndMatroska) {
    const std::string picture = "testsrc=size=64x48:rate=10:duration=4";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-ac", "2", at("tone.wav").string()});
    ffmpeg({"-i", at("tone.wav").string(), "-c:a", "libopus", at("audio.webm").string()});
    ffmpeg({"-f", "lavfi", "-i", picture, "-i", at("tone.wav").string(), "-c:v", "libvpx-vp9", "-deadline", "realtime",
            "-c:a", "libopus", "-cluster_time_limit", "500", at("film.webm").string()});
    ffmpeg({"-f", "lavfi", "-i", picture, "-i", at("tone.wav").string(), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
            "flac", "-cluster_time_limit", "500", at("film.mkv").string()});
    ffmpeg({"-i", at("tone.wav").string(), "-c:a", "pcm_s16le", at("audio.mka").string()});
    for (const char* name : {"audio.webm", "film.webm", "film.mkv", "audio.mka"})
        for (const double where : {0.3, 0.6})
            write(at("block-" + std::to_string(static_cast<int>(where * 10)) + "-" + name), damageBlockSize(read(at(name)), where));
    // A file cut short of its stated Duration (a crashed writer, a cut
    // download) is read to its real length, as ffmpeg reads it.
    for (const char* name : {"audio.webm", "film.webm", "film.mkv", "audio.mka"})
        write(at(std::string("cut-") + name), cutAt(read(at(name)), 0.6));
    std::vector<Case> cases;
    for (const char* name : {"audio.webm", "film.webm", "film.mkv", "audio.mka"}) {
        cases.push_back({name, 2, {}});
        cases.push_back({"cut-" + std::string(name), 2, {}});
    }
    // As live recorders write them: streamed (no Duration to compare with)
    // and with Clusters of unknown size, which end where the next begins. A
    // damaged block swallows the rest of the file unless the reader sees
    // that Clusters follow; a file cut inside its last block is read up to it.
    const std::vector<std::string> opusAudio = {"-i", at("tone.wav").string(), "-c:a", "libopus", "-f", "webm"};
    const std::vector<std::string> h264Flac = {"-f", "lavfi", "-i", picture, "-i", at("tone.wav").string(), "-c:v", "libx264",
                                               "-pix_fmt", "yuv420p", "-c:a", "flac", "-f", "matroska"};
    for (const auto& [name, encoding] : {std::pair{"audio.webm", opusAudio}, std::pair{"film.mkv", h264Flac}}) {
        std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error"};
        command.insert(command.end(), encoding.begin(), encoding.end());
        command.insert(command.end(), {"-cluster_time_limit", "500", "-"});
        std::string streamed;
        ASSERT_TRUE(testing::runTool(command, &streamed));
        const std::string live = "live-" + std::string(name);
        write(at(live), unknownClusterSizes(streamed));
        write(at("block-3-" + live), unknownClusterSizes(damageBlockSize(streamed, 0.3)));
        write(at("block-6-" + live), unknownClusterSizes(damageBlockSize(streamed, 0.6)));
        write(at("cut-" + live), cutAt(read(at(live)), 0.7));
        cases.push_back({live, 2, {}});
        // In a Cluster of unknown size the damaged size still hides where
        // the blocks after it start: refused as damaged.
        cases.push_back({"block-3-" + live, 2, kDamagedPrefix, true});
        cases.push_back({"block-6-" + live, 2, kDamagedPrefix, true});
        cases.push_back({"cut-" + live, 2, {}});
    }
    expectOutcomes(service, work.path(), cases);
    // A damaged block costs its own length at most (ffmpeg's reader loses
    // the rest of its Cluster): the file keeps the intact one's length.
    for (const std::string name : {"audio.webm", "film.webm", "film.mkv", "audio.mka"}) {
        const std::int64_t intact = service.prepare(at(name), std::nullopt)->frames();
        for (const char* damage : {"block-3-", "block-6-"}) {
            SCOPED_TRACE(damage + name);
            try {
                EXPECT_NEAR(static_cast<double>(service.prepare(at(damage + name), std::nullopt)->frames()), static_cast<double>(intact), 4800);
            } catch (const Failure& failure) {
                ADD_FAILURE() << failure.description();
            }
        }
    }
}

// A fragmented movie is described with its pass-through issue up front,
// instead of failing the copy's check after all the work. FFmpeg's
// fragmenting muxer puts the encoder's first AAC packet at zero and every
// later one the picture's delay (0.2 s here) later, and states a length
// estimated from those times: the audio is prepared end to end as the
// ffmpeg tool decodes it, not with a gap after its first packet.
TEST_F(DamagedInputsTest, FragmentedMovieSaysItCannotBeCopied) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags",
            "frag_keyframe+empty_moov", at("fragmented.mp4").string()});
    ffmpeg({"-i", at("fragmented.mp4").string(), "-c", "copy", at("whole.mp4").string()});
    const MediaDescription fragmented = service.describe(at("fragmented.mp4"));
    EXPECT_EQ(fragmented.videoExportIssue,
              "This video is stored in fragments, which cannot be copied untouched yet. Choose Audio Only.");
    EXPECT_FALSE(service.describe(at("whole.mp4")).videoExportIssue);

    const auto prepared = service.prepare(at("fragmented.mp4"), std::nullopt);
    const PlanarAudio ours = testing::readAll(prepared->pcm());
    const PlanarAudio joined = testing::ffmpegReference(at("fragmented.mp4"), 1);
    EXPECT_EQ(ours[0].size(), joined[0].size());
    EXPECT_LT(testing::maxDifference(ours, joined), 1e-5f);
    EXPECT_LT(static_cast<double>(prepared->frames()), fragmented.duration * 48'000 - 4'800);

    // A real gap later in the fragments (half a second the recorder lost)
    // stays a gap: silence of its length, the audio after it in its place.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=4", "-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=48000:duration=3", "-af", "asetpts=PTS+gte(T\\,1)*0.5/TB", "-c:v", "libx264",
            "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov", at("gap.mp4").string()});
    const auto gapped = service.prepare(at("gap.mp4"), std::nullopt);
    const PlanarAudio withGap = testing::readAll(gapped->pcm());
    const PlanarAudio closed = testing::ffmpegReference(at("gap.mp4"), 1);
    EXPECT_NEAR(static_cast<double>(withGap[0].size()), static_cast<double>(closed[0].size()) + 24'000, 1024);
    // The gap: from the end of the first second's packets (48,000 frames
    // and the first packet's 1,024 of lead-in) for half a second.
    constexpr std::size_t kGapFrom = 49'152, kGapLength = 24'000;
    float before = 0, gap = 0, after = 0;
    for (std::size_t i = 0; i < kGapFrom; ++i) before = std::max(before, std::fabs(withGap[0][i] - closed[0][i]));
    for (std::size_t i = kGapFrom; i < kGapFrom + kGapLength; ++i) gap = std::max(gap, std::fabs(withGap[0][i]));
    for (std::size_t i = kGapFrom + kGapLength + 2048; i < withGap[0].size(); ++i)
        after = std::max(after, std::fabs(withGap[0][i] - closed[0][i - kGapLength]));
    EXPECT_LT(before, 1e-5f);
    EXPECT_EQ(gap, 0.0f);
    EXPECT_LT(after, 1e-3f);
}

// The preview's energies over a million samples: summed in double, they
// match the closed form N·x² (a serial float sum drifts by percents).
TEST_F(DamagedInputsTest, PreviewEnergyOfAMillionSamples) {
    constexpr std::size_t n = 1'048'576;
    const float x = 0.1f, y = -0.3f;
    ArrayAudioSource original(PlanarAudio(2, std::vector<float>(n, x)));
    ArrayAudioSource cleaned(PlanarAudio(2, std::vector<float>(n, y)));
    const auto energy = PreviewMeter::energy(original, cleaned);
    const double xd = x, yd = y;
    EXPECT_NEAR(energy.original, 2.0 * n * xd * xd, 1e-9 * 2.0 * n * xd * xd);
    EXPECT_NEAR(energy.cleaned, 2.0 * n * yd * yd, 1e-9 * 2.0 * n * yd * yd);
    EXPECT_NEAR(energy.cross, 2.0 * n * xd * yd, 1e-9 * 2.0 * n * std::fabs(xd * yd));
}

}  // namespace
}  // namespace bc
