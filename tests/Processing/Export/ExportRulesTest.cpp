// The video copy's check split around its repair, the space a kept movie
// needs where it is written, and cancellation inside long reads.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ExportFixtures.h"
#include "Processing/Audio/ArrayAudioSource.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Audio/PCMFileSource.h"
#include "Processing/Export/DestinationLimits.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Polish/VoicePolish.h"
#include "containers/Matroska/Matroska.h"
#include "Processing/Media/DamageRecipes.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/fs/PathExtension.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/mediaexport/IsoBmff.h"

namespace bc::testing {
namespace {

namespace fsys = std::filesystem;

// The sentences as the user reads them.
constexpr std::string_view kInvalidVideo =
    "The exported video didn’t pass its timing or track checks. No finished file was saved. Try Audio Only.";
constexpr std::string_view kNoSpaceHere =
    "There isn’t enough free space on this computer. Free up space or choose another destination.";

// Offset of the four type bytes of the first box `type` inside the video
// track's sample entry (or of the entry itself), found by our box walk.
std::size_t typeOffsetInVideoEntry(const std::string& bytes, const char (&type)[5]) {
    for (const std::size_t stsd : damage::findBoxes(bytes, "stsd")) {
        const std::size_t at = bytes.find(type, stsd + 8);
        if (at != std::string::npos && bytes.compare(stsd + 20, 4, "hvc1") == 0) return at;
    }
    throw std::runtime_error(std::string("no ") + type + " in the video sample entry");
}

void patchFile(const fsys::path& path, const std::function<void(std::string&)>& change) {
    std::string bytes = damage::read(path);
    change(bytes);
    damage::write(path, bytes);
}

class ExportRules : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("export-rules-");
    MediaService media;

    // The real copy, repair and checks, with the cleaned audio made by a
    // plain conversion instead of an engine.
    MediaExport::Steps realSteps() const {
        MediaExport::Steps steps;
        steps.render = [](const RenderRequest& request, const CancellationCheck&) {
            AudioMedia::convert(request.source, request.destination, true, 48000);
        };
        return steps;
    }

    std::string exportOutcome(const PreparedMedia& prepared, const MediaExport::Steps& steps, const fsys::path& destination) {
        ExportSettings settings;
        settings.destination = destination;
        settings.video = true;
        try {
            MediaExport(media, steps).run(prepared, settings);
        } catch (const Failure& failure) {
            return failure.description();
        }
        return "(exported)";
    }

    void expectNothingLeft(const fsys::path& destination) {
        EXPECT_FALSE(fs::existsNoFollow(destination));
        EXPECT_TRUE(entriesStartingWith(fs::temporaryRoot(), "VeskExport-").empty());
        EXPECT_TRUE(entriesStartingWith(destination.parent_path(), ".").empty());
    }
};

// FFmpeg's copy is checked before the repair, which would otherwise paint
// the source's description over a changed one; the repair itself must
// write the source's description and change nothing else.
// The limits of the destination's file system, as FAT and ext4 set them.
TEST(DestinationChecks, NamesPathsAndSizesTheFileSystemCannotStoreAreRefused) {
    DestinationLimits fat;
    fat.windowsNames = true;
    fat.nameBytes = 1530;  // what Linux reports for vfat: 255 UTF-16 units of up to 6 bytes
    fat.largestFile = 4'294'967'295u;
    const DestinationLimits ext4;
    const std::string accented = "\xC3\xA9";   // é: 2 bytes, 1 unit
    const std::string emoji = "\xF0\x9F\x8E\x99";  // 4 bytes, 2 units
    struct Case {
        const char* name;
        const DestinationLimits& limits;
        std::string file;
        std::uint64_t bytes;
        const char* refusal;  // nullptr: accepted
    };
    const Case cases[] = {
        {"255 bytes", ext4, std::string(251, 'a') + ".wav", 0, nullptr},
        {"256 bytes", ext4, std::string(252, 'a') + ".wav", 0, "This file name is too long"},
        {"128 accents on ext4", ext4, [&] { std::string n; for (int i = 0; i < 128; ++i) n += accented; return n + ".wav"; }(), 0,
         "This file name is too long"},
        {"250 accents on FAT", fat, [&] { std::string n; for (int i = 0; i < 250; ++i) n += accented; return n + ".wav"; }(), 0,
         nullptr},
        {"126 emoji on FAT", fat, [&] { std::string n; for (int i = 0; i < 126; ++i) n += emoji; return n + ".wav"; }(), 0,
         "This file name is too long"},
        {"a colon on FAT", fat, "10:30 interview.wav", 0, "The destination drive can’t store the characters"},
        {"a colon on ext4", ext4, "10:30 interview.wav", 0, nullptr},
        {"5 GB on FAT", fat, "long.wav", 5'000'000'000u, "The exported file would be larger than 4 GB"},
        {"5 GB on ext4", ext4, "long.wav", 5'000'000'000u, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            checkDestination(std::filesystem::path("/media/drive") / c.file, c.limits, c.bytes);
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
        } catch (const MediaFailure& failure) {
            ASSERT_NE(c.refusal, nullptr) << failure.description();
            EXPECT_EQ(failure.kind(), MediaFailure::Kind::name);
            EXPECT_TRUE(failure.description().starts_with(c.refusal)) << failure.description();
        }
    }
    // A folder so deep that the new file's path passes PATH_MAX.
    DestinationLimits shallow;
    shallow.pathBytes = 100;
    EXPECT_THROW(checkDestination(std::filesystem::path("/") / std::string(90, 'd') / "a.wav", shallow, 0), MediaFailure);
    // What this machine's file system says.
    const DestinationLimits here = DestinationLimits::of(fs::temporaryRoot());
    EXPECT_EQ(here.nameBytes, 255);
    EXPECT_FALSE(here.windowsNames);
}

TEST_F(ExportRules, TheCopyIsCheckedOnBothSidesOfItsRepair) {
    // HDR pictures are copied only with the widened pass-through.
    MediaService::extendedPassthrough = true;
    struct Reset {
        ~Reset() { MediaService::extendedPassthrough = false; }
    } reset;
    const auto prepared = media.prepare(hevcHdrMp4(), std::nullopt);
    const fsys::path fine = scratch.path() / "fine.mp4";
    EXPECT_EQ(exportOutcome(*prepared, realSteps(), fine), "(exported)");
    EXPECT_TRUE(fs::existsNoFollow(fine));

    struct Tamper {
        const char* name;
        std::function<void(MediaExport::Steps&)> apply;
    };
    const auto realRepair = [](const fsys::path& output, const fsys::path& source, const media::isobmff::Movie& movie) {
        media::isobmff::restoreVideoSampleDescriptions(output, source);
        media::isobmff::restoreTrackHeaders(output, movie.tracks);
    };
    const Tamper tampers[] = {
        // The copy states other colour primaries (BT.709 for BT.2020).
        {"copy with other colour",
         [](MediaExport::Steps& steps) {
             steps.video.afterCopy = [](const fsys::path& output) {
                 patchFile(output, [](std::string& b) { b[typeOffsetInVideoEntry(b, "colr") + 9] = 1; });
             };
         }},
        // The copy's mastering display differs from the source's: changed
        // where FFmpeg writes the box, added with other values where it
        // drops it (a copy that has the box must have the source's).
        {"copy with other mastering display",
         [](MediaExport::Steps& steps) {
             steps.video.afterCopy = [](const fsys::path& output) {
                 const std::string bytes = damage::read(output);
                 const std::size_t at = bytes.find("mdcv", bytes.find("hvc1"));
                 if (at != std::string::npos) {
                     patchFile(output, [at](std::string& b) { b[at + 4] ^= 0x10; });
                     return;
                 }
                 // The source's values with a peak of 500 cd/m² for 1000.
                 const std::string other("\x84\xd0\x3e\x80\x33\x90\x86\xc4\x1d\x4c\x0b\xb8\x3d\x13\x40\x42"
                                         "\x00\x4c\x4b\x40\x00\x00\x00\x01",
                                         24);
                 addToVideoSampleEntry(output, boxOf("mdcv", other));
             };
         }},
        // A repair that writes a description other than the source's (one
        // more pixel of width).
        {"repair writes other bytes",
         [realRepair](MediaExport::Steps& steps) {
             steps.video.repair = [realRepair](const fsys::path& output, const fsys::path& source, const media::isobmff::Movie& movie) {
                 realRepair(output, source, movie);
                 patchFile(output, [](std::string& b) { b[typeOffsetInVideoEntry(b, "hvc1") + 4 + 25] += 1; });
             };
         }},
        // A repair that leaves the description right but moves something else.
        {"repair changes the track's length",
         [realRepair](MediaExport::Steps& steps) {
             steps.video.repair = [realRepair](const fsys::path& output, const fsys::path& source, const media::isobmff::Movie& movie) {
                 realRepair(output, source, movie);
                 patchFile(output, [](std::string& b) {
                     const std::size_t mdhd = damage::findBoxes(b, "mdhd").front();
                     b[mdhd + 8 + 4 + 4 + 4 + 4 + 3] += 1;  // version 0: flags, created, modified, scale, duration
                 });
             };
         }},
    };
    for (const Tamper& tamper : tampers) {
        SCOPED_TRACE(tamper.name);
        MediaExport::Steps steps = realSteps();
        tamper.apply(steps);
        const fsys::path destination = scratch.path() / (std::string(tamper.name) + ".mp4");
        EXPECT_EQ(exportOutcome(*prepared, steps, destination), kInvalidVideo);
        expectNothingLeft(destination);
    }
}

// The kept movie is written under the temporary root before it moves: a
// temporary volume with room for the audio work but not for the movie is
// refused before any work.
TEST_F(ExportRules, TheKeptMovieIsReservedWhereItIsWritten) {
    const fsys::path source = scratch.path() / "big.mp4";
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=2", "-f",
                 "lavfi", "-i", "sine=f=440:d=2:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "20M",
                 "-c:a", "aac", source.string()});
    const auto prepared = media.prepare(source, std::nullopt);
    const std::uint64_t movie = fsys::file_size(source);
    ASSERT_GT(movie, 1'000'000u);
    const std::uint64_t audioWork = 3 * MediaExport::cleanedBytes(*prepared) + 32'000'000;

    const fsys::path mount = scratch.path() / "small-tmp";
    fsys::create_directory(mount);
    // Room for the audio work and half the movie, in whole pages.
    const std::uint64_t size = (audioWork + movie / 2 + 4095) / 4096 * 4096;
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "mounting a small tmpfs was refused (" << std::strerror(errno) << ")";
    const std::string previous = fs::temporaryRoot().string();
    ::setenv("TMPDIR", mount.c_str(), 1);
    int renders = 0;
    MediaExport::Steps steps = realSteps();
    steps.render = [&](const RenderRequest&, const CancellationCheck&) { ++renders; };
    const fsys::path destination = scratch.path() / "kept.mp4";
    const std::string outcome = exportOutcome(*prepared, steps, destination);
    const bool emptyMount = fsys::is_empty(mount);
    ::setenv("TMPDIR", previous.c_str(), 1);
    ::umount(mount.c_str());
    EXPECT_EQ(outcome, kNoSpaceHere);
    EXPECT_EQ(renders, 0);
    EXPECT_TRUE(emptyMount);
    EXPECT_FALSE(fs::existsNoFollow(destination));
}

// A planning read of a long block of the prepared file checks the caller's
// cancellation inside the block, once per 16,384-frame piece.
TEST_F(ExportRules, CancellationReachesAPlanningReadInsideOneBlock) {
    const fsys::path file = scratch.path() / "long.caf";
    // 40 s: longer than one 30 s block of the planner.
    const PlanarAudio samples(1, std::vector<float>(48000 * 40, 0.05f));
    writeFloatFile(file, samples, 48000);
    PCMFileSource original(file);
    ArrayAudioSource cleaned(samples);
    int checks = 0;
    const CancellationCheck count = [&] { ++checks; };
    VoicePolish::plan(cleaned, &original, std::nullopt, PolishSettings{}, nullptr, count);
    // Every normalised pass reads the whole original: at least one check
    // per piece of it (per block, there would be two).
    EXPECT_GE(checks, 48000 * 40 / 16384);

    // And a check that fires part-way through one block's read stops it.
    checks = 0;
    const CancellationCheck stopInside = [&] {
        if (++checks == 10) throw CancellationError();
    };
    EXPECT_THROW(readCancellable(original, 0, 1'440'000, stopInside), CancellationError);
    EXPECT_EQ(checks, 10);
}

// A recording cut, extended, rewritten in place (same size and modification
// time) or deleted while an export runs: the audio export in the middle of
// its rendering, each copy in the middle of its reading of the source. A
// copy of a changed source is no copy of what was prepared: each export
// fails with the sentence of the recording's own state, and nothing is left
// at the destination or in the work folders.
TEST_F(ExportRules, ASourceThatChangesDuringTheExportFailsIt) {
    constexpr std::string_view kChanged = "This recording changed after opening. Open it again before previewing or exporting.";
    constexpr std::string_view kGone =
        "This recording is unavailable or cannot be read. Check that its disk is mounted and that you have permission "
        "to read it, then open it again.";
    struct Change {
        const char* name;
        std::function<void(const fsys::path&)> apply;
        std::string_view sentence;
    };
    const Change changes[] = {
        {"cut in half", [](const fsys::path& path) { fsys::resize_file(path, fsys::file_size(path) / 2); }, kChanged},
        {"appended to",
         [](const fsys::path& path) {
             std::ofstream(path, std::ios::binary | std::ios::app) << std::string(4096, '\x1f');
         },
         kChanged},
        {"rewritten in place",
         [](const fsys::path& path) {
             const auto modified = fsys::last_write_time(path);
             std::string bytes = damage::read(path);
             bytes[bytes.size() / 2] ^= 0x55;
             std::fstream(path, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
             fsys::last_write_time(path, modified);
         },
         kChanged},
        {"deleted", [](const fsys::path& path) { fsys::remove(path); }, kGone},
    };
    struct Kind {
        const char* name;
        fsys::path fixture;
        const char* extension;
        bool video;
    };
    const Kind kinds[] = {
        {"audio export", stereoSpeechCaf(), "m4a", false},
        {"MPEG-4 copy", h264Mp4(), "mp4", true},
        {"Matroska copy", matroskaMovie(), "mkv", true},
    };
    for (const Kind& kind : kinds) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(kind.name) + ", source " + change.name);
            const fsys::path source = scratch.path() / (std::string("source-") + change.name + kind.fixture.extension().string());
            fsys::copy_file(kind.fixture, source);
            const auto prepared = media.prepare(source, std::nullopt);
            bool rendered = false;
            bool changed = false;
            MediaExport::Steps steps;
            steps.replaceMatroskaAudio = Matroska::replaceAudio;
            steps.render = [&](const RenderRequest& request, const CancellationCheck&) {
                AudioMedia::convert(request.source, request.destination, lowerExtension(request.destination) == "m4a", 48000);
                if (!kind.video) {
                    change.apply(source);
                    changed = true;
                }
                rendered = true;
            };
            // The copies read the source after the rendering: once their
            // output exists they are inside their work.
            const auto copying = [] {
                for (const fsys::path& work : entriesStartingWith(fs::temporaryRoot(), "VeskExport-"))
                    if (!entriesStartingWith(work, "cleaned.").empty()) return true;
                return false;
            };
            const CancellationCheck changeInsideTheCopy = [&] {
                if (rendered && !changed && copying()) {
                    change.apply(source);
                    changed = true;
                }
            };
            ExportSettings settings;
            settings.destination = scratch.path() / (std::string(kind.name) + " " + change.name + "." + kind.extension);
            settings.video = kind.video;
            std::string sentence = "(exported)";
            try {
                MediaExport(media, steps).run(*prepared, settings, changeInsideTheCopy);
            } catch (const Failure& failure) {
                sentence = failure.description();
            }
            EXPECT_TRUE(changed);
            EXPECT_EQ(sentence, change.sentence);
            expectNothingLeft(settings.destination);
        }
    }
}

}  // namespace
}  // namespace bc::testing
