#pragma once
// How long the queue's work has left, from what each job has done and when.
// A plain function over the jobs' timings, so the views' figure is one
// computation and tables test it without running exports.

#include <chrono>
#include <optional>
#include <vector>

#include "Processing/ExportQueue/ExportJob.h"

namespace bc {

struct JobTiming {
    using Date = std::chrono::system_clock::time_point;
    ExportJob::State state = ExportJob::State::queued;
    double fraction = 0;   // of the current stage
    double duration = 0;   // seconds of audio
    int channels = 1;
    bool current = false;  // the job whose run is in progress
    std::optional<Date> started, finished, enhanceStarted, polishStarted, writeStarted;
    double laterShare = 0;  // of the current stage's whole time, for the stages after it
};

// Seconds left for the running and the queued jobs, or none while there is
// no pace to go by. Jobs weigh their channel-seconds of audio. The pace is
// the running job's cleaning once it has done a tenth in two seconds, else
// the finished jobs'. Polishing and writing go at their own pace, once a
// twentieth is done in two seconds; the stages after polishing count as
// the share of its time that the export said they take (laterShare). A
// stage whose share is all done has nothing of it left, so a full bar
// never reads as no estimate. At least one second.
std::optional<double> estimateTimeLeft(const std::vector<JobTiming>& jobs, JobTiming::Date now);

}  // namespace bc
