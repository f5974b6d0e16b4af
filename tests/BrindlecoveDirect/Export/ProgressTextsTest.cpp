// The processing sheet's and banner's texts as tables over workspace states.
#include <limits>

#include <gtest/gtest.h>

#include "BrindlecoveDirect/Export/ProgressTexts.h"

namespace bc::exporting {
namespace {

using State = ExportJob::State;
using Stage = ProcessingProgress::Stage;

// Builds the state around one unfinished current export, half done unless a fraction is given. The
// tests then change single fields of the result, so a changed text can be traced to the field that
// was set.
ProcessingSnapshot withJob(State state, double fraction = 0.5) {
    ProcessingSnapshot s;
    s.job = CurrentJob{state, fraction, "Talk.mov"};
    // Pending work and the count of one go with the job even when a test passes a finished state
    // such as completed, as when the queue has not yet moved on from it.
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
    // The snapshots carry the same fraction of 0.5 in all rows, so whether there is a bar is
    // decided by the state alone: a canceling job still holds its 0.5 and must show none.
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
    // A recording is selected here too, yet the subject speaks of the batch: adding a batch
    // outranks the selected name.
    ProcessingSnapshot batch;
    batch.isAddingBatch = true;
    batch.selectedName = "A.wav";
    EXPECT_EQ(processingTitle(batch), "Preparing batch exports");
    EXPECT_EQ(processingSubject(batch), "Checking session recordings…");
    EXPECT_EQ(processingStage(batch), "Checking recordings and output names…");
    EXPECT_EQ(cancelTitle(batch), "Cancel Batch");
    EXPECT_FALSE(processingFraction(batch));

    // Between two exports there is no current job while work is still pending. That pair alone
    // must give a text of its own.
    ProcessingSnapshot between;
    between.hasPendingWork = true;
    EXPECT_EQ(processingStage(between), "Starting the next export…");

    // The stage stays at enhancing, which yields a fraction in the table below. The cancel flag
    // has to win over it for the text and for the bar.
    ProcessingSnapshot canceling;
    canceling.isCancelingPreview = true;
    canceling.stage = Stage::enhancing;
    EXPECT_EQ(processingStage(canceling), "Canceling preview…");
    EXPECT_TRUE(processingIsCanceling(canceling));
    EXPECT_FALSE(processingFraction(canceling));
    EXPECT_EQ(processingNote(canceling), "Finishing the current operation safely. Completed exports are kept.");

    // The preview's work: voice polish alone is named as polish, not cleaning.
    struct Row {
        Stage stage;
        bool prepared;
        const char* text;
        const char* percent;
        const char* title;
        const char* cancel;
    };
    const char* cleaning = "Cleaning your recording";
    // The two decoding rows differ in the prepared flag alone, which separates reading the file
    // from getting the model ready. An empty percent marks a stage without a measurable share.
    const Row rows[] = {
        {Stage::enhancing, true, "Cleaning the whole recording…", "25% of speech cleanup", cleaning, "Cancel Cleaning"},
        {Stage::polishing, true, "Polishing the voice (clarity and loudness)…", "25% polished",
         "Polishing your recording", "Cancel Voice Polish"},
        {Stage::writing, true, "Opening the cleaned recording…", "", cleaning, "Cancel Cleaning"},
        {Stage::preparing, false, "Reading your recording…", "", cleaning, "Cancel Cleaning"},
        {Stage::decoding, false, "Reading your recording…", "", cleaning, "Cancel Cleaning"},
        {Stage::decoding, true, "Preparing the speech model…", "", cleaning, "Cancel Cleaning"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // No job and no selected name are set, so the subject falls back to the plain word
        // "Recording".
        ProcessingSnapshot s;
        s.stage = row.stage;
        s.hasPrepared = row.prepared;
        s.progress = 0.25;
        EXPECT_EQ(processingStage(s), row.text);
        // The first character of an empty string is 0, so the percent column also says whether a
        // fraction is expected. Progress is 0.25 in all rows, so a missing one comes from the
        // stage.
        EXPECT_EQ(processingFraction(s).has_value(), *row.percent != 0);
        EXPECT_EQ(processingPercentText(s), row.percent);
        EXPECT_EQ(processingTitle(s), row.title);
        EXPECT_EQ(processingSubject(s), "Recording");
        EXPECT_EQ(cancelTitle(s), row.cancel);
        EXPECT_EQ(processingNote(s).find("cleaned so you can listen") != std::string::npos,
                  row.stage != Stage::polishing);
    }
}

TEST(ProgressTexts, PercentagesAreClampedAndTruncated) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double fraction;
        const char* text;
    };
    // 0.999 is 99.9 percent and is cut to 99, so 100 never shows before the work is through. 1.7
    // is held to 100 and -0.2 to 0. NaN needs care of its own: comparisons with it are false, so
    // an ordinary clamp lets it pass.
    for (Row row : {Row{0.999, "99% of speech cleanup"}, Row{1.7, "100% of speech cleanup"},
                    Row{-0.2, "0% of speech cleanup"}, Row{nan, "0% of speech cleanup"}})
        EXPECT_EQ(processingPercentText(withJob(State::processing, row.fraction)), row.text);
    // Each stage's share says what it measures.
    struct StageRow {
        State state;
        const char* text;
    };
    // One fraction, 0.3, goes through five states. Preparing and canceling give an empty text
    // rather than a percentage that measures nothing.
    for (StageRow row : {StageRow{State::processing, "30% of speech cleanup"}, StageRow{State::polishing, "30% polished"},
                         StageRow{State::writing, "30% written"}, StageRow{State::preparing, ""},
                         StageRow{State::canceling, ""}})
        EXPECT_EQ(processingPercentText(withJob(row.state, 0.3)), row.text) << ExportJob::rawValue(row.state);
}

TEST(ProgressTexts, ElapsedAndRemainingTimes) {
    EXPECT_EQ(elapsedText(59.9), "Elapsed 0:59");
    // Minutes run on past the hour: 3725 seconds are 62 × 60 + 5, so 62:05 and not 1:02:05.
    EXPECT_EQ(elapsedText(3725), "Elapsed 62:05");
    // A negative or NaN time, as a clock set back might give, reads as zero.
    EXPECT_EQ(elapsedText(-4), "Elapsed 0:00");
    EXPECT_EQ(elapsedText(std::numeric_limits<double>::quiet_NaN()), "Elapsed 0:00");
    // The time left is the panel's own text (QueueTexts), shown alike here.
    EXPECT_EQ(timeLeftText(0.5), "About a minute left");
    // Minutes are rounded up: 60.5 seconds are just over one minute and read as two, while half a
    // second still reads as a minute.
    EXPECT_EQ(timeLeftText(60.5), "About 2 min left");
}

TEST(ProgressTexts, CancelButtonsFollowTheQueue) {
    // With one job running and none waiting, canceling everything would do the same as canceling
    // the current export, so it is not offered.
    auto running = withJob(State::processing);
    EXPECT_EQ(cancelTitle(running), "Cancel Current Export");
    EXPECT_FALSE(offersCancelAll(running));
    running.anyQueued = true;
    running.unfinishedJobs = 3;
    running.completedJobs = 1;
    EXPECT_TRUE(offersCancelAll(running));
    EXPECT_EQ(queueLine(running), "Remaining exports: 3 · Completed: 1");
    // A search from the end that may start no later than position 0 can match at the very
    // beginning alone, so this checks the note's opening words and leaves the rest free.
    EXPECT_EQ(processingNote(running).rfind("Keep Working closes this panel", 0), 0u);
    EXPECT_NE(processingNote(running).find("Keep this computer awake"), std::string::npos);
}

}  // namespace
}  // namespace bc::exporting
