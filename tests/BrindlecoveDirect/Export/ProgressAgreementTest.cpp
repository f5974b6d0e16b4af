// One table of export and cleaning states with what every view says of each:
// the queue row, the queue header, the processing sheet and the status bar.
// The views read one figure each; a state where two of them disagree (a row
// "Finishing" beside "25% written", a header "Estimating…" beside a time
// left) is the fault this table catches.
#include <chrono>
#include <optional>
#include <vector>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "BrindlecoveDirect/Export/ProgressTexts.h"
#include "BrindlecoveDirect/Export/QueueTexts.h"
#include "BrindlecoveDirect/Preview/PreviewTexts.h"
#include "BrindlecoveDirect/Toolkit/PercentText.h"
#include "Processing/ExportQueue/TimeLeft.h"

namespace bc::exporting {
namespace {

using State = ExportJob::State;

// The first whole number in a text, or none.
std::optional<int> figure(const std::string& text) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("[0-9]+"))) return std::nullopt;
    return std::stoi(m.str());
}

TEST(ProgressAgreement, EveryViewShowsTheSameFigureInTheSameWordsForEachState) {
    struct Row {
        const char* name;
        State state;
        double fraction;
        bool pendingWork;
        std::optional<double> estimate;  // the queue's time left, seconds
        const char* queueRow;
        const char* queueHeader;
        const char* sheetStage;
        const char* sheetPercent;
        const char* sheetTimeLeft;  // shown while a job is current
    };
    const Row rows[] = {
        {"estimating", State::processing, 0.0, true, std::nullopt, "Cleaning 0%", "Estimating…",
         "Reducing background noise…", "0% of speech cleanup", "Estimating…"},
        {"cleaning with time left", State::processing, 0.419, true, 139.0, "Cleaning 41%", "About 3 min left",
         "Reducing background noise…", "41% of speech cleanup", "About 3 min left"},
        {"polishing", State::polishing, 0.999, true, 61.0, "Polishing 99%", "About 2 min left",
         "Polishing the voice (clarity and loudness)…", "99% polished", "About 2 min left"},
        {"saving", State::writing, 0.257, true, 30.0, "Saving 25%", "About a minute left",
         "Saving and checking the export…", "25% written", "About a minute left"},
        {"finishing, the next export to come", State::completed, 1.0, true, std::nullopt, "Complete", "Estimating…",
         "Finishing export…", "", "Estimating…"},
        {"done", State::completed, 1.0, false, std::nullopt, "Complete", "", "Finishing export…", "", "Estimating…"},
        {"failed", State::failed, 0.4, false, std::nullopt, "Failed", "", "Finishing export…", "", "Estimating…"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProcessingSnapshot s;
        s.job = CurrentJob{row.state, row.fraction, "Talk.mov"};
        s.hasPendingWork = row.pendingWork;
        const RowPresentation queueRow = presentRow(row.state, row.fraction);
        const std::string header = queueTimeLeftText(row.pendingWork, row.estimate);
        const std::string percent = processingPercentText(s);
        EXPECT_EQ(queueRow.status, row.queueRow);
        EXPECT_EQ(header, row.queueHeader);
        EXPECT_EQ(processingStage(s), row.sheetStage);
        EXPECT_EQ(percent, row.sheetPercent);
        EXPECT_EQ(timeLeftText(row.estimate), row.sheetTimeLeft);
        // The same figure in the row, on the sheet and in the bars.
        EXPECT_EQ(figure(queueRow.status), figure(percent));
        const auto fraction = processingFraction(s);
        if (fraction) {
            EXPECT_EQ(toolkit::wholePercent(queueRow.barFraction), *figure(percent));
            EXPECT_EQ(toolkit::wholePercent(*fraction), *figure(percent));
        }
        // The header and the sheet show the one estimate alike while work is
        // left, and the status bar the sheet's figure.
        if (row.pendingWork) {
            EXPECT_EQ(header, timeLeftText(row.estimate));
            ASSERT_TRUE(exportStatusText(s));
            EXPECT_EQ(figure(*exportStatusText(s)), figure(percent));
        } else {
            EXPECT_FALSE(exportStatusText(s));
        }
    }
}

// The status bar under a cleaning preview says the figure the processing
// sheet says of the same cleaning, and past a minute the sheet's minutes
// for the same time left (under one, each keeps its own sentence).
TEST(ProgressAgreement, TheStatusBarAndTheSheetAgreeOnACleaningsPercentAndMinutes) {
    struct Row {
        double fraction;
        double elapsed;  // the time left is elapsed × (1 − fraction) / fraction
        const char* statusBar;
        const char* sheetPercent;
        const char* sheetTimeLeft;
    };
    const Row rows[] = {
        {0.0, 2, "Cleaning with Fast · 0%", "0% of speech cleanup", "Estimating…"},
        {0.419, 100, "Cleaning with Fast · 41% · about 3 min left", "41% of speech cleanup", "About 3 min left"},
        {0.999, 30000, "Cleaning with Fast · 99% · under a minute left", "99% of speech cleanup", "About a minute left"},
        {0.5, 120, "Cleaning with Fast · 50% · about 2 min left", "50% of speech cleanup", "About 2 min left"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.statusBar);
        ProcessingSnapshot s;
        s.stage = ProcessingProgress::Stage::enhancing;
        s.progress = row.fraction;
        s.hasPrepared = true;
        const std::string bar = preview::cleaningProgressText(SpeechModel::fast, row.fraction, row.elapsed);
        const std::optional<double> left =
            row.fraction > 0 ? std::optional(row.elapsed * (1 - row.fraction) / row.fraction) : std::nullopt;
        EXPECT_EQ(bar, row.statusBar);
        EXPECT_EQ(processingPercentText(s), row.sheetPercent);
        EXPECT_EQ(timeLeftText(left), row.sheetTimeLeft);
        EXPECT_EQ(figure(bar), figure(processingPercentText(s)));
    }
}

// The time left the queue header and the sheet show, computed from the
// running job's timings as the queue does, against the banner's bar: a bar
// that has filled never stands beside "Estimating…", and a stage with a
// share of its own gives a figure once it has a pace.
TEST(ProgressAgreement, TheTimeLeftBesideTheBannersBarIsAFigureOnceTheBarHasOne) {
    using namespace std::chrono_literals;
    const JobTiming::Date now{std::chrono::hours(1000)};
    struct Row {
        const char* name;
        State state;
        double fraction;
        std::chrono::seconds inStage;  // since the stage began
        bool nextQueued;               // a 60 s job waits
        const char* header;
        const char* bar;               // the status bar's line in the banner's words
        double laterShare = 0;         // the writing to come, as a share of the polishing's time
    };
    const Row rows[] = {
        {"cleaned through in a second", State::processing, 1.0, 1s, false, "About a minute left",
         "Exporting Talk.mov · 100% of speech cleanup"},
        {"cleaned through, the next to come", State::processing, 1.0, 1s, true, "About a minute left",
         "Exporting Talk.mov · 100% of speech cleanup"},
        {"polished through at once", State::polishing, 1.0, 1s, false, "About a minute left",
         "Exporting Talk.mov · 100% polished"},
        {"polishing at its own pace", State::polishing, 0.25, 60s, false, "About 3 min left",
         "Exporting Talk.mov · 25% polished"},
        {"polishing, no pace yet", State::polishing, 0.25, 1s, false, "Estimating…",
         "Exporting Talk.mov · 25% polished"},
        {"polished, the writing to come", State::polishing, 1.0, 40s, false, "About 2 min left",
         "Exporting Talk.mov · 100% polished", 3.0},
        {"polishing, the writing to come", State::polishing, 0.5, 20s, false, "About 3 min left",
         "Exporting Talk.mov · 50% polished", 3.0},
        {"written through at once", State::writing, 1.0, 1s, true, "About a minute left",
         "Exporting Talk.mov · 100% written"},
        {"cleaning, no pace yet", State::processing, 0.05, 1s, false, "Estimating…",
         "Exporting Talk.mov · 5% of speech cleanup"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JobTiming running;
        running.state = row.state;
        running.fraction = row.fraction;
        running.duration = 60;
        running.current = true;
        running.laterShare = row.laterShare;
        running.started = now - row.inStage - 1s;
        const JobTiming::Date began = now - row.inStage;
        (row.state == State::processing ? running.enhanceStarted
                                        : row.state == State::polishing ? running.polishStarted : running.writeStarted) =
            began;
        if (row.state != State::processing) running.enhanceStarted = running.started;
        std::vector<JobTiming> jobs{running};
        if (row.nextQueued) jobs.push_back(JobTiming{State::queued, 0, 60, 1});
        const auto estimate = estimateTimeLeft(jobs, now);

        ProcessingSnapshot s;
        s.job = CurrentJob{row.state, row.fraction, "Talk.mov"};
        s.hasPendingWork = true;
        const auto fraction = processingFraction(s);
        ASSERT_TRUE(fraction);
        EXPECT_EQ(queueTimeLeftText(true, estimate), row.header);
        EXPECT_EQ(timeLeftText(estimate), row.header);
        EXPECT_EQ(exportStatusText(s), row.bar);
        if (*fraction >= 1) {
            EXPECT_NE(queueTimeLeftText(true, estimate), "Estimating…");
        }
    }
}

}  // namespace
}  // namespace bc::exporting
