// The processing sheet's and banner's texts as tables over workspace states.
#include <limits>

#include <gtest/gtest.h>

#include "BrindlecoveDirect/Export/ProgressTexts.h"

namespace bc::views {
namespace {

using State = ExportJob::State;
using Stage = ProcessingProgress::Stage;

ProcessingSnapshot withJob(State state, double fraction = 0.5) {
    ProcessingSnapshot s;
    s.job = CurrentJob{state, fraction, "Talk.mov"};
    s.hasPendingWork = true;
    s.unfinishedJobs = 1;
    return s;
}

TEST(ProgressTexts, ARunningJobNamesItsStageAndShowsAFractionWhileCleaningPolishingOrWriting) {
    struct Row {
        State state;
        const char* stage;
        bool determinate;
    };
    const Row rows[] = {
        {State::queued, "Reading and preparing audio…", false},
        {State::preparing, "Reading and preparing audio…", false},
        {State::processing, "Reducing background noise…", true},
        {State::polishing, "Polishing the voice (clarity and loudness)…", true},
        {State::writing, "Saving and checking the export…", true},
        {State::canceling, "Canceling and removing unfinished output…", false},
        {State::completed, "Finishing export…", false},
        {State::canceled, "Finishing export…", false},
        {State::failed, "Finishing export…", false},
    };
    for (const Row& row : rows) {
        const auto s = withJob(row.state);
        EXPECT_EQ(processingStage(s), row.stage);
        EXPECT_EQ(processingFraction(s).has_value(), row.determinate) << row.stage;
        EXPECT_EQ(processingTitle(s), "Exporting cleaned recordings");
        EXPECT_EQ(processingSubject(s), "Talk.mov");
        EXPECT_EQ(processingIsCanceling(s), row.state == State::canceling);
    }
}

TEST(ProgressTexts, WithoutAJobTheFirstMatchingRuleSpeaks) {
    ProcessingSnapshot batch;
    batch.isAddingBatch = true;
    batch.selectedName = "A.wav";
    EXPECT_EQ(processingTitle(batch), "Preparing batch exports");
    EXPECT_EQ(processingSubject(batch), "Checking session recordings…");
    EXPECT_EQ(processingStage(batch), "Checking recordings and output names…");
    EXPECT_EQ(cancelTitle(batch), "Cancel Batch");
    EXPECT_FALSE(processingFraction(batch));

    ProcessingSnapshot between;
    between.hasPendingWork = true;
    EXPECT_EQ(processingStage(between), "Starting the next export…");

    ProcessingSnapshot canceling;
    canceling.isCancelingPreview = true;
    canceling.stage = Stage::enhancing;
    EXPECT_EQ(processingStage(canceling), "Canceling preview…");
    EXPECT_TRUE(processingIsCanceling(canceling));
    EXPECT_FALSE(processingFraction(canceling));
    EXPECT_EQ(processingNote(canceling), "Finishing the current operation safely. Completed exports are kept.");

    struct Row {
        Stage stage;
        bool prepared;
        const char* text;
        bool determinate;
    };
    const Row rows[] = {
        {Stage::enhancing, true, "Cleaning the whole recording…", true},
        {Stage::polishing, true, "Polishing the voice (clarity and loudness)…", true},
        {Stage::writing, true, "Opening the cleaned recording…", false},
        {Stage::preparing, false, "Reading your recording…", false},
        {Stage::decoding, false, "Reading your recording…", false},
        {Stage::decoding, true, "Preparing the speech model…", false},
    };
    for (const Row& row : rows) {
        ProcessingSnapshot s;
        s.stage = row.stage;
        s.hasPrepared = row.prepared;
        s.progress = 0.25;
        EXPECT_EQ(processingStage(s), row.text);
        EXPECT_EQ(processingFraction(s).has_value(), row.determinate) << row.text;
        EXPECT_EQ(processingTitle(s), "Cleaning your recording");
        EXPECT_EQ(processingSubject(s), "Recording");
        EXPECT_EQ(cancelTitle(s), "Cancel Cleaning");
    }
}

TEST(ProgressTexts, PercentagesAreClampedAndTruncated) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double fraction;
        const char* text;
    };
    for (Row row : {Row{0.999, "99% of speech cleanup"}, Row{1.7, "100% of speech cleanup"},
                    Row{-0.2, "0% of speech cleanup"}, Row{nan, "0% of speech cleanup"}})
        EXPECT_EQ(processingPercentText(withJob(State::processing, row.fraction)), row.text);
    EXPECT_EQ(processingPercentText(withJob(State::writing, 0.5)), "50% of speech cleanup");
    EXPECT_EQ(processingPercentText(withJob(State::preparing, 0.5)), "");
}

TEST(ProgressTexts, ElapsedAndRemainingTimes) {
    EXPECT_EQ(elapsedText(59.9), "Elapsed 0:59");
    EXPECT_EQ(elapsedText(3725), "Elapsed 62:05");
    EXPECT_EQ(elapsedText(-4), "Elapsed 0:00");
    EXPECT_EQ(elapsedText(std::numeric_limits<double>::quiet_NaN()), "Elapsed 0:00");
    EXPECT_EQ(remainingCleanupText(0.5), "About 1 min of cleanup left");
    EXPECT_EQ(remainingCleanupText(60), "About 1 min of cleanup left");
    EXPECT_EQ(remainingCleanupText(60.5), "About 2 min of cleanup left");
    EXPECT_EQ(remainingCleanupText(std::nullopt), "Estimating time…");
    EXPECT_EQ(remainingCleanupText(-3), "Estimating time…");
    EXPECT_EQ(remainingCleanupText(std::numeric_limits<double>::infinity()), "Estimating time…");
}

TEST(ProgressTexts, CancelButtonsFollowTheQueue) {
    auto running = withJob(State::processing);
    EXPECT_EQ(cancelTitle(running), "Cancel Current Export");
    EXPECT_FALSE(offersCancelAll(running));
    running.anyQueued = true;
    running.unfinishedJobs = 3;
    running.completedJobs = 1;
    EXPECT_TRUE(offersCancelAll(running));
    EXPECT_EQ(queueLine(running), "Remaining exports: 3 · Completed: 1");
    EXPECT_EQ(processingNote(running).rfind("Keep Working closes this panel", 0), 0u);
    EXPECT_NE(processingNote(running).find("Keep this computer awake"), std::string::npos);
}

}  // namespace
}  // namespace bc::views
