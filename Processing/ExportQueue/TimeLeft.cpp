#include "Processing/ExportQueue/TimeLeft.h"

#include <algorithm>
#include <cmath>

namespace bc {

std::optional<double> estimateTimeLeft(const std::vector<JobTiming>& jobs, JobTiming::Date now) {
    using State = ExportJob::State;
    const auto seconds = [](JobTiming::Date later, JobTiming::Date earlier) {
        return std::chrono::duration<double>(later - earlier).count();
    };
    const auto weight = [](const JobTiming& job) { return job.duration * static_cast<double>(job.channels); };

    double spent = 0;
    double audio = 0;
    const JobTiming* current = nullptr;
    double queued = 0;
    for (const auto& job : jobs) {
        if (job.current && !current) current = &job;
        if (job.state == State::queued) queued += weight(job);
        if (job.state != State::completed || !job.started || !job.finished) continue;
        spent += seconds(*job.finished, *job.started);
        audio += weight(job);
    }

    std::optional<double> rate;
    if (current && current->state == State::processing && current->enhanceStarted && current->fraction >= 0.1 &&
        seconds(now, *current->enhanceStarted) >= 2) {
        rate = seconds(now, *current->enhanceStarted) /
               (current->fraction * std::max(current->duration, 0.001) * static_cast<double>(current->channels));
    } else if (audio > 0) {
        rate = spent / audio;
    }

    // Polishing and writing (mixing, encoding, checking) have their own
    // pace: the stage's time so far over its share done. Queued jobs go at
    // the finished jobs' rate, or, with none finished yet, at this job's own
    // so far.
    if (current && (current->state == State::polishing || current->state == State::writing)) {
        const auto& began = current->state == State::polishing ? current->polishStarted : current->writeStarted;
        const double f = current->fraction;
        double left = 0;
        if (!(f >= 1)) {
            if (!began || !(f >= 0.05) || seconds(now, *began) < 2) return std::nullopt;
            left = seconds(now, *began) * (1 - f) / f;
        }
        // The writing after the polishing, at the polishing's own pace.
        if (current->state == State::polishing && current->laterShare > 0 && began && f > 0)
            left += seconds(now, *began) / std::min(f, 1.0) * current->laterShare;
        if (queued > 0) {
            if (!rate && current->started && weight(*current) > 0) rate = seconds(now, *current->started) / weight(*current);
            if (!rate || !std::isfinite(*rate)) return std::nullopt;
            return std::max(left + *rate * queued, 1.0);
        }
        return std::max(left, 1.0);
    }
    double remaining = queued;
    if (current) {
        if (current->state != State::processing) return std::nullopt;
        remaining += (1 - std::min(current->fraction, 1.0)) * weight(*current);
        // Cleaned through faster than a pace is taken: the run so far is one.
        if (!rate && current->fraction >= 1 && current->started && weight(*current) > 0)
            rate = seconds(now, *current->started) / weight(*current);
    }
    // A full bar with nothing queued (or nothing at all left): no pace is
    // needed.
    if (remaining <= 0 && (!current || current->fraction >= 1)) return 1.0;
    if (!rate || !std::isfinite(*rate)) return std::nullopt;
    return std::max(*rate * remaining, 1.0);
}

}  // namespace bc
