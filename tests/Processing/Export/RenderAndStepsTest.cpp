// Rendering's own paths (ranges, converted sources, when polish applies) and
// the export's translation of what its steps throw.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Export/RenderExport.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Store/StoreTestSupport.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

using Stage = ProcessingProgress::Stage;

// Drives MediaExport from two sides. RenderPaths runs real renders with a fake engine that doubles
// each sample, and reads the outcome from the written file and the collected progress reports.
// ExportSteps instead replaces the render and Matroska steps with ones that fail on demand, and
// looks at which exception leaves the export and what is left on disk. Both check that temporary
// files are gone after failures, since an export must leave neither work files nor a partial
// destination behind.
class RenderPaths : public ::testing::Test {
protected:
    // Declared first so that it is destroyed last: the service keeps its store inside this folder.
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("render-test-");
    std::shared_ptr<storetest::EngineLog> log = std::make_shared<storetest::EngineLog>();
    std::unique_ptr<EnhancementService> service;
    MediaService media;
    // Grows over all renders of one test; clear it before judging a single render.
    std::vector<ProcessingProgress> reports;

    void SetUp() override {
        EnhancementService::Configuration configuration;
        configuration.stores = EnhancedCache::Location{scratch.path() / "EnhancedAudio", StorageProbe::system()};
        configuration.loadFastEngine = storetest::fakeLoader(log, storetest::doubled);
        service = std::make_unique<EnhancementService>(std::move(configuration));
    }

    // Starts from the plainest request: full strength, source not prepared, no range, polish or
    // cache key. Tests add what they examine. The progress callback captures the fixture, so a
    // request must not outlive it.
    RenderRequest request(const std::filesystem::path& source, const std::string& name) {
        RenderRequest r;
        r.source = source;
        r.destination = scratch.path() / name;
        r.weights = scratch.path() / "fast.pack";
        r.amount = 1.0f;
        r.progress = [this](const ProcessingProgress& p) { reports.push_back(p); };
        return r;
    }
    void render(const RenderRequest& r) { MediaExport(media, *service).render(r); }
    bool reported(Stage stage) const {
        return std::any_of(reports.begin(), reports.end(), [&](const ProcessingProgress& p) { return p.stage == stage; });
    }
};

TEST_F(RenderPaths, RangeWritesOnlyThatStretch) {
    const auto source = scratch.path() / "ramp.caf";
    storetest::writeSource(source, 48'000, 1, storetest::framePosition);
    RenderRequest r = request(source, "range.wav");
    r.sourceIsPrepared = true;
    // Half-open: frames 100 to 199, so 100 frames are written.
    r.range = FrameRange{100, 200};
    render(r);
    const PlanarAudio written = readAll(r.destination);
    ASSERT_EQ(written[0].size(), 100u);
    // Each source sample holds its own frame number, so the first one written must be 2 * 100 =
    // 200 and the last 2 * 199 = 398. That proves the offset, and also that values far above full
    // scale are neither clipped nor limited.
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(written[0][i], 2.0f * static_cast<float>(100 + i));

    // In turn: empty, one frame past the end, starting before the source, and reversed.
    for (const FrameRange bad : {FrameRange{0, 0}, FrameRange{0, 48'001}, FrameRange{-1, 10}, FrameRange{20, 10}}) {
        r.range = bad;
        r.destination = scratch.path() / "bad.wav";
        expectAudioFailure(AudioFailure::Kind::invalidSettings, [&] { render(r); });
    }
}

TEST_F(RenderPaths, ConvertedSourceAndWhenPolishApplies) {
    // 44.1 kHz, not prepared: converted first, to the length the rate implies.
    const auto source = scratch.path() / "cd.caf";
    // 44,100 frames at 44.1 kHz last one second, which is 48,000 frames after conversion to 48
    // kHz.
    storetest::writeSource(source, 44'100, 2, [](int c, std::int64_t f) { return 0.1f * std::sin(0.02f * f + c); }, 44'100);
    PolishSettings polish;
    polish.enabled = true;
    RenderRequest r = request(source, "converted.m4a");
    r.polish = polish;
    // With polish enabled and a key given, the unprepared source is the only thing left that can
    // hold polish back.
    r.cacheKey = "KEY";
    render(r);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (ProcessingProgress{Stage::decoding, 0}));
    EXPECT_FALSE(reported(Stage::polishing));  // not the prepared file
    EXPECT_EQ(reports.back(), (ProcessingProgress{Stage::writing, 1}));
    EXPECT_EQ(AudioMedia::info(r.destination).frames, 48'000);

    // Prepared, but without a cache key, or with a range: still no polish.
    const auto prepared = scratch.path() / "prepared.caf";
    storetest::writeSource(prepared, 48'000, 1, [](int, std::int64_t f) { return 0.1f * std::sin(0.02f * f); });
    for (int variant = 0; variant < 2; ++variant) {
        reports.clear();
        RenderRequest p = request(prepared, "p" + std::to_string(variant) + ".wav");
        p.sourceIsPrepared = true;
        p.polish = polish;
        // Variant 0 has a key but also a range; variant 1 covers the whole source but has no key.
        // Each lacks just one condition for polish.
        if (variant == 0) {
            p.range = FrameRange{0, 1000};
            p.cacheKey = "KEY2";
        }
        render(p);
        EXPECT_FALSE(reported(Stage::polishing));
        EXPECT_TRUE(std::filesystem::exists(p.destination));
    }
    // A prepared source must be 48 kHz.
    RenderRequest wrongRate = request(source, "rate.wav");
    // Calling the source prepared rules out conversion, so the 44.1 kHz file is refused and not
    // resampled.
    wrongRate.sourceIsPrepared = true;
    expectAudioFailure(AudioFailure::Kind::invalidSettings, [&] { render(wrongRate); });
    // Checked after the refused render too, so neither converted audio nor hidden partial files
    // may survive success or failure.
    EXPECT_TRUE(entriesStartingWith(fs::temporaryRoot(), "VeskClean-").empty());
    EXPECT_TRUE(entriesStartingWith(scratch.path(), ".").empty());
}

// The export's steps replaced, to see what becomes of their failures.
class ExportSteps : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("steps-test-");
    MediaService media;
    // Initialised through media, which therefore has to be declared above it.
    std::shared_ptr<PreparedMedia> prepared = media.prepare(stereoSpeechCaf(), std::nullopt);

    // Runs one export in which the given function plays the render step, after a partial file has
    // been written. Without a recording of its own the shared one is used; video selects a movie
    // destination and with it the Matroska step.
    void runWith(std::function<void(const RenderRequest&)> render, bool video = false,
                 std::shared_ptr<PreparedMedia> recording = nullptr) {
        MediaExport::Steps steps;
        steps.render = [render](const RenderRequest& r, const CancellationCheck&) {
            // A partial output, as a failing writer leaves it.
            std::ofstream(r.destination, std::ios::binary) << "partial";
            render(r);
        };
        // Always fails, so a video export whose render succeeds still ends in a MatroskaFailure.
        steps.replaceMatroskaAudio = [](const std::filesystem::path&, std::int32_t, const std::filesystem::path&,
                                        const std::filesystem::path&, int, const CancellationCheck&,
                                        const Matroska::DecodedAudioSink&) {
            throw MatroskaFailure::outputCheckFailed("other tracks changed");
        };
        ExportSettings settings;
        settings.destination = scratch.path() / (video ? "movie.mkv" : "out.wav");
        settings.video = video;
        MediaExport(media, steps).run(recording ? *recording : *prepared, settings);
    }
    // Looks for work folders in both the temporary root and the shared recording's folder, and for
    // either destination name. A recording passed to runWith has its own folder, which the caller
    // must check.
    void expectClean() {
        EXPECT_TRUE(entriesStartingWith(fs::temporaryRoot(), "VeskExport-").empty());
        EXPECT_TRUE(entriesStartingWith(prepared->folder(), "export-").empty());
        EXPECT_FALSE(fs::existsNoFollow(scratch.path() / "out.wav"));
        EXPECT_FALSE(fs::existsNoFollow(scratch.path() / "movie.mkv"));
    }
};

// Errors of the work (before the move, all on this computer) become sentences
// about this computer; none carries a path, least of all a temporary one.
TEST_F(ExportSteps, FileErrorsBecomeTheirSentences) {
    struct Case {
        int error;
        MediaFailure::Kind kind;
        const char* sentence;
    };
    // The words in brackets are the system's text for the error number, so these rows expect its
    // English messages. A full disk and an exceeded quota share one sentence.
    const Case cases[] = {
        {ENOSPC, MediaFailure::Kind::diskSpace,
         "There isn’t enough free space on this computer. Free up space or choose another destination."},
        {EDQUOT, MediaFailure::Kind::diskSpace,
         "There isn’t enough free space on this computer. Free up space or choose another destination."},
        {ENOENT, MediaFailure::Kind::workFiles,
         "Brindlecove’s work files on this computer were removed during the export, perhaps by a cleanup program. "
         "Export again."},
        {EACCES, MediaFailure::Kind::writeFailed,
         "The export couldn’t be finished on this computer (Permission denied). Try again."},
        {EROFS, MediaFailure::Kind::writeFailed,
         "The export couldn’t be finished on this computer (Read-only file system). Try again."},
        {EIO, MediaFailure::Kind::writeFailed,
         "The export couldn’t be finished on this computer (Input/output error). Try again."},
        {ENAMETOOLONG, MediaFailure::Kind::writeFailed,
         "The export couldn’t be finished on this computer (File name too long). Try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            // The failure is given the real temporary path on purpose: comparing the whole
            // sentence then shows that the path was dropped.
            runWith([&](const RenderRequest& r) { throwSystemFailure("move", r.destination.string(), c.error); });
            ADD_FAILURE() << "expected a media failure";
        } catch (const MediaFailure& failure) {
            EXPECT_EQ(failure.kind(), c.kind);
            EXPECT_EQ(failure.description(), c.sentence);
        }
        expectClean();
    }
    // Other errors pass unchanged.
    EXPECT_THROW(runWith([](const RenderRequest&) { throw AudioFailure(AudioFailure::Kind::nonfiniteInput); }), AudioFailure);
    expectClean();
}

// Another program (a temporary-folder cleaner) removes our work folder while
// the export runs: whatever fails next is said to be about this computer.
TEST_F(ExportSteps, AWorkFolderRemovedDuringTheExportIsSaidToBeOnThisComputer) {
    // The first pass removes the folder and throws an unrelated audio failure, which must be
    // reported as missing work files all the same. The second returns as if the render had
    // succeeded, so the loss only shows in a later step.
    for (const bool quietly : {false, true}) {
        SCOPED_TRACE(quietly);
        try {
            runWith([&](const RenderRequest& r) {
                std::filesystem::remove_all(r.destination.parent_path());
                if (quietly) return;  // the move then finds nothing to move
                throw AudioFailure(AudioFailure::Kind::invalidOutput);
            });
            ADD_FAILURE() << "expected a media failure";
        } catch (const MediaFailure& failure) {
            EXPECT_EQ(failure.kind(), MediaFailure::Kind::workFiles);
        }
        expectClean();
    }
}

TEST_F(ExportSteps, MatroskaFailureCarriesItsSentence) {
    const auto movie = media.prepare(matroskaMovie(), std::nullopt);
    try {
        // The render step succeeds here, which leaves the replaced Matroska step as the source of
        // the failure.
        runWith([](const RenderRequest&) {}, true, movie);
        ADD_FAILURE() << "expected unsupported";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::unsupported);
        // The kind becomes unsupported, but the sentence is kept word for word.
        EXPECT_EQ(failure.description(), MatroskaFailure::outputCheckFailed("other tracks changed").description());
    }
    // The movie has a folder of its own, which expectClean does not look into.
    EXPECT_TRUE(entriesStartingWith(movie->folder(), "export-").empty());
    expectClean();
}

}  // namespace
}  // namespace bc::testing
