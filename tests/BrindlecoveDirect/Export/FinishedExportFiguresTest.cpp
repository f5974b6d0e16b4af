// What a finished export's queue row says of its loudness is the file's: a
// real polished export through the real queue, its row's figures read back
// and set against the file measured by our own meter. A lossy file's peak
// is its codec's, below the preview's; a WAV's figures are the preview's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BrindlecoveDirect/Export/QueueTexts.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "Processing/Export/ExportFixtures.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/CodecCeiling.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Polish/PolishMix.h"
#include "Processing/Polish/VoicePolish.h"
#include "Processing/Store/EnhancedStore.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

using namespace std::chrono_literals;

// The two figures of a row's "-16.1 LUFS · peak -1.7 dBTP".
struct RowFigures {
    double lufs = -999.0;
    double peak = -999.0;
};

// Finds the separator, then lets atof read a number on either side of it. For "-16.1 LUFS · peak
// -1.7 dBTP" the first call starts at the line's beginning and stops at the space after -16.1; the
// second starts just past "peak " and gives -1.7. A line without the separator gives nullopt. The
// loudness must open the line, since atof returns 0 when it finds no number.
std::optional<RowFigures> figuresOf(const std::string& line) {
    const std::string peak = " LUFS \u00B7 peak ";
    const auto peakAt = line.find(peak);
    if (peakAt == std::string::npos) return std::nullopt;
    return RowFigures{std::atof(line.c_str()), std::atof(line.c_str() + peakAt + peak.size())};
}

// Runs one export at a time through the real queue on an executor the test steps by hand. The
// fixture owns the enhancement and media services and declares them before the queue, so they are
// destroyed after it.
class FinishedExportFigures : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("finished-figures-");
    std::filesystem::path out = scratch.path() / "out";
    std::shared_ptr<storetest::EngineLog> log = std::make_shared<storetest::EngineLog>();
    std::unique_ptr<EnhancementService> enhancement;
    std::unique_ptr<MediaService> media;
    ManualExecutor executor;
    ManualClock clock;
    std::unique_ptr<ExportQueue> queue;
    PolishSettings polish{true, PolishSettings::Strength::standard, PolishSettings::Target::podcast};

    void SetUp() override {
        std::filesystem::create_directories(out);
        enhancement = halvingEnhancement(scratch.path(), log);
        media = std::make_unique<MediaService>();
        const ExportServices services = exportServicesOver(*media, *enhancement);
        queue = std::make_unique<ExportQueue>(executor, services, clock);
    }
    // The order matters: the run is ended first, then the queue is dropped, then whatever it left
    // on the executor is run. A failed assertion in finish() leaves only finish(), so the other
    // two steps still happen.
    void TearDown() override {
        finish();
        queue.reset();
        executor.runAll();
    }
    // Steps the executor until the queue stops running, sleeping a millisecond only when there was
    // no task to run. The deadline is checked between tasks, so one long task can overrun it. On a
    // timeout the assertion records a failure and returns from here alone; the caller goes on.
    void finish() {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (queue->isRunning() && std::chrono::steady_clock::now() < deadline)
            if (!executor.runOne()) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(queue->isRunning()) << "the export never ended";
    }

    // Returns the job in whatever state it ended, so the caller must check for completion. The
    // request carries no separate format field: the m4a, opus and wav cases share a source and
    // differ only in the destination's name.
    std::shared_ptr<ExportJob> exportTo(const std::filesystem::path& source, const std::string& name, bool video = false) {
        ExportRequest request;
        request.source = source;
        request.destination = out / name;
        request.weights = scratch.path() / "fast.pack";
        request.model = SpeechModel::fast;
        request.polish = polish;
        request.video = video;
        const auto job = queue->enqueue(request);
        finish();
        return job;
    }

    // What the inspector shows for this recording and polish: the report
    // its preview was planned with.
    PolishReport shownReport(const std::filesystem::path& source) {
        const auto prepared = media->prepare(source, std::nullopt);
        // The folder is rebuilt from the recording's cache key plus the model's suffix. Both have
        // to match what the export used for its plan to be found, and the export has to have run
        // first.
        const auto folder = EnhancedStore::folder(prepared->cacheKey() + std::string(SpeechModel(SpeechModel::fast).cacheSuffix()),
                                                  scratch.path() / "EnhancedAudio");
        const auto plan = VoicePolish::readCachedPlan(folder, prepared->frames(),
                                                      AudioMedia::info(prepared->pcm()).channels, polish, true);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a missing plan marks
        // the test failed and the default report is returned instead.
        EXPECT_TRUE(plan.has_value());
        return plan ? reportAtAmount(plan->report, 1.0f) : PolishReport{};
    }
};

// Each case sets three readings side by side: the figures the job recorded, the figures parsed
// back from its row's text, and a fresh measurement of the file on disk. The preview's report is
// compared only for the WAV; for the others it is just printed.
TEST_F(FinishedExportFigures, ALossyRowSaysTheFilesFiguresAndAWavRowThePreviews) {
    struct Case {
        const char* name;
        std::filesystem::path source;
        bool video;
    };
    for (const Case& c : {Case{"talk.m4a", stereoSpeechCaf(), false}, Case{"talk.opus", stereoSpeechCaf(), false},
                          Case{"film.mp4", h264Mp4(), true}, Case{"talk.wav", stereoSpeechCaf(), false}}) {
        const char* name = c.name;
        const std::filesystem::path& source = c.source;
        SCOPED_TRACE(name);
        const auto job = exportTo(source, name, c.video);
        // These two stop the whole test at the first bad case, because the lines below measure the
        // file and dereference written().
        ASSERT_EQ(job->state(), ExportJob::State::completed) << job->error().value_or("");
        ASSERT_TRUE(job->written().has_value());
        const auto file = CodecCeiling::measure(job->request().destination);
        const std::string figures =
            exporting::presentRow(job->state(), job->fraction(), job->keptPeakDB(), job->written()).figures;
        const PolishReport shown = shownReport(source);
        std::printf("%s: row \"%s\"; file %.2f LUFS %.2f dBTP; preview %.2f LUFS %.2f dBTP\n", name, figures.c_str(),
                    file.integratedLUFS, file.truePeakDB, shown.outputLUFS, shown.truePeakDB);
        EXPECT_NEAR(job->written()->integratedLUFS, file.integratedLUFS, 0.1);
        EXPECT_NEAR(job->written()->truePeakDB, file.truePeakDB, 0.1);
        const auto row = figuresOf(figures);
        ASSERT_TRUE(row.has_value()) << figures;
        // The tolerance also has to take in the row's rounding: with one decimal, a file at -16.14
        // shows as -16.1, already 0.04 away.
        EXPECT_NEAR(row->lufs, file.integratedLUFS, 0.1);
        EXPECT_NEAR(row->peak, file.truePeakDB, 0.1);
        // Checked on the number as displayed, for lossy and WAV rows alike.
        EXPECT_LE(row->peak, PolishSettings::defaultCeilingDB);
        // A WAV is written as the preview was planned: its row is the inspector's figures.
        if (std::string(name) == "talk.wav") {
            // Whole strings are compared, so the wording and the rounding must agree with the
            // inspector's, not just the values.
            EXPECT_EQ(figures, preview::polishFigures(shown, true));
        }
    }
}

}  // namespace
}  // namespace bc::testing
