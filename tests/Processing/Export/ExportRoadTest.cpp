// Exports through the real render with a fake engine: every audio format,
// the cleanup mix, voice polish, video copies, the never-overwrite rules,
// space checks and cancellation at every stage.

#include <gtest/gtest.h>

#include <ebur128.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/ExportPaths.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Polish/VoicePolish.h"
#include "Processing/Audio/PCMFileSource.h"
#include "Processing/Export/CodecCeiling.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/DamageRecipes.h"
#include "Processing/Store/StoreTestSupport.h"
#include "containers/OpusContainer/OpusFile.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

using Stage = ProcessingProgress::Stage;

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

double integratedLoudness(const PlanarAudio& audio) {
    ebur128_state* state = ebur128_init(static_cast<unsigned>(audio.size()), 48000, EBUR128_MODE_I);
    const std::vector<float> samples = interleaved(audio);
    ebur128_add_frames_float(state, samples.data(), audio.front().size());
    double loudness = 0;
    ebur128_loudness_global(state, &loudness);
    ebur128_destroy(&state);
    return loudness;
}

class ExportRoad : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("export-test-");
    std::filesystem::path out = scratch.path() / "out";
    std::shared_ptr<storetest::EngineLog> log = std::make_shared<storetest::EngineLog>();
    std::optional<std::uint64_t> freeBytes;  // what the media service sees; none = unknown
    std::unique_ptr<EnhancementService> enhancement;
    std::unique_ptr<MediaService> media;

    void SetUp() override {
        std::filesystem::create_directories(out);
        EnhancementService::Configuration configuration;
        configuration.stores = EnhancedCache::Location{scratch.path() / "EnhancedAudio", StorageProbe::system()};
        configuration.loadFastEngine = storetest::fakeLoader(log, halved);
        enhancement = std::make_unique<EnhancementService>(std::move(configuration));
        MediaService::Dependencies dependencies;
        dependencies.availableBytes = [this](const std::filesystem::path&) { return freeBytes; };
        media = std::make_unique<MediaService>(std::move(dependencies));
    }

    void TearDown() override { expectNoWorkLeft(); }

    void expectNoWorkLeft() {
        EXPECT_TRUE(entriesStartingWith(fs::temporaryRoot(), "VeskExport-").empty());
        EXPECT_TRUE(entriesStartingWith(fs::temporaryRoot(), "VeskClean-").empty());
        EXPECT_TRUE(entriesStartingWith(out, ".").empty());
    }

    std::shared_ptr<PreparedMedia> prepare(const std::filesystem::path& source, std::optional<std::int32_t> track = {}) {
        return media->prepare(source, track);
    }

    void run(const PreparedMedia& prepared, ExportSettings settings, const CancellationCheck& cancelled = neverCancelled) {
        MediaExport(*media, *enhancement).run(prepared, settings, cancelled);
    }

    ExportSettings settingsFor(const std::filesystem::path& destination, float amount = 1.0f) const {
        ExportSettings settings;
        settings.weights = scratch.path() / "fast.pack";  // the fake engine reads nothing
        settings.destination = destination;
        settings.amount = amount;
        return settings;
    }
};

TEST_F(ExportRoad, EveryAudioFormatHoldsTheRecordingExactly) {
    const auto prepared = prepare(stereoSpeechCaf());
    const PlanarAudio original = readAll(prepared->pcm());
    struct Case {
        const char* extension;
        float amount;
    };
    for (const Case c : {Case{"wav", 1.0f}, Case{"WAV", 0.25f}, Case{"wav", 0.0f}, Case{"m4a", 0.6f}, Case{"opus", 1.0f},
                         Case{"webm", 0.5f}}) {
        SCOPED_TRACE(std::string(c.extension) + " amount " + std::to_string(c.amount));
        const auto destination = out / (std::string("clean-") + std::to_string(c.amount) + "." + c.extension);
        run(*prepared, settingsFor(destination, c.amount));
        ASSERT_TRUE(std::filesystem::exists(destination));
        const std::string extension = lowerExtension(destination);
        if (extension == "wav") {
            const PlanarAudio written = readAll(destination);
            ASSERT_EQ(written.size(), 2u);
            ASSERT_EQ(written[0].size(), original[0].size());
            // amount × cleaned + (1 − amount) × original, sample by sample.
            float worst = 0;
            for (std::size_t ch = 0; ch < 2; ++ch)
                for (std::size_t i = 0; i < written[ch].size(); ++i) {
                    const float x = original[ch][i];
                    worst = std::max(worst, std::fabs(written[ch][i] - (c.amount * (0.5f * x) + x * (1 - c.amount))));
                }
            EXPECT_EQ(worst, 0.0f);
        } else if (extension == "m4a") {
            EXPECT_EQ(probedDurationTs(destination), prepared->frames());
            EXPECT_EQ(AudioMedia::info(destination).channels, 2);
        } else {
            const OpusFileInfo info = OpusFile::info(destination);
            EXPECT_EQ(info.frames, prepared->frames());
            EXPECT_EQ(info.channels, 2);
            EXPECT_TRUE(extension == "opus" ? runTool({"opusinfo", destination.string()})
                                            : runTool({"mkvinfo", destination.string()}));
        }
    }
}

TEST_F(ExportRoad, FastAmountZeroSkipsEnhancementAndPolish) {
    const auto prepared = prepare(stereoSpeechCaf());
    std::vector<ProcessingProgress> reports;
    ExportSettings settings = settingsFor(out / "plain.wav", 0.0f);
    settings.polish.enabled = true;
    settings.progress = [&](const ProcessingProgress& p) { reports.push_back(p); };
    run(*prepared, settings);
    EXPECT_EQ(log->calls, 0);
    for (const auto& report : reports) {
        EXPECT_NE(report.stage, Stage::enhancing);
        EXPECT_NE(report.stage, Stage::polishing);
    }
    EXPECT_EQ(maxDifference(readAll(out / "plain.wav"), readAll(prepared->pcm())), 0.0f);
}

TEST_F(ExportRoad, PolishedExportMeetsItsLoudnessTarget) {
    const auto prepared = prepare(stereoSpeechCaf());
    // Fully cleaned: a smaller amount mixes the unpolished original back in.
    ExportSettings settings = settingsFor(out / "polished.wav", 1.0f);
    settings.polish.enabled = true;
    settings.polish.target = PolishSettings::Target::podcast;
    run(*prepared, settings);
    const double target = *targetLUFS(PolishSettings::Target::podcast);
    EXPECT_NEAR(integratedLoudness(readAll(out / "polished.wav")), target, 1.0);
}

// A polished lossy export's progress over its whole length, planned from
// nothing, after a preview (its plain plan cached) and with both plans
// cached: the stages in their order, each one's fraction only growing, and
// none at 100 % before its work has ended (the polishing, the plain plan and
// then the road's, up to its last report; the writing at the file in
// place). While it plans, the polishing says what the writing will take
// beside it, so that a time left counts it before it starts.
TEST_F(ExportRoad, APolishedLossyExportIsDoneOnlyWhenItsWorkIs) {
    const auto recording = scratch.path() / "talk.caf";
    storetest::writeSource(recording, 40 * 48'000, 2, [](int c, std::int64_t f) {
        const double t = static_cast<double>(f) / 48000.0;
        const double syllables = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        return static_cast<float>(0.2 * syllables * std::sin(2 * M_PI * (180.0 + 40.0 * c) * t));
    });
    const auto prepared = prepare(recording);
    const auto store = scratch.path() / "EnhancedAudio" / (prepared->cacheKey() + "-dfn3");
    const auto order = [](Stage stage) {
        switch (stage) {
        case Stage::decoding: return 0;
        case Stage::preparing: return 1;
        case Stage::enhancing: return 2;
        case Stage::polishing: return 3;
        case Stage::writing: return 4;
        }
        return -1;
    };
    const char* cases[] = {"nothing cached", "after a preview", "both plans cached"};
    // Below 100 % the road is measured before the mix; at 100 % the mix is its last pass.
    for (int n = 0; n < 6; ++n) {
        const int k = n % 3;
        const float amount = n < 3 ? 0.8f : 1.0f;
        SCOPED_TRACE(std::string(cases[k]) + " at " + std::to_string(amount));
        ExportSettings settings = settingsFor(out / ("talk-" + std::to_string(n) + ".m4a"), amount);
        settings.polish.enabled = true;
        if (k == 0 && std::filesystem::exists(store)) {
            for (const auto& entry : std::filesystem::directory_iterator(store))
                if (entry.path().filename().string().starts_with("polish-")) std::filesystem::remove(entry.path());
        }
        if (k == 1) {
            // What the preview leaves: the plain plan, not the road's.
            for (const auto& entry : std::filesystem::directory_iterator(store))
                if (entry.path().filename().string().starts_with("polish-plan-") &&
                    entry.path().filename() != VoicePolish::planFileName(settings.polish))
                    std::filesystem::remove(entry.path());
        }
        std::vector<ProcessingProgress> reports;
        settings.progress = [&](const ProcessingProgress& p) { reports.push_back(p); };
        run(*prepared, settings);
        ASSERT_FALSE(reports.empty());
        std::map<Stage, std::vector<const ProcessingProgress*>> byStage;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            if (i > 0) {
                EXPECT_GE(order(reports[i].stage), order(reports[i - 1].stage)) << i;
            }
            byStage[reports[i].stage].push_back(&reports[i]);
        }
        ASSERT_TRUE(byStage.count(Stage::polishing));
        for (const auto& [stage, list] : byStage) {
            SCOPED_TRACE(std::string(rawValue(stage)));
            for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i]->fraction, list[i - 1]->fraction) << i;
            if (stage == Stage::polishing || stage == Stage::writing) {
                for (std::size_t i = 0; i + 1 < list.size(); ++i) EXPECT_LT(list[i]->fraction, 1.0) << i;
            }
        }
        EXPECT_EQ(reports.back().stage, Stage::writing);
        EXPECT_EQ(reports.back().fraction, 1.0);
        const auto& polishing = byStage[Stage::polishing];
        if (k < 2) {
            EXPECT_GE(polishing.size(), 4u);  // 0, each block of a pass, 1
            for (const auto* report : polishing) EXPECT_GT(report->laterShare, 0.0);
        }
    }
}

// The first lossy export after a preview measures its road in its own mix:
// at every amount it writes what an export with both plans cached writes,
// and the road plan it leaves is the one measuring the road before the mix
// makes.
TEST_F(ExportRoad, TheMixIsTheRoadsLastPass) {
    const auto recording = scratch.path() / "talk.caf";
    storetest::writeSource(recording, 75 * 48'000, 2, [](int c, std::int64_t f) {
        const double t = static_cast<double>(f) / 48000.0;
        const double syllables = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        return static_cast<float>(0.3 * syllables * std::sin(2 * M_PI * (180.0 + 40.0 * c) * t) +
                                  0.05 * std::sin(2 * M_PI * 7300.0 * t));
    });
    const auto prepared = prepare(recording);
    const auto store = scratch.path() / "EnhancedAudio" / (prepared->cacheKey() + "-dfn3");
    const PolishSettings polish{true};
    const auto roadPlans = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(store)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("polish-plan-") && name != VoicePolish::planFileName(polish)) files[name] = contents(entry.path());
        }
        return files;
    };
    const auto exportAt = [&](const std::string& name, float amount) {
        ExportSettings settings = settingsFor(out / name, amount);
        settings.polish = polish;
        run(*prepared, settings);
        return contents(out / name);
    };
    exportAt("preview.wav", 1.0f);  // the plain plan, as a preview leaves it
    ASSERT_TRUE(roadPlans().empty());

    std::map<std::string, std::string> madeInTheMix;
    for (const float amount : {1.0f, 0.8f, 0.46f}) {
        SCOPED_TRACE(amount);
        for (const auto& [name, text] : roadPlans()) std::filesystem::remove(store / name);
        const std::string tag = std::to_string(static_cast<int>(amount * 100));
        const std::string first = exportAt("first-" + tag + ".m4a", amount);
        if (madeInTheMix.empty()) madeInTheMix = roadPlans();
        ASSERT_EQ(madeInTheMix.size(), 1u);
        EXPECT_EQ(roadPlans(), madeInTheMix);
        EXPECT_EQ(exportAt("cached-" + tag + ".m4a", amount), first);
    }
    // The road measured before any mix.
    for (const auto& [name, text] : roadPlans()) std::filesystem::remove(store / name);
    const auto cleaned = std::make_shared<CleanedAudioSource>(prepared->cacheKey(), SpeechModel::fast, prepared->frames(), 2,
                                                              scratch.path() / "EnhancedAudio");
    PCMFileSource original(prepared->pcm());
    VoicePolish::planForRoad(*cleaned, &original, store, polish,
                             CodecCeiling::allowance(CodecCeiling::Codec::aac, AudioMedia::kAacBitRate, 2), nullptr);
    EXPECT_EQ(roadPlans(), madeInTheMix);
}

TEST_F(ExportRoad, RefusesBadSettingsBeforeAnyWork) {
    const auto prepared = prepare(stereoSpeechCaf());
    expectAudioFailure(AudioFailure::Kind::invalidSettings, [&] { run(*prepared, settingsFor(out / "a.mp3")); });
    ExportSettings movie = settingsFor(out / "a.mkv");
    movie.video = true;
    expectAudioFailure(AudioFailure::Kind::invalidSettings, [&] { run(*prepared, movie); });
    for (float amount : {std::nanf(""), -0.01f, 1.01f})
        expectAudioFailure(AudioFailure::Kind::invalidSettings, [&] { run(*prepared, settingsFor(out / "b.wav", amount)); });
    // The source itself, spelt with a redundant component.
    const auto& source = prepared->info().url;
    expectAudioFailure(AudioFailure::Kind::destinationExists,
                       [&] { run(*prepared, settingsFor(source.parent_path() / "." / source.filename())); });
    EXPECT_EQ(log->calls, 0);
}

TEST_F(ExportRoad, NeverOverwritesAnything) {
    const auto prepared = prepare(stereoSpeechCaf());
    // An existing file, even empty, and a dangling link.
    const auto existing = out / "existing.wav";
    fs::writeNewFile(existing, "keep me");
    expectAudioFailure(AudioFailure::Kind::destinationExists, [&] { run(*prepared, settingsFor(existing)); });
    EXPECT_EQ(contents(existing), "keep me");
    const auto link = out / "dangling.m4a";
    std::filesystem::create_symlink(out / "nowhere", link);
    expectAudioFailure(AudioFailure::Kind::destinationExists, [&] { run(*prepared, settingsFor(link)); });
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(out / "nowhere"));

    // Another program creates the file while the export writes.
    for (const char* extension : {"wav", "opus"}) {
        const auto racing = out / (std::string("racing.") + extension);
        ExportSettings settings = settingsFor(racing);
        settings.progress = [&](const ProcessingProgress& p) {
            if (p.stage == Stage::writing && p.fraction >= 0.5 && !fs::existsNoFollow(racing)) fs::writeNewFile(racing, "theirs");
        };
        expectAudioFailure(AudioFailure::Kind::destinationExists, [&] { run(*prepared, settings); });
        EXPECT_EQ(contents(racing), "theirs");
    }
}

TEST_F(ExportRoad, UnwritableFolderAndTooLittleSpace) {
    const auto prepared = prepare(stereoSpeechCaf());
    if (::geteuid() != 0) {
        const auto locked = scratch.path() / "locked";
        std::filesystem::create_directory(locked);
        ::chmod(locked.c_str(), 0555);
        try {
            run(*prepared, settingsFor(locked / "a.wav"));
            ADD_FAILURE() << "expected an access failure";
        } catch (const MediaFailure& failure) {
            EXPECT_EQ(failure.kind(), MediaFailure::Kind::access);
        }
        ::chmod(locked.c_str(), 0755);
    }
    // A folder that is gone (checked whoever runs the test, root included).
    try {
        run(*prepared, settingsFor(scratch.path() / "gone" / "a.wav"));
        ADD_FAILURE() << "expected an access failure";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::access);
    }
    const std::uint64_t need = MediaExport::cleanedBytes(*prepared);
    EXPECT_EQ(need, static_cast<std::uint64_t>(prepared->frames()) * 2 * 4);
    // Enough for the destination, not for the temporary directory (3 × need + 32 MB).
    freeBytes = need + 16'000'000;
    try {
        run(*prepared, settingsFor(out / "space.wav"));
        ADD_FAILURE() << "expected a disk-space failure";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::diskSpace);
        EXPECT_EQ(failure.place(), MediaFailure::Place::computer);
    }
    EXPECT_FALSE(fs::existsNoFollow(out / "space.wav"));
    EXPECT_EQ(log->calls, 0);
}

// At 100 % too, where the road's plan is settled after the mix: its
// measure, on a thread of its own, stops with it.
TEST_F(ExportRoad, CancellingAtAnyStageLeavesNothing) {
    const auto prepared = prepare(stereoSpeechCaf());
    const auto store = scratch.path() / "EnhancedAudio" / (prepared->cacheKey() + "-dfn3");
    struct Case {
        Stage stage;
        double from;  // the stage's fraction
        float amount;
    };
    for (const Case c : {Case{Stage::preparing, 0, 0.5f}, Case{Stage::enhancing, 0, 0.5f}, Case{Stage::polishing, 0, 0.5f},
                         Case{Stage::writing, 0, 0.5f}, Case{Stage::polishing, 0.3, 1.0f}, Case{Stage::writing, 0, 1.0f},
                         Case{Stage::writing, 0.3, 1.0f}}) {
        SCOPED_TRACE(std::string(rawValue(c.stage)) + " " + std::to_string(c.from) + " at " + std::to_string(c.amount));
        // No road plan: every export makes its own.
        if (std::filesystem::exists(store))
            for (const auto& entry : std::filesystem::directory_iterator(store))
                if (entry.path().filename().string().find("hz-") != std::string::npos) std::filesystem::remove(entry.path());
        std::atomic<bool> stop{false};
        ExportSettings settings = settingsFor(out / "cancelled.m4a", c.amount);
        settings.polish.enabled = true;
        settings.progress = [&](const ProcessingProgress& p) {
            if (p.stage == c.stage && p.fraction >= c.from) stop = true;
        };
        EXPECT_THROW(run(*prepared, settings, [&] {
            if (stop) throw CancellationError();
        }),
                     CancellationError);
        EXPECT_TRUE(stop);
        EXPECT_FALSE(fs::existsNoFollow(out / "cancelled.m4a"));
        expectNoWorkLeft();
    }
}

TEST_F(ExportRoad, DestinationOnAnotherVolume) {
    // /dev/shm is a memory file system, the temporary root is not.
    struct stat shm {}, temporary {};
    if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 || ::stat(fs::temporaryRoot().c_str(), &temporary) != 0 ||
        shm.st_dev == temporary.st_dev)
        GTEST_SKIP() << "no second volume to export to";
    const auto prepared = prepare(stereoSpeechCaf());
    const auto elsewhere = fs::TemporaryFolder::create("export-volume-");
    const auto folder = std::filesystem::path("/dev/shm") / elsewhere.path().filename();
    std::filesystem::create_directory(folder);
    const auto destination = folder / "moved.wav";
    run(*prepared, settingsFor(destination));
    EXPECT_EQ(AudioMedia::info(destination).frames, prepared->frames());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
    std::filesystem::remove_all(folder);
}

// A cached result that differs from what was written is never exported: a
// sample file damaged at its exact size, a NaN in another chunk and a voice
// polish plan altered into other valid JSON are made again, once, and the
// export equals the one before the damage.
TEST_F(ExportRoad, DamagedCachesAreMadeAgainAndTheExportIsUnchanged) {
    // 100 s of stereo: three chunks of the fast plan.
    const std::int64_t frames = 4'800'000;
    const auto recording = scratch.path() / "long.caf";
    storetest::writeSource(recording, frames, 2, [](int c, std::int64_t f) {
        const double t = static_cast<double>(f) / 48000.0;
        const double syllables = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        return static_cast<float>(0.2 * syllables * std::sin(2 * M_PI * (180.0 + 40.0 * c) * t));
    });
    const auto prepared = prepare(recording);
    ExportSettings settings = settingsFor(out / "before.wav");
    settings.polish.enabled = true;
    run(*prepared, settings);
    const int cleanedBefore = log->calls;

    const auto store = scratch.path() / "EnhancedAudio" / (prepared->cacheKey() + "-dfn3");
    const ChunkPlan plan(prepared->frames(), SpeechModel::fast);
    ASSERT_EQ(plan.count, 3);
    {
        fs::UniqueFd fd(::open((store / "enhanced.f32").c_str(), O_WRONLY | O_CLOEXEC));
        const FrameRange first = plan.keptRange(0);
        const std::vector<float> noise(static_cast<std::size_t>((first.end - first.start) / 3), 0.25f);
        ASSERT_EQ(::pwrite(fd.get(), noise.data(), noise.size() * 4, 0), static_cast<ssize_t>(noise.size() * 4));
        const float nan = std::nanf("");
        ASSERT_EQ(::pwrite(fd.get(), &nan, 4, (prepared->frames() + plan.keptRange(2).start + 7) * 4), 4);
    }
    const auto planFile = store / VoicePolish::planFileName(settings.polish);
    const std::string written = contents(planFile);
    const std::string key = "\"normalizationDB\":";
    const std::size_t at = written.find(key);
    ASSERT_NE(at, std::string::npos);
    std::ofstream(planFile, std::ios::trunc)
        << written.substr(0, at + key.size()) + "-9.0" + written.substr(written.find_first_of(",}", at));

    settings.destination = out / "after.wav";
    run(*prepared, settings);
    // Two chunks of two channels cleaned again, nothing else.
    EXPECT_EQ(log->calls - cleanedBefore, 4);
    EXPECT_EQ(contents(out / "after.wav"), contents(out / "before.wav"));
    EXPECT_EQ(contents(planFile), written);
}

// Names the destination's file system cannot hold fail before any work with
// a sentence that says so (NAME_MAX of the folder's file system: 255 here).
TEST_F(ExportRoad, ANameTooLongForTheDestinationIsRefusedBeforeAnyWork) {
    const auto prepared = prepare(stereoSpeechCaf());
    const auto longest = out / (std::string(251, 'n') + ".wav");
    run(*prepared, settingsFor(longest));
    EXPECT_TRUE(fs::existsNoFollow(longest));
    const int calls = log->calls;
    try {
        run(*prepared, settingsFor(out / (std::string(252, 'n') + ".wav")));
        ADD_FAILURE() << "a 256-byte name was accepted";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::name);
        EXPECT_EQ(failure.description(),
                  "This file name is too long for the destination drive (at most 255 bytes; letters with accents take "
                  "two or more). Choose a shorter name.");
    }
    EXPECT_EQ(log->calls, calls);
}

TEST_F(ExportRoad, VideoWithAnExportIssueIsRefusedFirst) {
    MediaService::extendedPassthrough = false;
    const auto prepared = prepare(hevcHdrMp4());
    ASSERT_TRUE(prepared->info().videoExportIssue);
    ExportSettings settings = settingsFor(out / "hdr.mp4");
    settings.video = true;
    try {
        run(*prepared, settings);
        ADD_FAILURE() << "expected unsupported";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::unsupported);
        EXPECT_EQ(failure.description(), *prepared->info().videoExportIssue);
    }
    EXPECT_EQ(log->calls, 0);
}

TEST_F(ExportRoad, VideoExportsThroughBothRemuxes) {
    MediaService::extendedPassthrough = false;
    struct Case {
        std::filesystem::path (*fixture)();
        const char* extension;
    };
    for (const Case c : {Case{h264Mp4, "mp4"}, Case{matroskaMovie, "mkv"}, Case{webmMovie, "webm"}}) {
        const auto source = c.fixture();
        SCOPED_TRACE(source.filename().string());
        const auto prepared = prepare(source);
        ExportSettings settings = settingsFor(out / (source.stem().string() + "-clean." + c.extension), 0.7f);
        settings.video = true;
        run(*prepared, settings);
        EXPECT_EQ(videoPacketDigests(settings.destination), videoPacketDigests(source));
        EXPECT_TRUE(std::filesystem::is_empty(prepared->folder()) ||
                    entriesStartingWith(prepared->folder(), "export-").empty());
    }
    // Audio only from a movie, and no video to keep.
    const auto prepared = prepare(h264Mp4());
    run(*prepared, settingsFor(out / "movie-audio.webm"));
    const auto audioOnly = prepare(stereoSpeechCaf());
    ExportSettings noVideo = settingsFor(out / "none.mov");
    noVideo.video = true;
    try {
        run(*audioOnly, noVideo);
        ADD_FAILURE() << "expected invalidVideo";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::invalidVideo);
    }
}

// Samples far beyond full scale (3e29, finite) are no sound: before, the
// M4A export refused them, WAV exported them and Opus exported silence as a
// success. They now get one outcome whatever the export format: the
// recording's samples are invalid, said when it is prepared. Loud samples
// short of that bound export in every format, and none of them silent.
TEST_F(ExportRoad, SamplesBeyondAnySoundAreInvalidForEveryFormat) {
    for (const float peak : {3e29f, 2e6f, 5e5f}) {
        SCOPED_TRACE(peak);
        PlanarAudio samples(2, std::vector<float>(24'000, 0.1f));
        samples[0][12'000] = peak;
        samples[1][12'001] = -peak;
        const auto source = scratch.path() / ("peaks-" + std::to_string(static_cast<double>(peak)) + ".wav");
        writeFloatFile(source, samples, 48'000, true);
        std::shared_ptr<PreparedMedia> prepared;
        try {
            prepared = prepare(source);
        } catch (const Failure& failure) {
            EXPECT_GT(peak, AudioMedia::kLargestSample);
            EXPECT_EQ(failure.description(), "The recording contains invalid audio samples. Try exporting it again from the original source.");
            continue;
        }
        EXPECT_LE(peak, AudioMedia::kLargestSample);
        for (const char* extension : {"wav", "m4a", "opus", "webm"}) {
            SCOPED_TRACE(extension);
            const auto destination = out / ("peaks-" + std::to_string(static_cast<double>(peak)) + "." + extension);
            run(*prepared, settingsFor(destination));
            const PlanarAudio decoded = ffmpegReference(destination, 2);
            float loudest = 0;
            for (float v : decoded[0]) loudest = std::max(loudest, std::fabs(v));
            EXPECT_GT(loudest, 0.01f);
        }
    }
}

// A WebM whose two audio blocks carry a damaged track number (no track of
// the file): the copy holds only blocks of its own tracks, its picture
// unchanged, and its cleaned track decodes whole, as long as the source's
// sound as it is read (the two lost blocks, shorter than the placement's
// tolerance, close up as they do in ffmpeg's decode), so it stays with the
// picture within that tolerance.
TEST_F(ExportRoad, AWebmCopyCarriesNoBlockOfNoTrack) {
    const auto intactPath = scratch.path() / "film.webm";
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=8", "-f", "lavfi",
                 "-i", "sine=frequency=440:sample_rate=48000:duration=8", "-ac", "2", "-c:v", "libvpx-vp9", "-deadline", "realtime",
                 "-cpu-used", "8", "-c:a", "libopus", intactPath.string()});
    const auto source = scratch.path() / "foreign.webm";
    damage::write(source, damage::foreignTrackNumber(damage::read(intactPath), 2, {100, 300}));
    const auto intact = prepare(intactPath);
    const auto prepared = prepare(source);
    ExportSettings settings = settingsFor(out / "copy.webm", 0.5f);
    settings.video = true;
    run(*prepared, settings);
    for (const int track : damage::simpleBlockTracks(damage::read(settings.destination))) EXPECT_TRUE(track == 1 || track == 2) << track;
    // (The ffmpeg tool loses video packets of the damaged source itself.)
    EXPECT_EQ(videoPacketDigests(settings.destination), videoPacketDigests(intactPath));
    const PlanarAudio decoded = ffmpegReference(settings.destination, 2);
    EXPECT_NEAR(static_cast<double>(decoded[0].size()), static_cast<double>(prepared->frames()), 480);
    EXPECT_NEAR(static_cast<double>(decoded[0].size()), static_cast<double>(intact->frames()), 0.1 * 48'000);
}

}  // namespace
}  // namespace bc::testing
