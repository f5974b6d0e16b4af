// The media service over fake Opus and Matroska readers: which path each
// file takes, how container failures become sentences, and how extracted
// Matroska audio is decoded, shifted and cleaned up.

#include <gtest/gtest.h>


#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>

#include "Fixtures.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaService.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using testing::failureSentence;
using testing::readAll;

// Stands in for the errors of both readers. The flag travels through classify to the service,
// where it decides whether FFmpeg gets to try the file.
class FakeContainerFailure : public Failure {
public:
    FakeContainerFailure(std::string sentence, bool notOpus) : Failure(std::move(sentence)), notOpus(notOpus) {}
    bool notOpus;
};

// Compares the extension exactly as written, with its dot and in lower case: "a.MKV" doesn't match
// ".mkv".
bool hasExtension(const fsys::path& path, std::initializer_list<const char*> extensions) {
    for (const char* extension : extensions)
        if (path.extension() == extension) return true;
    return false;
}

// A test sets the fields to what the readers should answer, then calls service(). The callbacks
// refer to the fixture instead of copying its answers, so a later change to a field also reaches a
// service that already exists.
class ContainerSeamTest : public ::testing::Test {
protected:
    fs::TemporaryFolder work = fs::TemporaryFolder::create("media-test-");
    // What the fakes answer.
    ContainerInfo matroska;
    // Must be set before a test gets as far as extraction, since calling an empty std::function
    // throws.
    std::function<ExtractedTrackAudio(const fsys::path& folder)> extract;
    std::function<OpusStreamInfo()> opusInfo;
    // Left empty, no amount of free space is known; the tests that don't set it show that
    // preparing then goes ahead.
    std::optional<std::uint64_t> available;
    int extractedCalls = 0;

    fsys::path at(const std::string& name) const { return work.path() / name; }

    MediaService service() {
        MediaService::Dependencies dependencies;
        auto& c = dependencies.containers;
        // The two readers' lists overlap on .webm, .weba and .mka, so for these the extension
        // alone doesn't settle the path and the service has to look at the tracks.
        c.matroskaHandles = [](const fsys::path& p) { return hasExtension(p, {".mkv", ".mk3d", ".mka", ".webm", ".weba"}); };
        c.matroskaInfo = [this](const fsys::path&) { return matroska; };
        c.matroskaCodecName = [](const std::string& codec) -> std::string {
            if (codec == "A_OPUS") return "Opus";
            if (codec == "V_VP9") return "VP9";
            // Drops the two-character prefix: "A_AAC" becomes "AAC".
            return codec.substr(2);
        };
        c.matroskaExtractAudio = [this](const fsys::path&, std::int64_t, const fsys::path& folder, const CancellationCheck& check) {
            // Counted before the cancellation check, so a call that is cancelled at once still
            // counts. Tests use a count of 0 to show that a refusal came before any extraction.
            ++extractedCalls;
            check();
            return extract(folder);
        };
        c.opusHandles = [](const fsys::path& p) { return hasExtension(p, {".opus", ".ogg", ".oga", ".webm", ".weba", ".mka"}); };
        c.opusInfo = [this](const fsys::path&) { return opusInfo(); };
        c.opusDecode = [this](const fsys::path&, const fsys::path& output, const CancellationCheck&) {
            // Writes as many frames as the stream info announces, so the length of a prepared file
            // can be predicted from opusInfo.
            const OpusStreamInfo info = opusInfo();
            testing::writeFloatFile(output, PlanarAudio(static_cast<std::size_t>(info.channels), std::vector<float>(static_cast<std::size_t>(info.frames), 0.125f)),
                                    48000);
            return info;
        };
        // An exception_ptr shows its type only when rethrown. Anything but a container failure
        // gives nullopt, which tells the service to leave that error as it is; system errors and
        // cancellation depend on this.
        c.classify = [](std::exception_ptr error) -> std::optional<ContainerFailureInfo> {
            try {
                std::rethrow_exception(error);
            } catch (const FakeContainerFailure& failure) {
                return ContainerFailureInfo{failure.description(), failure.notOpus};
            } catch (...) {
                return std::nullopt;
            }
        };
        dependencies.availableBytes = [this](const fsys::path&) { return available; };
        return MediaService(dependencies);
    }

    // A WAV at 44.1 kHz the fake "extracts" into the preparation's folder.
    std::function<ExtractedTrackAudio(const fsys::path&)> extractWav(std::int64_t leadNanoseconds) {
        // FFmpeg runs here, when the test sets up its answer. The returned function only copies
        // the result, so track.wav has to stay in place until prepare has run.
        testing::requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=1",
                              "-c:a", "pcm_s16le", at("track.wav").string()});
        return [this, leadNanoseconds](const fsys::path& folder) {
            const auto file = folder / "matroska-audio.wav";
            fsys::copy_file(at("track.wav"), file);
            // The false says that the audio still needs decoding; the tests that return ready 48
            // kHz samples pass true.
            return ExtractedTrackAudio{file, false, leadNanoseconds, {}, std::nullopt};
        };
    }

    // Runs after the test body, when its prepared recordings have been destroyed. An empty list
    // therefore shows that they removed their folders, and that failed and cancelled preparations
    // left nothing behind.
    void TearDown() override { EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty()); }
};

TEST_F(ContainerSeamTest, WebmWithOnlyOpusTakesTheOpusPath) {
    { std::ofstream(at("voice.webm")) << "webm"; }
    // One Opus track and no video: this is what sends a .webm to the Opus reader. The duration of
    // 2.0 s agrees with the 96,000 frames at 48 kHz below.
    matroska = {"webm", 2.0, {{1, 2, "A_OPUS", 2, 48000, "", "eng"}}};
    opusInfo = [] { return OpusStreamInfo{true, 2, 96000, false}; };
    const MediaDescription description = service().describe(at("voice.webm"));
    ASSERT_EQ(description.audioTracks.size(), 1u);
    // On this path the single track is called just "Opus", without the number that Matroska tracks
    // get.
    EXPECT_EQ(description.audioTracks[0], (MediaTrack{1, "Opus", 2, 48000}));
    EXPECT_TRUE(description.opus);
    EXPECT_FALSE(description.matroskaDocType);
    EXPECT_EQ(description.duration, 2.0);
    EXPECT_EQ(description.videoSummary, "Audio recording");
    const auto prepared = service().prepare(at("voice.webm"), std::nullopt);
    EXPECT_EQ(prepared->frames(), 96000);
    EXPECT_EQ(prepared->trackID(), 1);

    // The last flag alone brings the WebM summary, even though this file ends in .opus.
    opusInfo = [] { return OpusStreamInfo{true, 1, 4800, true}; };
    { std::ofstream(at("voice.opus")) << "opus"; }
    EXPECT_EQ(service().describe(at("voice.opus")).videoSummary, "WebM video · audio only");
    // A stream without frames is reported as empty already by describe, before anyone tries to
    // prepare it.
    opusInfo = [] { return OpusStreamInfo{false, 1, 0, false}; };
    EXPECT_EQ(failureSentence([&] { service().describe(at("voice.opus")); }), AudioFailure::sentence(AudioFailure::Kind::empty));
    opusInfo = []() -> OpusStreamInfo { throw FakeContainerFailure("This Opus file is damaged.", false); };
    EXPECT_EQ(failureSentence([&] { service().describe(at("voice.opus")); }), "This Opus file is damaged.");
}

TEST_F(ContainerSeamTest, MatroskaDescriptions) {
    { std::ofstream(at("film.webm")) << "webm"; }
    { std::ofstream(at("film.mkv")) << "mkv"; }
    // The video track beside the Opus one moves the same extension to the Matroska path. Compare
    // the test above, where matroskaDocType stays empty.
    matroska = {"webm", 3.5, {{1, 1, "V_VP9", 0, 0, "", "und", 640, 360}, {2, 2, "A_OPUS", 2, 48000, "", "und"}}};
    MediaDescription description = service().describe(at("film.webm"));
    EXPECT_EQ(description.matroskaDocType, "webm");
    EXPECT_EQ(description.videoSummary, "640 × 360 · VP9 · WebM");
    // The number in the name counts audio tracks, while the id is the container's own track
    // number, here 2. The language "und" is left out of the name.
    EXPECT_EQ(description.audioTracks.at(0), (MediaTrack{2, "Audio 1 · Opus", 2, 48000}));
    EXPECT_EQ(description.videoExtension(), "webm");
    EXPECT_FALSE(description.hasPlayableVideo());
    EXPECT_FALSE(description.opus);

    matroska = {"matroska", 1.0, {{3, 2, "A_AAC", 2, 44100, "", "eng"}, {5, 2, "A_AC3", 1, 48000, "", "und"}}};
    description = service().describe(at("film.mkv"));
    EXPECT_EQ(description.matroskaDocType, "matroska");
    EXPECT_EQ(description.videoSummary, "Audio recording");
    EXPECT_EQ(description.audioTracks.at(0).name, "Audio 1 · AAC · eng");
    EXPECT_EQ(description.audioTracks.at(1).name, "Audio 2 · AC3");
    EXPECT_EQ(description.audioTracks.at(1).id, 5);

    // A video track alone is not enough; the file is refused when described.
    matroska = {"matroska", 1.0, {{1, 1, "V_MPEG4/ISO/AVC", 0, 0, "", "eng", 16, 16}}};
    EXPECT_EQ(failureSentence([&] { service().describe(at("film.mkv")); }), "This file has no playable audio track. Choose another recording.");
}

// FFmpeg opens Ogg Vorbis: the Opus reader's "not Opus" leads to FFmpeg, and
// only when FFmpeg refuses the file too does the reader's sentence show.
TEST_F(ContainerSeamTest, NotOpusFallsBackToFfmpeg) {
    testing::requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=500:sample_rate=44100:duration=1",
                          "-c:a", "libvorbis", at("vorbis.ogg").string()});
    { std::ofstream(at("broken.ogg")) << "OggS but nothing after that is an Ogg page"; }
    // The true lets FFmpeg try the file. In the Opus test above, a failure with false shows its
    // sentence directly.
    opusInfo = []() -> OpusStreamInfo { throw FakeContainerFailure("This Ogg file holds Vorbis audio, not Opus.", true); };
    const MediaDescription description = service().describe(at("vorbis.ogg"));
    EXPECT_FALSE(description.opus);
    EXPECT_EQ(description.audioTracks.at(0).name, "Audio 1");
    // FFmpeg's Vorbis decoding gives nothing for the first packet's 128
    // frames and starts at their end, as its timestamps say: prepared on
    // those, as the command line's timestamp-keeping decode has it.
    EXPECT_EQ(service().prepare(at("vorbis.ogg"), std::nullopt)->frames(),
              static_cast<std::int64_t>(testing::ffmpegReference(at("vorbis.ogg"), 1, "a:0", true)[0].size()));
    EXPECT_EQ(failureSentence([&] { service().describe(at("broken.ogg")); }), "This Ogg file holds Vorbis audio, not Opus.");
}

// A track whose first block plays at 20 ms gets 960 frames of silence; a
// negative lead drops frames; the intermediate files are removed.
TEST_F(ContainerSeamTest, ExtractedAudioIsDecodedAndShifted) {
    { std::ofstream(at("talk.mka")) << "mka"; }
    matroska = {"matroska", 1.02, {{1, 2, "A_PCM/INT/LIT", 1, 44100, "", "und"}}};
    // 20 ms × 48 frames per ms = 960 frames. The lead is counted at the output rate of 48 kHz, not
    // at the track's 44.1 kHz.
    extract = extractWav(20'000'000);
    const PlanarAudio reference = testing::ffmpegReference(at("track.wav"), 1);
    const auto shifted = service().prepare(at("talk.mka"), std::nullopt);
    const PlanarAudio samples = readAll(shifted->pcm());
    EXPECT_EQ(shifted->frames(), 960 + 48000);
    for (int i = 0; i < 960; ++i) ASSERT_EQ(samples[0][static_cast<std::size_t>(i)], 0.0f);
    EXPECT_LT(testing::maxDifference(PlanarAudio{std::vector<float>(samples[0].begin() + 960, samples[0].end())}, reference, 64), 1e-3f);
    // Only "original.caf" remains in the folder.
    EXPECT_EQ(std::distance(fsys::directory_iterator(shifted->folder()), fsys::directory_iterator()), 1);

    fsys::remove(at("track.wav"));
    // 10 ms early is 480 frames, cut from the front, so one second comes out as 47,520 frames.
    extract = extractWav(-10'000'000);
    const auto early = service().prepare(at("talk.mka"), std::nullopt);
    EXPECT_EQ(early->frames(), 48000 - 480);

    // Audio the reader decoded itself is only shifted.
    extract = [](const fsys::path& folder) {
        const auto file = folder / "matroska-opus-X.caf";
        testing::writeFloatFile(file, PlanarAudio{std::vector<float>(4800, 0.5f)}, 48000);
        // A lead of 1 ms is 48 frames. The file already holds 48 kHz floats, so its 4,800 frames
        // must arrive without a second conversion.
        return ExtractedTrackAudio{file, true, 1'000'000, {}, std::nullopt};
    };
    const auto decoded = service().prepare(at("talk.mka"), std::nullopt);
    EXPECT_EQ(decoded->frames(), 48 + 4800);
    EXPECT_EQ(std::distance(fsys::directory_iterator(decoded->folder()), fsys::directory_iterator()), 1);
}

// Only a decoder's refusal becomes "couldn't decode"; reader failures keep
// their sentence; cancellation and file-system errors pass unchanged.
TEST_F(ContainerSeamTest, MatroskaFailuresKeepTheirMeaning) {
    { std::ofstream(at("talk.mkv")) << "mkv"; }
    matroska = {"matroska", 1.0, {{1, 2, "A_MS/ACM", 2, 44100, "", "und"}}};

    extract = [](const fsys::path&) -> ExtractedTrackAudio { throw FakeContainerFailure("This video file is damaged (unreadable).", false); };
    EXPECT_EQ(failureSentence([&] { service().prepare(at("talk.mkv"), std::nullopt); }), "This video file is damaged (unreadable).");

    // Extraction succeeds here and only the decoder fails, on text that isn't audio, so the
    // general sentence replaces FFmpeg's own error.
    extract = [](const fsys::path& folder) {
        const auto file = folder / "matroska-audio.raw";
        std::ofstream(file) << "nothing any decoder would take for audio";
        return ExtractedTrackAudio{file, false, 0, {}, std::nullopt};
    };
    EXPECT_EQ(failureSentence([&] { service().prepare(at("talk.mkv"), std::nullopt); }), "The system couldn’t decode this file’s audio. Convert its audio to AAC, Opus or FLAC first.");

    // classify doesn't know this error, so it must arrive as a SystemFailure with its code, and a
    // full disk isn't mistaken for a damaged file.
    extract = [](const fsys::path&) -> ExtractedTrackAudio { throwSystemFailure("write", "x", ENOSPC); };
    try {
        service().prepare(at("talk.mkv"), std::nullopt);
        ADD_FAILURE();
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), ENOSPC);
    }

    // One second of 16-bit mono is about 88,200 bytes and stays under the 100,000-byte limit at
    // the end of this test. Decoded to 48,000 floats it takes at least 192,000, so the error there
    // comes from the decoding and not from the copy.
    extract = extractWav(0);
    int checks = 0;
    EXPECT_THROW(service().prepare(at("talk.mkv"), std::nullopt,
                                   [&] {
                                       // The fake extraction calls the same check, so the
                                       // cancellation can arise inside or outside the reader.
                                       // Either way its type must survive.
                                       if (++checks == 3) throw CancellationError();
                                   }),
                 CancellationError);

    // A write refused by the file system while decoding the extracted audio.
    EXPECT_EQ(testing::systemErrorUnderFileSizeLimit(100000, [&] { service().prepare(at("talk.mkv"), std::nullopt); }), EFBIG);
}

// The Matroska path holds the extracted audio beside "original.caf".
TEST_F(ContainerSeamTest, MatroskaReservesSpaceForTheIntermediate) {
    { std::ofstream(at("talk.mkv")) << "mkv"; }
    matroska = {"matroska", 10.0, {{1, 2, "A_PCM/INT/LIT", 2, 44100, "", "und"}}};
    extract = extractWav(0);
    // Ten seconds of stereo floats: 3,840,000 bytes. The need is twice that plus 32,000,000, so
    // the first amount falls short by one copy and the second is exactly enough.
    const std::uint64_t once = 10 * 48000 * 2 * 4;
    available = once + 32'000'000;
    EXPECT_EQ(failureSentence([&] { service().prepare(at("talk.mkv"), std::nullopt); }),
              "There isn’t enough free space on this computer. Free up space or choose another destination.");
    // The declared duration is enough to refuse, so nothing has been extracted yet.
    EXPECT_EQ(extractedCalls, 0);
    available = 2 * once + 32'000'000;
    EXPECT_NO_THROW(service().prepare(at("talk.mkv"), std::nullopt));

    // A damaged header declaring an absurd length is sized as such, not wrapped.
    matroska.duration = 1e300;
    // 2^50 bytes is about a petabyte. Had the size wrapped around or become 0 when turned into an
    // integer, this much space would have let the file through.
    available = std::uint64_t{1} << 50;
    EXPECT_EQ(failureSentence([&] { service().prepare(at("talk.mkv"), std::nullopt); }),
              "There isn’t enough free space on this computer. Free up space or choose another destination.");
    // Still the one call from the successful preparation above: the absurd length was refused
    // before extraction.
    EXPECT_EQ(extractedCalls, 1);
}

// The silence in front of a late first block is written too, so it counts
// towards the free space once the extracted audio's length is known.
TEST_F(ContainerSeamTest, LateStartSilenceNeedsFreeSpace) {
    { std::ofstream(at("late.mkv")) << "mka"; }
    matroska = {"matroska", 0.1, {{1, 2, "A_OPUS", 1, 48000, "", "und"}}};
    std::int64_t lead = 10'000'000'000;  // 10 s: 480,000 frames of silence
    // Captures lead by reference, so the assignments further down change what the next extraction
    // reports.
    extract = [&](const fsys::path& folder) {
        const auto file = folder / "matroska-opus-X.caf";
        testing::writeFloatFile(file, PlanarAudio{std::vector<float>(4800, 0.5f)}, 48000);
        return ExtractedTrackAudio{file, true, lead, {}, std::nullopt};
    };
    const std::string noSpace = "There isn’t enough free space on this computer. Free up space or choose another destination.";
    // Mono floats: 4 × 484,800 = 1,939,200 bytes, plus the reserve of 32,000,000. One byte less
    // must be refused, so the limit is tested on both sides.
    const std::uint64_t need = 4 * (4800 + 480000) + 32'000'000;
    available = need - 1;  // ample for the declared 0.1 s
    try {
        service().prepare(at("late.mkv"), std::nullopt);
        ADD_FAILURE() << "prepared without the space for its silence";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::diskSpace);
        EXPECT_EQ(failure.place(), MediaFailure::Place::computer);
        EXPECT_EQ(failure.description(), noSpace);
    }
    // Here extraction did run once, because the lead is known only from its result. The check on
    // the declared 0.1 s had passed before.
    EXPECT_EQ(extractedCalls, 1);
    available = need;
    EXPECT_EQ(service().prepare(at("late.mkv"), std::nullopt)->frames(), 480000 + 4800);

    // A hostile lead of about 290 years is refused, not written out.
    lead = std::numeric_limits<std::int64_t>::max();
    // About 1.1 TB, while the lead alone would take some 1.8 million GB at 192,000 bytes a second.
    available = std::uint64_t{1} << 40;
    EXPECT_EQ(failureSentence([&] { service().prepare(at("late.mkv"), std::nullopt); }), noSpace);
    // An early start needs no more than the audio itself.
    lead = -50'000'000;
    // Just what the declared 0.1 s needs for two copies. A negative lead must not raise that, and
    // its 50 ms removes 2,400 of the 4,800 frames.
    available = 4 * 4800 * 2 + 32'000'000;
    EXPECT_EQ(service().prepare(at("late.mkv"), std::nullopt)->frames(), 4800 - 2400);
}

// Track ids are 32 bits: a wider track number is never truncated into an id
// that could pick another track, the track is left out instead.
TEST_F(ContainerSeamTest, WideTrackNumbersAreLeftOut) {
    { std::ofstream(at("wide.mkv")) << "mkv"; }
    const std::int64_t wide = (std::int64_t{1} << 32) + 1;  // truncates to 1
    // The third number is negative and also outside 32 bits, so the range is tested at both ends.
    matroska = {"matroska", 1.0, {{wide, 2, "A_AAC", 2, 44100, "", "und"}, {7, 2, "A_AC3", 1, 48000, "", "und"},
                                  {-(std::int64_t{1} << 40), 2, "A_AAC", 2, 44100, "", "und"}}};
    const MediaDescription description = service().describe(at("wide.mkv"));
    ASSERT_EQ(description.audioTracks.size(), 1u);
    // Tracks left out don't use up a number: track 7 comes second in the file but is called "Audio
    // 1".
    EXPECT_EQ(description.audioTracks[0], (MediaTrack{7, "Audio 1 · AC3", 1, 48000}));
    // Asks for id 1, which is what the wide number would become if cut to 32 bits. It must find
    // nothing, and must not fall back to track 7.
    EXPECT_EQ(failureSentence([&] { service().prepare(at("wide.mkv"), 1); }), "This file has no playable audio track. Choose another recording.");
    EXPECT_EQ(extractedCalls, 0);

    // With its only audio track left out, the file counts as having no audio, both when described
    // and when prepared without a chosen track.
    matroska = {"matroska", 1.0, {{wide, 2, "A_AAC", 2, 44100, "", "und"}}};
    EXPECT_EQ(failureSentence([&] { service().describe(at("wide.mkv")); }), "This file has no playable audio track. Choose another recording.");
    EXPECT_EQ(failureSentence([&] { service().prepare(at("wide.mkv"), std::nullopt); }), "This file has no playable audio track. Choose another recording.");
    EXPECT_EQ(extractedCalls, 0);
}

}  // namespace
}  // namespace bc
