// Every sentence the media service and the audio sources show the user, as
// the user reads it (this platform's words: "this computer", "the file
// manager", "the system"), written out here rather than taken from the
// code's string table: a changed constant must fail a test. Each is made
// through the real operation where that is cheap, else by its failure's
// factory; every failure kind appears.

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "Fixtures.h"
#include "MediaWorkTest.h"
#include "Processing/Audio/ArrayAudioSource.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/PCMFileSource.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/PreviewMeter.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using testing::failureSentence;

// Compares the texts users read with literals, mostly through tables of rows that pair a callable
// with its expected sentence. The callables run only when expectRows walks the table, so the files
// and services they refer to must be ready by then and still alive. One test asks failure objects
// directly for their descriptions; two others provoke failures with odd files, substituted service
// dependencies or bad arguments, and catch the text through failureSentence. Reasons against
// copying a picture are not thrown but read from the description, under a static switch that the
// fixture resets after each test.
struct Row {
    const char* what;
    // Has to turn a failure into text itself, since expectRows catches nothing.
    std::function<std::string()> sentence;
    // A view that owns no text, so it must point at something that outlives the row; the tables
    // here use string literals.
    std::string_view expected;
};

// EXPECT_EQ does not stop the loop, so one run reports every wrong sentence, each labelled with
// its row's name.
void expectRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) EXPECT_EQ(row.sentence(), row.expected) << row.what;
}

class UserSentencesTest : public testing::MediaWorkTest {
protected:
    // The switch is static and would carry over into later tests in the same process. Resetting it
    // here also covers a test that ends early on a failed assertion.
    void TearDown() override { MediaService::extendedPassthrough = false; }
};

// Nothing is provoked here: each row builds the failure and reads its description. This covers
// cases that are costly to bring about, such as a full drive or a file over 4 GB. Where a factory
// takes an argument, the row also shows how it enters the sentence: 255 becomes "at most 255
// bytes", and EIO becomes "Input/output error".
TEST_F(UserSentencesTest, FailureKinds) {
    using P = MediaFailure::Place;
    using K = AudioFailure::Kind;
    // Gives back a callable for a row. The inner lambda copies kind because the outer parameter is
    // gone by the time the row runs.
    const auto audio = [](K kind) { return [kind] { return AudioFailure(kind).description(); }; };
    expectRows({
        {"unsupported", [] { return MediaFailure::unsupported("Any text.").description(); }, "Any text."},
        {"diskSpace computer", [] { return MediaFailure::diskSpace(P::computer).description(); },
         "There isn’t enough free space on this computer. Free up space or choose another destination."},
        {"diskSpace destination", [] { return MediaFailure::diskSpace(P::destination).description(); },
         "There isn’t enough free space at the destination. Free up space or choose another destination."},
        {"diskSpace either", [] { return MediaFailure::diskSpace(P::computerOrDestination).description(); },
         "There isn’t enough free space on this computer or at the destination. Free up space or choose another destination."},
        {"noAudio", [] { return MediaFailure::noAudio().description(); },
         "This file has no playable audio track. Choose another recording."},
        {"unavailable", [] { return MediaFailure::unavailable().description(); },
         "Download this file in the file manager before opening it here."},
        {"invalidVideo", [] { return MediaFailure::invalidVideo().description(); },
         "The exported video didn’t pass its timing or track checks. No finished file was saved. Try Audio Only."},
        {"access", [] { return MediaFailure::access().description(); },
         "This location is not writable or is no longer available. Check that its disk is mounted, or choose another folder."},
        {"sourceAccess", [] { return MediaFailure::sourceAccess().description(); },
         "This recording is unavailable or cannot be read. Check that its disk is mounted and that you have permission "
         "to read it, then open it again."},
        {"unsupportedChannels", audio(K::unsupportedChannels),
         "Choose a mono or stereo recording. Surround audio is not supported yet."},
        {"empty", audio(K::empty), "The recording contains no audio samples."},
        {"invalidOutput", audio(K::invalidOutput), "Audio processing produced an invalid result. Your original is unchanged."},
        {"destinationExists", audio(K::destinationExists), "Choose a new output filename. Existing files are never overwritten."},
        {"invalidSettings", audio(K::invalidSettings), "Choose WAV or M4A output and a cleanup amount between 0 and 100%."},
        {"missingModel", audio(K::missingModel), "The bundled audio model is missing. Reinstall the app."},
        {"invalidModel", audio(K::invalidModel), "The audio model failed its integrity check. Reinstall the original model."},
        {"nonfiniteInput", audio(K::nonfiniteInput),
         "The recording contains invalid audio samples. Try exporting it again from the original source."},
        {"nameTooLong", [] { return MediaFailure::nameTooLong(255).description(); },
         "This file name is too long for the destination drive (at most 255 bytes; letters with accents take two or "
         "more). Choose a shorter name."},
        {"nameCharacters", [] { return MediaFailure::nameCharacters().description(); },
         "The destination drive can’t store the characters \" * : < > ? \\ | in file names. Choose another name."},
        {"pathTooLong", [] { return MediaFailure::pathTooLong().description(); },
         "The destination folder lies too deep for a new file. Choose a shorter name or a folder nearer the top of the "
         "drive."},
        {"fileTooLarge", [] { return MediaFailure::fileTooLarge().description(); },
         "The exported file would be larger than 4 GB, more than the destination drive can store. Choose another drive "
         "or a compressed format."},
        {"workFiles", [] { return MediaFailure::workFiles().description(); },
         "Brindlecove’s work files on this computer were removed during the export, perhaps by a cleanup program. "
         "Export again."},
        {"writeFailed computer", [] { return MediaFailure::writeFailed(P::computer, EIO).description(); },
         "The export couldn’t be finished on this computer (Input/output error). Try again."},
        {"writeFailed destination", [] { return MediaFailure::writeFailed(P::destination, EIO).description(); },
         "The finished file couldn’t be saved at the destination (Input/output error). Reconnect the drive or choose "
         "another folder."},
    });
}

// Describing and preparing: the refusals a user meets opening a file.
TEST_F(UserSentencesTest, OpeningAndPreparing) {
    // A sound recording on its own. Rows below make it fail by asking for track 7 or by limiting
    // the free space, and it is altered only after the table has run.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.5", at("tone.wav").string()});
    { std::ofstream(at("letter.wav")) << "This is a letter, not a recording."; }
    // Three channels of 4800 samples, 0.1 s at 48000 Hz: well-formed audio, so the channel count
    // is what gets it refused.
    testing::writeFloatFile(at("three.caf"), PlanarAudio(3, std::vector<float>(4800, 0.1f)), 48000);
    // The name ends in .wav so that the extension gives no hint; the refusal has to come from
    // looking at what the path is.
    fsys::create_directory(at("folder.wav"));
    // Nobody ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test. The refusal therefore has to come from the file's type, before such an open. ASSERT
    // stops the test if the pipe cannot be made, since its row would then mean nothing.
    ASSERT_EQ(::mkfifo(at("pipe.wav").c_str(), 0600), 0);
    // Target and link are the same path, so resolving it never arrives at a file.
    fsys::create_symlink(at("loop.wav"), at("loop.wav"));
    // A duration of zero ends the output before any sound, which leaves an Opus file to open but
    // no samples to prepare.
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000", "-t", "0", "-c:a", "libopus", at("empty.opus").string()});

    MediaService::Dependencies full;
    // Reports 1000 free bytes for any path. The half-second tone is 24000 frames, which would not
    // fit even at one byte a frame.
    full.availableBytes = [](const fsys::path&) -> std::optional<std::uint64_t> { return 1000; };
    const MediaService noRoom(full);

    // A Matroska track the reader hands over undecoded and FFmpeg cannot read.
    MediaService::Dependencies odd;
    // Claims every path, so odd.mkv goes to this substitute reader although it contains only the
    // letters "mkv".
    odd.containers.matroskaHandles = [](const fsys::path&) { return true; };
    odd.containers.matroskaInfo = [](const fsys::path&) {
        // Lists one audio track, so that preparing gets past the choice of track and goes on to
        // extraction.
        return ContainerInfo{"matroska", 1.0, {{1, 2, "A_MS/ACM", 2, 44100, "", "und"}}};
    };
    odd.containers.matroskaCodecName = [](const std::string&) { return std::string("ACM"); };
    // Succeeds as an extraction: it writes a file into the folder the service supplies and returns
    // its path. The failure is thereby put off until something tries to decode that file.
    odd.containers.matroskaExtractAudio = [](const fsys::path&, std::int64_t, const fsys::path& folder, const CancellationCheck&) {
        const auto file = folder / "matroska-audio.raw";
        std::ofstream(file) << "nothing any decoder would take for audio";
        return ExtractedTrackAudio{file, false, 0, {}};
    };
    // Offers no explanation for any exception, so the sentence expected for this track has to come
    // from the service rather than from the container reader.
    odd.containers.classify = [](std::exception_ptr) { return std::optional<ContainerFailureInfo>(); };
    const MediaService oddReader(odd);
    { std::ofstream(at("odd.mkv")) << "mkv"; }

    // Builds a row's callable. The service is held by reference and must outlive the table, as all
    // three services here do; the name and track are copied. Without a track argument it passes
    // nullopt, which leaves the choice of track to the service.
    const auto prepare = [&](const MediaService& s, const char* name, std::optional<std::int32_t> track = std::nullopt) {
        return [&s, name, track, this] { return failureSentence([&] { s.prepare(at(name), track); }); };
    };
    // The web address goes through describe, the other rows through prepare, where a file that
    // cannot be described must fail with the same care for wording.
    expectRows({
        {"web address", [&] { return failureSentence([&] { service.describe("https://example.com/talk.mp3"); }); },
         "Choose a local audio or video file. Download it to this computer first."},
        {"missing file", prepare(service, "missing.wav"),
         "This recording is unavailable or cannot be read. Check that its disk is mounted and that you have permission "
         "to read it, then open it again."},
        {"folder", prepare(service, "folder.wav"), "This is a folder, not a recording. Choose an audio or video file."},
        {"pipe", prepare(service, "pipe.wav"), "This is a pipe or a device, not a recording. Choose an audio or video file."},
        {"link loop", prepare(service, "loop.wav"),
         "This link leads back to itself and reaches no recording. Choose the recording itself."},
        {"not media", prepare(service, "letter.wav"),
         "This file can’t be read as audio or video. It may be damaged or in a format that isn’t supported."},
        {"no such track", prepare(service, "tone.wav", 7), "This file has no playable audio track. Choose another recording."},
        {"three channels", prepare(service, "three.caf"), "Choose a mono or stereo recording. Surround audio is not supported yet."},
        {"Opus without audio", prepare(service, "empty.opus"), "The recording contains no audio samples."},
        {"no room", prepare(noRoom, "tone.wav"),
         "There isn’t enough free space on this computer. Free up space or choose another destination."},
        {"undecodable track", prepare(oddReader, "odd.mkv"),
         "The system couldn’t decode this file’s audio. Convert its audio to AAC, Opus or FLAC first."},
    });

    // Changed after preparing.
    const auto prepared = service.prepare(at("tone.wav"), std::nullopt);
    { std::ofstream(at("tone.wav"), std::ios::app) << "more"; }
    // The four appended bytes leave the original audio bytes in place, yet the file no longer
    // matches what was prepared and has to be refused. The stream above sits in its own block so
    // that it is closed, and the bytes written out, before this check.
    EXPECT_EQ(failureSentence([&] { service.checkSource(*prepared); }),
              "This recording changed after opening. Open it again before previewing or exporting.");
}

// Audio sources and preview stretches that do not check out.
TEST_F(UserSentencesTest, SourcesAndPreview) {
    // An intact file of 0.1 s whose only fault is its rate: PCMFileSource is expected to turn down
    // anything but 48000 Hz rather than resample it.
    testing::writeFloatFile(at("44k.caf"), PlanarAudio(1, std::vector<float>(4410, 0.1f)), 44100);
    testing::writeFloatFile(at("48k.caf"), PlanarAudio(1, std::vector<float>(4800, 0.1f)), 48000);
    ArrayAudioSource mono(PlanarAudio(1, std::vector<float>(100, 0.1f)));
    // Same channel count and level as mono, but 200 frames against 100, so length is the only
    // thing the two sources disagree on.
    ArrayAudioSource longer(PlanarAudio(1, std::vector<float>(200, 0.1f)));
    const std::string_view invalidOutput = "Audio processing produced an invalid result. Your original is unchanged.";
    const std::string_view invalidSettings = "Choose WAV or M4A output and a cleanup amount between 0 and 100%.";
    expectRows({
        {"not 48 kHz", [&] { return failureSentence([&] { PCMFileSource source(at("44k.caf")); }); }, invalidOutput},
        {"range past the end",
         [&] {
             // The file has 4800 frames, so 4801 is too much whether taken as an end or as a
             // count. Expecting the settings sentence also separates this from a failed open,
             // which the row above reports as invalid output.
             return failureSentence([&] {
                 PCMFileSource source(at("48k.caf"));
                 source.read(4000, 4801);
             });
         },
         invalidSettings},
        {"energies of unequal sources", [&] { return failureSentence([&] { PreviewMeter::energy(mono, longer); }); },
         invalidOutput},
    });
    const auto prepared = service.prepare(at("48k.caf"), std::nullopt);
    // A negative start is reported as a settings problem, ahead of the complaint that the same
    // file draws on the next line.
    EXPECT_EQ(failureSentence([&] { service.previewSamples(*prepared, at("48k.caf"), -1, 100); }), invalidSettings);
    // The start is now valid and 100 frames fit in the recording, so the complaint shifts from the
    // range to the file handed in, which holds 4800 frames against a stretch of 100.
    EXPECT_EQ(failureSentence([&] { service.previewSamples(*prepared, at("48k.caf"), 0, 100); }), invalidOutput);
}

// The reasons a picture cannot be copied, shown where an export with video
// is offered.
TEST_F(UserSentencesTest, VideoExportIssues) {
    const std::string picture = "testsrc=size=32x32:rate=5:duration=1", tone = "sine=frequency=440:sample_rate=48000:duration=1";
    // ffmpeg's mpeg4 encoder writes MPEG-4 Part 2, which is neither H.264, HEVC nor ProRes, so
    // this file is refused with the switch on or off.
    ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-c:v", "mpeg4", "-c:a", "aac", at("mpeg4.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-c:v", "prores_ks", "-c:a", "pcm_s16le",
            at("prores.mov").string()});
    // The bytes remain those of a MOV; only the extension changes, and the sentence expected below
    // calls the file an MP4.
    fsys::copy_file(at("prores.mov"), at("prores.mp4"));
    // The options label ordinary 8-bit H.264 with the PQ transfer curve and BT.2020 colours. The
    // codec itself is acceptable, so these labels alone must bring out the HDR sentence.
    ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-color_trc",
            "smpte2084", "-color_primaries", "bt2020", "-colorspace", "bt2020nc", "-c:a", "aac", at("pq.mov").string()});
    // empty_moov writes the header without sample tables, and frag_keyframe starts a new fragment
    // at each keyframe, so the samples are described only in the fragments.
    ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-movflags", "frag_keyframe+empty_moov", at("fragmented.mp4").string()});
    // The explicit maps are needed because ffmpeg would otherwise keep just one video stream, and
    // the file would have no extra picture to object to.
    ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-map", "0", "-map", "1", "-map",
            "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", at("two-pictures.mp4").string()});
    struct Issue {
        const char* name;
        // The value given to MediaService::extendedPassthrough before the file is described.
        bool extended;
        std::string_view expected;
    };
    // mpeg4.mp4 appears twice because the switch changes its wording: the widened sentence adds
    // ProRes to the supported codecs.
    const Issue issues[] = {
        {"mpeg4.mp4", false, "Picture passthrough currently supports H.264 and HEVC video. Choose Audio Only for this file."},
        {"mpeg4.mp4", true, "Picture passthrough supports H.264, HEVC and ProRes video. Choose Audio Only for this file."},
        {"prores.mp4", true, "ProRes video can be copied untouched only from a MOV file. Choose Audio Only for this MP4."},
        {"pq.mov", false,
         "HDR/Dolby Vision preservation has not been validated. Choose Audio Only to keep the original video untouched."},
        {"two-pictures.mp4", false,
         "This video has extra picture, subtitle or metadata tracks that cannot be preserved yet. Choose Audio Only."},
        {"fragmented.mp4", false, "This video is stored in fragments, which cannot be copied untouched yet. Choose Audio Only."},
    };
    for (const Issue& issue : issues) {
        // Set on every pass, and before describe, which reports the issue under the current
        // setting. No row depends on what the previous one left behind.
        MediaService::extendedPassthrough = issue.extended;
        // A file wrongly judged fit for copying shows up as "(none)" in the mismatch, instead of
        // an empty optional being read.
        EXPECT_EQ(service.describe(at(issue.name)).videoExportIssue.value_or("(none)"), issue.expected)
            << issue.name << (issue.extended ? ", widened" : "");
    }
}

}  // namespace
}  // namespace bc
