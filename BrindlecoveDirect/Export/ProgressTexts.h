#pragma once
// What the processing sheet and banner say, computed from a snapshot of the
// workspace and the queue. Pure functions: the views only show the results,
// the tests read them as tables.

#include <optional>
#include <string>

#include "Processing/ExportQueue/ExportJob.h"
#include "Processing/Store/ProcessingProgress.h"

namespace bc::exporting {

// The queue's running job as the views need it.
struct CurrentJob {
    ExportJob::State state = ExportJob::State::queued;
    double fraction = 0;
    std::string sourceName;  // last path component of the request's source
};

struct ProcessingSnapshot {
    std::optional<CurrentJob> job;  // the job whose id is the queue's current id
    bool hasPendingWork = false;
    bool isAddingBatch = false;
    bool isCancelingPreview = false;
    ProcessingProgress::Stage stage = ProcessingProgress::Stage::preparing;
    double progress = 0;
    bool hasPrepared = false;
    std::optional<std::string> selectedName;  // last path component of the selection
    int unfinishedJobs = 0;  // every state but completed, canceled, failed
    int completedJobs = 0;
    bool anyQueued = false;
};

std::string processingTitle(const ProcessingSnapshot& s);
std::string processingSubject(const ProcessingSnapshot& s);
std::string processingStage(const ProcessingSnapshot& s);
// None: an indeterminate bar and no percentage.
std::optional<double> processingFraction(const ProcessingSnapshot& s);
bool processingIsCanceling(const ProcessingSnapshot& s);
// "99% of speech cleanup", "40% polished", "30% written"; empty without a
// fraction.
std::string processingPercentText(const ProcessingSnapshot& s);
// "Elapsed " + m:ss of whole seconds, minutes unwrapped; negative is 0:00.
std::string elapsedText(double seconds);
// The time left for the queue's work, as the panel and the processing sheet
// both show it: "Estimating…", "About a minute left", "About 3 min left"; a
// non-finite or negative estimate counts as none.
std::string timeLeftText(std::optional<double> estimateSeconds);
// "Remaining exports: 3 · Completed: 1".
std::string queueLine(const ProcessingSnapshot& s);
std::string processingNote(const ProcessingSnapshot& s);
// The status bar's line while exports run, in the sheet's words: "Exporting
// Talk.wav · 41% of speech cleanup", or the stage while it has no share
// ("Exporting Talk.wav · Reading and preparing audio…", "Starting the next
// export…"). None while no export work is pending.
std::optional<std::string> exportStatusText(const ProcessingSnapshot& s);

enum class CancelAction { cancelCurrentExport, cancelBatch, cancelCleaning };
CancelAction cancelAction(const ProcessingSnapshot& s);
std::string cancelTitle(const ProcessingSnapshot& s);
// "Cancel All Exports" is offered while exports run and one is still queued.
bool offersCancelAll(const ProcessingSnapshot& s);

// Whole minutes rounded up, at least 1; none for a missing or unusable estimate.
std::optional<long long> minutesLeft(std::optional<double> estimateSeconds);

}  // namespace bc::exporting
