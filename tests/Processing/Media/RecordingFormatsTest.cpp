// Every kind of recording the program accepts opens, prepares to the length
// ffmpeg decodes (timestamps kept) and exports as WAV; a movie's copy keeps
// its picture, or is refused before any work with the reason. A format
// FFmpeg knows but the program does not take is named, not called damaged.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Fixtures.h"
#include "MediaWorkTest.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Media/MediaFailure.h"
#include "containers/Matroska/Matroska.h"
#include "platform/media/MediaFormats.h"
#include "platform/media/MediaProbe.h"
#include "support/RecordingFormats.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using testing::failureSentence;
using testing::Picture;
using testing::RecordingFormat;

// ffprobe's length of the file.
double statedSeconds(const fsys::path& file) {
    std::string text;
    EXPECT_TRUE(testing::runTool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}, &text));
    return std::atof(text.c_str());
}

class RecordingFormatsTest : public testing::MediaWorkTest {
protected:
    // The window sets the widened pass-through; the sentences are its.
    void SetUp() override { MediaService::extendedPassthrough = true; }
    void TearDown() override {
        MediaService::extendedPassthrough = false;
        EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty());
    }

    // The real export with the cleaned audio made by a plain conversion
    // instead of an engine; counts the renders.
    MediaExport::Steps steps() {
        MediaExport::Steps s;
        s.render = [this](const RenderRequest& request, const CancellationCheck&) {
            ++renders;
            AudioMedia::convert(request.source, request.destination, request.destination.extension() == ".m4a", 48000);
        };
        s.replaceMatroskaAudio = Matroska::replaceAudio;
        return s;
    }

    std::string exportOutcome(const PreparedMedia& prepared, const fsys::path& destination, bool video) {
        ExportSettings settings;
        settings.destination = destination;
        settings.video = video;
        try {
            MediaExport(service, exportSteps).run(prepared, settings);
        } catch (const Failure& failure) {
            return failure.description();
        }
        return "(exported)";
    }

    int renders = 0;
    MediaExport::Steps exportSteps;
};

TEST_F(RecordingFormatsTest, EveryAcceptedDemuxerHasARecordingAndEveryRecordingsDemuxerIsAccepted) {
    for (const std::string_view demuxer : media::acceptedDemuxers()) {
        const auto& formats = testing::recordingFormats();
        EXPECT_TRUE(std::any_of(formats.begin(), formats.end(), [&](const RecordingFormat& f) { return f.demuxer == demuxer; }))
            << demuxer << " is accepted but no recording here is read by it";
    }
    for (const RecordingFormat& format : testing::recordingFormats())
        if (!format.demuxer.empty()) {
            EXPECT_TRUE(media::isAcceptedDemuxer(format.demuxer)) << format.file;
        }
}

TEST_F(RecordingFormatsTest, EachOpensPreparesToFfmpegsLengthAndExports) {
    for (const RecordingFormat& format : testing::recordingFormats()) {
        SCOPED_TRACE(std::string(format.file));
        const fsys::path file = testing::makeRecording(format, work.path());
        ASSERT_FALSE(file.empty()) << "could not make " << format.file;
        if (!format.demuxer.empty()) {
            EXPECT_EQ(media::probeMedia(file).formatName, format.demuxer);
        }

        const MediaDescription description = service.describe(file);
        ASSERT_FALSE(description.audioTracks.empty());
        EXPECT_EQ(description.hasVideo, format.picture != Picture::none);
        if (format.picture == Picture::audioOnly) {
            EXPECT_EQ(description.videoExportIssue.value_or("(none)"), format.audioOnlySentence);
        } else {
            EXPECT_FALSE(description.videoExportIssue) << description.videoExportIssue.value_or("");
        }

        const auto prepared = service.prepare(file, std::nullopt);
        const int channels = description.audioTracks.front().channels;
        // Everything FFmpeg reads is placed on its timeline: against ffmpeg's
        // decode with the timestamps kept (an ASF file's first packet decodes
        // to nothing, so its sound starts one packet late there as here). The
        // program's own readers: against ffmpeg's plain decode.
        const bool placed = !format.demuxer.empty();
        const PlanarAudio reference = testing::ffmpegReference(file, channels, "a:0", placed);
        const auto decodedByFfmpeg = static_cast<std::int64_t>(reference.front().size());
        const float difference = testing::maxDifference(testing::readAll(prepared->pcm()), reference, 256);
        std::printf("[ %-14s ] %-24s frames %7lld, ffmpeg %7lld, max difference %.3g\n", std::string(format.file).c_str(),
                    std::string(format.demuxer.empty() ? "(own reader)" : format.demuxer).c_str(),
                    static_cast<long long>(prepared->frames()), static_cast<long long>(decodedByFfmpeg), difference);
        EXPECT_LT(difference, 2e-3f);
        if (format.demuxer == media::kIsoMediaDemuxer) {
            // As long as the movie says; ffmpeg also decodes the encoder's
            // padding of the last packets (or stops short of the end).
            // Other containers end where their audio does, as ffmpeg's.
            EXPECT_EQ(prepared->frames(), std::llround(statedSeconds(file) * 48000));
            EXPECT_LT(std::llabs(decodedByFfmpeg - prepared->frames()), 4096);
        } else {
            // Within a millisecond of ffmpeg's decode.
            EXPECT_LE(std::llabs(prepared->frames() - decodedByFfmpeg), 48);
        }

        exportSteps = steps();
        const fsys::path wav = work.path() / (std::string(format.file) + ".cleaned.wav");
        ASSERT_EQ(exportOutcome(*prepared, wav, false), "(exported)");
        EXPECT_EQ(AudioMedia::info(wav).frames, prepared->frames());

        if (format.picture == Picture::none) continue;
        renders = 0;
        const fsys::path movie = work.path() / (std::string(format.file) + ".cleaned." + description.videoExtension());
        const std::string outcome = exportOutcome(*prepared, movie, true);
        if (format.picture == Picture::audioOnly) {
            EXPECT_EQ(outcome, format.audioOnlySentence);
            EXPECT_EQ(renders, 0) << "work was done before the copy was refused";
            EXPECT_FALSE(fsys::exists(movie));
        } else {
            EXPECT_EQ(outcome, "(exported)");
            std::string streams;
            EXPECT_TRUE(testing::runTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                          movie.string()},
                                         &streams));
            EXPECT_NE(streams.find("video"), std::string::npos) << streams;
        }
    }
}

// What FFmpeg recognises for certain is named; what it cannot place keeps
// the damaged sentence.
TEST_F(RecordingFormatsTest, AKnownFormatThatIsNotAcceptedIsNamed) {
    const std::vector<std::string> tone{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"};
    const std::vector<std::string> picture{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1"};
    auto make = [&](const std::string& name, std::vector<std::string> arguments) {
        arguments.push_back(at(name).string());
        ffmpeg(arguments);
    };
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    make("broadcast.mxf", with(with(tone, picture), {"-c:v", "mpeg2video", "-c:a", "pcm_s16le"}));
    make("archive.nut", with(tone, {"-c:a", "pcm_s16le"}));
    make("matroska.mp4", with(tone, {"-c:a", "flac", "-f", "matroska"}));
    make("still.mov", with(picture, {"-frames:v", "1", "-c:v", "png", "-f", "image2"}));
    struct Case {
        const char* file;
        const char* sentence;
    };
    for (const Case& c : {
             Case{"broadcast.mxf", "Brindlecove can’t open MXF files yet. Convert the recording to WAV, FLAC or MP4 first."},
             Case{"archive.nut", "Brindlecove can’t open NUT files yet. Convert the recording to WAV, FLAC or MP4 first."},
             Case{"matroska.mp4",
                  "This is a Matroska or WebM file with another extension. Rename it to end in .mkv, then open it again."},
             Case{"still.mov", "Brindlecove can’t open PNG files yet. Convert the recording to WAV, FLAC or MP4 first."},
         }) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(failureSentence([&] { service.describe(at(c.file)); }), c.sentence);
    }
}

}  // namespace
}  // namespace bc
