// Every sentence an export can end with, as the user reads it (this
// platform's words), written out here rather than taken from the code's
// string table, each made through the real export with only the cleaned
// audio's rendering replaced by a plain conversion.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/DamageRecipes.h"
#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

namespace fsys = std::filesystem;

// Runs real exports and reduces each to one string, either the failure's description or
// "(exported)", which the tests compare with sentences spelled out here. The media service asks
// the fixture's `space` function how much room a path has, so a test can fill a disk without
// touching one. Failures that free space cannot cause come from replacing one of the export's
// steps. After each test, teardown checks that no export left a work folder under the temporary
// root.
class ExportSentences : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("export-sentences-");
    // Bytes free at a path, as the media service sees them.
    std::function<std::optional<std::uint64_t>(const fsys::path&)> space = [](const fsys::path&) { return std::nullopt; };
    // The lambda holds the fixture and calls `space` anew on each query, so assigning a new
    // function to `space` takes effect on this service even after recordings have been prepared
    // with it. `space` is declared above, so it exists before the service is built.
    MediaService media{[this] {
        MediaService::Dependencies dependencies;
        dependencies.availableBytes = [this](const fsys::path& path) { return space(path); };
        return dependencies;
    }()};

    void TearDown() override {
        // The switch is static and would outlast the fixture, so it is put back here, which also
        // covers a test that a failed ASSERT ends early.
        MediaService::extendedPassthrough = false;
        EXPECT_TRUE(entriesStartingWith(fs::temporaryRoot(), "VeskExport-").empty());
    }

    static MediaExport::Steps convertingSteps() {
        MediaExport::Steps steps;
        // The third argument is fixed at true, the M4A form, whatever the destination's extension.
        // That suits the movie copies; no test here expects a finished WAV.
        steps.render = [](const RenderRequest& request, const CancellationCheck&) {
            AudioMedia::convert(request.source, request.destination, true, 48000);
        };
        return steps;
    }

    std::string outcome(const PreparedMedia& prepared, const fsys::path& destination, bool video,
                        const MediaExport::Steps& steps = convertingSteps()) {
        ExportSettings settings;
        settings.destination = destination;
        settings.video = video;
        try {
            MediaExport(media, steps).run(prepared, settings);
        } catch (const Failure& failure) {
            // A failed export must leave no file at its destination. "taken.wav" is exempt because
            // the test itself puts it there before the export runs.
            EXPECT_FALSE(fs::existsNoFollow(destination) && destination.filename() != "taken.wav") << destination;
            return failure.description();
        }
        // No expected sentence reads like this, so an export that wrongly succeeds shows up as a
        // mismatch.
        return "(exported)";
    }
};

TEST_F(ExportSentences, EachFailureAsTheUserReadsIt) {
    const auto speech = media.prepare(stereoSpeechCaf(), std::nullopt);
    const auto movie = media.prepare(h264Mp4(), std::nullopt);
    const fsys::path out = scratch.path();
    fs::writeNewFile(out / "taken.wav", "keep me");

    MediaExport::Steps fullDisk = convertingSteps();
    fullDisk.render = [](const RenderRequest& request, const CancellationCheck&) {
        // Raises the system's "no space left" error for the file being rendered, while the free
        // space query reports nothing wrong.
        throwSystemFailure("write", request.destination.string(), ENOSPC);
    };
    // The copy's timing made impossible between FFmpeg's copy and its check.
    MediaExport::Steps tampered = convertingSteps();
    tampered.video.afterCopy = [](const fsys::path& output) {
        damage::write(output, damage::allOnesDurations(damage::read(output)));
    };

    // The sentence is a function rather than a string, so that its export runs only when the loop
    // reaches the row. Rows may therefore change `space` for themselves, and the value stays for
    // the rows after them.
    struct Row {
        const char* what;
        std::function<std::string()> sentence;
        std::string_view expected;
    };
    const std::string_view invalidSettings = "Choose WAV or M4A output and a cleanup amount between 0 and 100%.";
    const Row rows[] = {
        {"existing destination", [&] { return outcome(*speech, out / "taken.wav", false); },
         "Choose a new output filename. Existing files are never overwritten."},
        {"audio extension", [&] { return outcome(*speech, out / "a.mp3", false); }, invalidSettings},
        {"movie extension", [&] { return outcome(*movie, out / "a.mkv", true); }, invalidSettings},
        {"folder gone", [&] { return outcome(*speech, out / "gone" / "a.wav", false); },
         "This location is not writable or is no longer available. Check that its disk is mounted, or choose another folder."},
        {"no room here",
         [&] {
             space = [](const fsys::path& path) -> std::optional<std::uint64_t> {
                 // Only the temporary root itself is short, with 1000 bytes; any other path
                 // reports 10^12. The next row swaps the two, so the pair shows that each place
                 // gets its own sentence.
                 return path == fs::temporaryRoot() ? 1000 : 1'000'000'000'000;
             };
             return outcome(*speech, out / "b.wav", false);
         },
         "There isn’t enough free space on this computer. Free up space or choose another destination."},
        {"no room there",
         [&] {
             space = [](const fsys::path& path) -> std::optional<std::uint64_t> {
                 return path == fs::temporaryRoot() ? 1'000'000'000'000 : 1000;
             };
             return outcome(*speech, out / "c.wav", false);
         },
         "There isn’t enough free space at the destination. Free up space or choose another destination."},
        // The work is written on this computer; only the move reaches the destination.
        {"ran out while writing the work",
         [&] {
             // Clears the 1000 bytes the previous row left for the destination; otherwise the
             // export would be refused for that and never reach the failing render. The last row
             // relies on this reset too.
             space = [](const fsys::path&) { return std::nullopt; };
             return outcome(*speech, out / "d.wav", false, fullDisk);
         },
         "There isn’t enough free space on this computer. Free up space or choose another destination."},
        {"copy fails its check", [&] { return outcome(*movie, out / "e.mp4", true, tampered); },
         "The exported video didn’t pass its timing or track checks. No finished file was saved. Try Audio Only."},
    };
    // Table order matters because of the shared `space`. EXPECT lets the later rows run after a
    // mismatch.
    for (const Row& row : rows) EXPECT_EQ(row.sentence(), row.expected) << row.what;
}

// A picture that cannot be copied says why before any work; one that
// cannot go into the chosen container says so.
TEST_F(ExportSentences, PicturesThatCannotBeCopied) {
    MediaService::extendedPassthrough = false;
    const auto hdr = media.prepare(hevcHdrMp4(), std::nullopt);
    EXPECT_EQ(outcome(*hdr, scratch.path() / "hdr.mp4", true),
              "HDR/Dolby Vision preservation has not been validated. Choose Audio Only to keep the original video untouched.");

    const auto source = scratch.path() / "prores.mov";
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.4", "-f", "lavfi",
                 "-i", "sine=d=0.4:sample_rate=48000", "-c:v", "prores_ks", "-c:a", "aac", source.string()});
    // Set before preparing, since the prepared recording already carries the verdict on whether
    // its picture can be copied.
    MediaService::extendedPassthrough = true;
    const auto prores = media.prepare(source, std::nullopt);
    // With no issue against the picture itself, the refusal below must come from the change of
    // container, from .mov to .mp4.
    ASSERT_FALSE(prores->info().videoExportIssue);
    EXPECT_EQ(outcome(*prores, scratch.path() / "prores.mp4", true),
              "These tracks cannot be copied into this container. Choose Audio Only or keep the original video extension.");
}

}  // namespace
}  // namespace bc::testing
