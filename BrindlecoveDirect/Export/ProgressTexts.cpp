/*
 * Turns a processing snapshot into the words and numbers the sheet, the banner and the status line
 * show. The functions keep no state and read only their arguments, so the same snapshot gives the
 * same texts. Export work takes precedence over the preview: the preview's stage and progress
 * count only when no job is current, no export is pending and no batch is being added.
 * processingFraction is the common source for the bar and the percentage text, which therefore
 * appear and vanish together.
 */
#include "BrindlecoveDirect/Export/ProgressTexts.h"

#include <cmath>
#include <fmt/format.h>

#include "BrindlecoveDirect/Toolkit/PercentText.h"
#include "platform/text/Format.h"

namespace bc::exporting {

using State = ExportJob::State;
using Stage = ProcessingProgress::Stage;

namespace {

// The preview's own work, not an export's or a batch's, is the voice polish.
bool previewPolishes(const ProcessingSnapshot& s) {
    // The session's stage can read polishing while an export is what the user sees, so every other
    // kind of work is ruled out first.
    return !s.job && !s.hasPendingWork && !s.isAddingBatch && !s.isCancelingPreview && s.stage == Stage::polishing;
}

}  // namespace

// Pending exports win over a batch here, while the subject and the stage test the batch first.
// With both set and no current job, the title reads "Exporting cleaned recordings" above "Checking
// session recordings…".
std::string processingTitle(const ProcessingSnapshot& s) {
    if (s.hasPendingWork) return "Exporting cleaned recordings";
    if (s.isAddingBatch) return "Preparing batch exports";
    // Voice polish alone (the cleaning was kept) is no cleaning.
    if (previewPolishes(s)) return "Polishing your recording";
    return "Cleaning your recording";
}

std::string processingSubject(const ProcessingSnapshot& s) {
    if (s.job) return s.job->sourceName;
    if (s.isAddingBatch) return "Checking session recordings…";
    if (s.selectedName) return *s.selectedName;
    return "Recording";
}

std::string processingStage(const ProcessingSnapshot& s) {
    if (s.job) {
        // Every state is listed without a default, so a compiler that checks enum switches can
        // point out a state added later.
        switch (s.job->state) {
        case State::queued:
        case State::preparing: return "Reading and preparing audio…";
        case State::processing: return "Reducing background noise…";
        case State::polishing: return "Polishing the voice (clarity and loudness)…";
        case State::writing: return "Saving and checking the export…";
        case State::canceling: return "Canceling and removing unfinished output…";
        // A job that has ended can still be the current one for a moment, so it gets a text that
        // does not tell how it ended.
        case State::completed:
        case State::canceled:
        case State::failed: return "Finishing export…";
        }
    }
    if (s.isAddingBatch) return "Checking recordings and output names…";
    if (s.hasPendingWork) return "Starting the next export…";
    if (s.isCancelingPreview) return "Canceling preview…";
    switch (s.stage) {
    case Stage::enhancing: return "Cleaning the whole recording…";
    case Stage::polishing: return "Polishing the voice (clarity and loudness)…";
    case Stage::writing: return "Opening the cleaned recording…";
    case Stage::preparing:
    // Both early stages share a text that depends on the recording: once it is prepared, what
    // remains is the model.
    case Stage::decoding: return s.hasPrepared ? "Preparing the speech model…" : "Reading your recording…";
    }
    return {};
}

std::optional<double> processingFraction(const ProcessingSnapshot& s) {
    if (s.job) {
        // Writing reports its own share (mix, encode, check): an export
        // whose cleaning was kept shows it move too.
        if (s.job->state == State::processing || s.job->state == State::polishing || s.job->state == State::writing)
            return toolkit::clampedFraction(s.job->fraction);
        // Returns here rather than falling through, so the preview's progress is never shown as
        // the job's.
        return std::nullopt;
    }
    if (s.hasPendingWork || s.isAddingBatch || s.isCancelingPreview) return std::nullopt;
    if (s.stage == Stage::enhancing || s.stage == Stage::polishing) return toolkit::clampedFraction(s.progress);
    return std::nullopt;
}

// A current job decides alone: while it runs, a preview being canceled does not disable the cancel
// button.
bool processingIsCanceling(const ProcessingSnapshot& s) {
    if (s.job) return s.job->state == State::canceling;
    if (s.hasPendingWork || s.isAddingBatch) return false;
    return s.isCancelingPreview;
}

std::string processingPercentText(const ProcessingSnapshot& s) {
    const auto fraction = processingFraction(s);
    // The empty text also tells exportStatusText to show the stage instead.
    if (!fraction) return {};
    const std::string percent = formatInteger(toolkit::wholePercent(*fraction));
    // Each stage's own share: writing and polishing are not cleanup.
    if (s.job && s.job->state == State::writing) return fmt::format("{}% written", percent);
    if ((s.job && s.job->state == State::polishing) || previewPolishes(s)) return fmt::format("{}% polished", percent);
    return fmt::format("{}% of speech cleanup", percent);
}

// Fractions of a second are cut off and minutes do not roll over into hours: 65.9 gives "Elapsed
// 1:05" and 3725 gives "Elapsed 62:05". Negative, infinite and NaN values give 0:00, since
// converting the latter two to an integer is undefined.
std::string elapsedText(double seconds) {
    long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    return fmt::format("Elapsed {}:{:02}", whole / 60, whole % 60);
}

// Rounds up to whole minutes, so 61 seconds gives 2. No estimate, a negative one or one that is
// not finite gives nothing, which timeLeftText shows as "Estimating…".
std::optional<long long> minutesLeft(std::optional<double> estimateSeconds) {
    if (!estimateSeconds || !std::isfinite(*estimateSeconds) || *estimateSeconds < 0) return std::nullopt;
    const double minutes = std::ceil(*estimateSeconds / 60.0);
    // Estimates of days are still texts, never an overflowing conversion.
    if (minutes > 1e12) return 1'000'000'000'000LL;
    // An estimate of 0 seconds rounds to 0 minutes and is raised to 1, so the text never promises
    // zero minutes.
    return std::max(1LL, static_cast<long long>(minutes));
}

std::string timeLeftText(std::optional<double> estimateSeconds) {
    const auto minutes = minutesLeft(estimateSeconds);
    if (!minutes) return "Estimating…";
    if (*minutes <= 1) return "About a minute left";
    return fmt::format("About {} min left", formatInteger(*minutes));
}

std::string queueLine(const ProcessingSnapshot& s) {
    return fmt::format("Remaining exports: {} · Completed: {}", formatInteger(s.unfinishedJobs),
                       formatInteger(s.completedJobs));
}

std::string processingNote(const ProcessingSnapshot& s) {
    // Tested first because a job being canceled usually still counts as pending work, and the note
    // below would then say that exports continue.
    if (processingIsCanceling(s)) return "Finishing the current operation safely. Completed exports are kept.";
    if (s.hasPendingWork || s.isAddingBatch)
        return "Keep Working closes this panel while exports continue. You can also minimize the app. Keep this "
               "computer awake; closing the lid may pause processing.";
    if (previewPolishes(s))
        return "Voice polish is being applied to the whole recording so you can listen to all of it before "
               "exporting. The result is saved so exporting afterwards is quick. You can close this panel and keep "
               "working.";
    return "The whole recording is being cleaned so you can listen to all of it before exporting. Longer "
           "recordings take longer, and the result is saved so exporting afterwards is quick. You can close this "
           "panel and keep working.";
}

// Works with the smaller exportSnapshot: past the first test an export is pending or a batch is
// being added, so processingStage returns before it reads any preview field. A job halfway through
// writing talk.wav gives "Exporting talk.wav · 50% written".
std::optional<std::string> exportStatusText(const ProcessingSnapshot& s) {
    if (!s.hasPendingWork && !s.isAddingBatch) return std::nullopt;
    if (!s.job) return processingStage(s);
    const std::string percent = processingPercentText(s);
    return fmt::format("Exporting {} · {}", s.job->sourceName, percent.empty() ? processingStage(s) : percent);
}

// Keep this order equal to the tests in cancelCurrent, which carries out the action named here.
CancelAction cancelAction(const ProcessingSnapshot& s) {
    if (s.hasPendingWork) return CancelAction::cancelCurrentExport;
    if (s.isAddingBatch) return CancelAction::cancelBatch;
    return CancelAction::cancelCleaning;
}

std::string cancelTitle(const ProcessingSnapshot& s) {
    switch (cancelAction(s)) {
    case CancelAction::cancelCurrentExport: return "Cancel Current Export";
    case CancelAction::cancelBatch: return "Cancel Batch";
    case CancelAction::cancelCleaning: return previewPolishes(s) ? "Cancel Voice Polish" : "Cancel Cleaning";
    }
    return {};
}

// With nothing queued behind the running export, canceling the current one is enough. `anyQueued`
// is filled only by processingSnapshot, so a snapshot from exportSnapshot gives false.
bool offersCancelAll(const ProcessingSnapshot& s) { return s.hasPendingWork && s.anyQueued; }

}  // namespace bc::exporting
