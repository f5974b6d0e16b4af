// The queue panel's per-job presentation and header texts.
#include <limits>

#include <gtest/gtest.h>

#include "BrindlecoveDirect/Export/QueueTexts.h"

namespace bc::exporting {
namespace {

using State = ExportJob::State;

// Checks the texts and choices the queue panel shows, by calling plain functions with fixed inputs
// and comparing what they return. One test runs each job state through presentRow and then tries
// its edge values: unusable fractions, a kept peak and loudness figures. The other two cover the
// summary line of a request, the time-left wording and the accessible name for removing a job. No
// test needs a fixture, and none depends on another.
TEST(QueueTexts, EachStateHasItsIconIndicatorWordAndAction) {
    struct Row {
        State state;
        const char* icon;
        RowIndicator indicator;
        const char* status;
        RowAction action;
    };
    const Row rows[] = {
        {State::queued, "clock", RowIndicator::none, "Queued", RowAction::remove},
        {State::preparing, "waveform", RowIndicator::spinner, "Preparing", RowAction::none},
        {State::processing, "waveform", RowIndicator::bar, "Cleaning 42%", RowAction::none},
        {State::polishing, "waveform", RowIndicator::bar, "Polishing 42%", RowAction::none},
        {State::writing, "waveform", RowIndicator::bar, "Saving 42%", RowAction::none},
        {State::canceling, "waveform", RowIndicator::spinner, "Canceling…", RowAction::none},
        {State::completed, "checkmark.circle", RowIndicator::none, "Complete", RowAction::reveal},
        {State::canceled, "minus.circle", RowIndicator::none, "Canceled", RowAction::retry},
        {State::failed, "exclamationmark.triangle", RowIndicator::none, "Failed", RowAction::retry},
    };
    for (const Row& row : rows) {
        // The same fraction goes to each state, so rows without a number show that they ignore it.
        // 0.429 is 42.9 percent and must read 42%: the figure is cut down, where rounding would
        // say 43%.
        const RowPresentation p = presentRow(row.state, 0.429);
        EXPECT_EQ(p.icon, row.icon);
        EXPECT_EQ(p.indicator, row.indicator) << row.status;
        EXPECT_EQ(p.status, row.status);
        EXPECT_EQ(p.action, row.action) << row.status;
        // Canceled and failed rows both offer a retry, but only the failed one is a warning.
        EXPECT_EQ(p.warning, row.state == State::failed);
    }
    EXPECT_EQ(presentRow(State::processing, std::numeric_limits<double>::quiet_NaN()).status, "Cleaning 0%");
    EXPECT_EQ(presentRow(State::processing, 0.999).status, "Cleaning 99%");
    // A fraction above 1 stops at a full bar, here 3.0 at 1.0.
    EXPECT_EQ(presentRow(State::polishing, 3.0).barFraction, 1.0);
    EXPECT_EQ(presentRow(State::writing, 0.25).barFraction, 0.25);
    // An export kept over the polish ceiling says the peak it has.
    EXPECT_EQ(presentRow(State::completed, 1.0, -0.84).status, "Complete · peak -0.8 dBTP");
    EXPECT_EQ(presentRow(State::completed, 1.0, -0.84).action, RowAction::reveal);
    // A written file's own figures, in the inspector's words, on their own
    // line; they hold the kept peak too. Only a completed row says them.
    const LoudnessFigures written{-16.23, -1.66};
    EXPECT_EQ(presentRow(State::completed, 1.0, std::nullopt, written).status, "Complete");
    // Unlike the percentages, these figures are rounded to one decimal: -1.66 reads -1.7 and
    // -16.23 reads -16.2.
    EXPECT_EQ(presentRow(State::completed, 1.0, std::nullopt, written).figures, "-16.2 LUFS · peak -1.7 dBTP");
    // With both a kept peak and figures, the peak moves to the figures line and the status goes
    // back to the bare word, so it is not said twice.
    const RowPresentation kept = presentRow(State::completed, 1.0, -0.84, LoudnessFigures{-15.9, -0.84});
    EXPECT_EQ(kept.status, "Complete");
    EXPECT_EQ(kept.figures, "-15.9 LUFS · peak -0.8 dBTP");
    EXPECT_EQ(presentRow(State::completed, 1.0, std::nullopt, LoudnessFigures{-70.0, -200.0}).figures,
              "Silence, nothing to measure");
    EXPECT_EQ(presentRow(State::completed, 1.0).figures, "");
    EXPECT_EQ(presentRow(State::failed, 1.0, std::nullopt, written).figures, "");
    EXPECT_EQ(presentRow(State::writing, 1.0, std::nullopt, written).figures, "");
}

TEST(QueueTexts, SummariesNameAmountModelAndPolish) {
    ExportRequest request;
    request.model = SpeechModel::studio;
    request.amount = 1.0f;
    request.polish.enabled = true;
    EXPECT_EQ(jobSummary(request), "100% cleanup · Studio · Voice polish");
    request.model = SpeechModel::fast;
    request.amount = 0.5f;
    request.polish.enabled = false;
    EXPECT_EQ(jobSummary(request), "50% cleanup · Fast");
    // As a float 0.29 is slightly below 0.29, so times 100 in double it is just under 29. Plain
    // truncation would print 28% here.
    request.amount = 0.29f;
    EXPECT_EQ(jobSummary(request), "29% cleanup · Fast");
}

TEST(QueueTexts, TimeLeftAndRemoveName) {
    EXPECT_EQ(queueTimeLeftText(false, 500), "");
    EXPECT_EQ(queueTimeLeftText(true, std::nullopt), "Estimating…");
    EXPECT_EQ(queueTimeLeftText(true, 60), "About a minute left");
    // Minutes round up: 61 seconds already reads as 2 minutes, and 120 still does.
    EXPECT_EQ(queueTimeLeftText(true, 61), "About 2 min left");
    EXPECT_EQ(queueTimeLeftText(true, 120), "About 2 min left");
    EXPECT_EQ(queueTimeLeftText(true, std::numeric_limits<double>::quiet_NaN()), "Estimating…");
    EXPECT_EQ(queueTimeLeftText(true, -3), "Estimating…");
    EXPECT_EQ(queueTimeLeftText(true, std::numeric_limits<double>::infinity()), "Estimating…");
    EXPECT_EQ(removeAccessibleName("Talk.wav"), "Remove pending export Talk.wav");
}

}  // namespace
}  // namespace bc::exporting
