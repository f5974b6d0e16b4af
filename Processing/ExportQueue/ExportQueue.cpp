/*
 * Runs queued exports through a coroutine worker on the main executor, while decoding and
 * exporting block a thread of the pool. enqueue and retry start the worker; it takes one queued
 * job at a time, awaits runJob and turns its return or exception into the job's final state.
 * Progress comes back as posts to the main executor, which end in applyProgress. Finished jobs
 * stay in jobs_ until clearFinished, so the counts, the estimate and retry all read the same list.
 */
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/ExportQueue/TimeLeft.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "Processing/Media/MediaTypes.h"
#include "platform/concurrency/RunBlocking.h"
#include "platform/text/Format.h"

namespace bc {

ExportQueue::ExportQueue(MainExecutor& executor, ExportServices services, Clock& clock, QObject* parent)
    : QObject(parent),
      executor_(executor),
      services_(std::move(services)),
      clock_(clock),
      self_(std::make_shared<ExportQueue*>(this)) {}

ExportQueue::~ExportQueue() {
    // Late progress posts find the queue gone; a running job is asked to stop.
    *self_ = nullptr;
    if (currentTask_) currentTask_->cancel();
    if (worker_) worker_->cancel();
}

bool ExportQueue::hasPendingWork() const {
    // The current job has already left the queued state, so only this flag accounts for it.
    if (isRunning_) return true;
    return std::any_of(jobs_.begin(), jobs_.end(),
                       [](const auto& job) { return job->state() == ExportJob::State::queued; });
}

namespace {
int countIn(const std::vector<std::shared_ptr<ExportJob>>& jobs, ExportJob::State state) {
    return static_cast<int>(
        std::count_if(jobs.begin(), jobs.end(), [state](const auto& job) { return job->state() == state; }));
}
}  // namespace

int ExportQueue::completedJobs() const { return countIn(jobs_, ExportJob::State::completed); }
int ExportQueue::failedJobs() const { return countIn(jobs_, ExportJob::State::failed); }
int ExportQueue::canceledJobs() const { return countIn(jobs_, ExportJob::State::canceled); }

std::string ExportQueue::summary() const { return summary(completedJobs(), failedJobs(), canceledJobs()); }

std::string ExportQueue::summary(int completed, int failed, int canceled) {
    return formatInteger(completed) + " completed · " + formatInteger(failed) + " failed · " + formatInteger(canceled) +
           " canceled";
}

std::shared_ptr<ExportJob> ExportQueue::job(const QUuid& id) const {
    for (const auto& job : jobs_)
        if (job->id() == id) return job;
    return nullptr;
}

void ExportQueue::watch(const std::shared_ptr<ExportJob>& job) {
    const QUuid id = job->id();
    // The slot holds the id and not the job, so the connection does not keep the job alive. It
    // lasts across retries, which therefore need no second watch.
    connect(job.get(), &ExportJob::changed, this, [this, id](ExportJob::Field) { emit jobChanged(id); });
}

std::shared_ptr<ExportJob> ExportQueue::enqueue(ExportRequest request, std::shared_ptr<PreparedMedia> prepared,
                                                std::optional<std::filesystem::path> accessURL) {
    auto job = std::make_shared<ExportJob>(std::move(request), std::move(prepared), std::move(accessURL));
    // Watched and listed before the worker starts, so the first state changes are announced and
    // the scan finds the job. If a worker exists already, its next scan picks the job up.
    watch(job);
    jobs_.push_back(job);
    emit changed(Field::jobs);
    startWorker();
    return job;
}

void ExportQueue::setCurrentID(std::optional<QUuid> id) {
    if (currentID_ == id) return;
    currentID_ = id;
    emit changed(Field::currentID);
}

void ExportQueue::setIsRunning(bool running) {
    if (isRunning_ == running) return;
    isRunning_ = running;
    emit changed(Field::isRunning);
}

void ExportQueue::startWorker() {
    if (worker_) return;
    setIsRunning(true);
    // Both an unset function and a null token leave the queue working without an activity, and
    // neither is announced.
    if (services_.beginActivity) {
        activity_ = services_.beginActivity(kActivityReason);
        if (activity_) emit changed(Field::activity);
    }
    worker_ = spawn(executor_, [this] { return runWorker(); });
    emit changed(Field::worker);
}

Task<void> ExportQueue::runWorker() {
    for (;;) {
        std::shared_ptr<ExportJob> job;
        // Each round scans from the front, because the list can change while a job runs. With A
        // failed, B running and C queued, a retry of A makes A run before C.
        for (const auto& candidate : jobs_) {
            if (candidate->state() == ExportJob::State::queued) {
                job = candidate;
                break;
            }
        }
        if (!job) break;

        setCurrentID(job->id());
        job->setState(ExportJob::State::preparing);
        job->setStarted(clock_.wallNow());
        // The job gets a task of its own, so cancel() can end it while the worker goes on to the
        // next one.
        const auto run = spawn(executor_, [this, job] { return runJob(job); });
        currentTask_ = run;
        emit changed(Field::currentTask);

        std::exception_ptr failure;
        bool cancelled = false;
        try {
            co_await run;
        } catch (const CancellationError&) {
            // Kept apart from other exceptions so that a cancelled run ends as canceled, without
            // an error text, and is not counted as failed.
            cancelled = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (cancelled) {
            job->setState(ExportJob::State::canceled);
        } else if (failure) {
            job->setState(ExportJob::State::failed);
            try {
                // Rethrown only to reach the message; an exception not derived from std::exception
                // gets the fixed text.
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                job->setError(std::string(error.what()));
            } catch (...) {
                job->setError(std::string("The export failed."));
            }
        } else {
            // This also replaces canceling: a run that returns normally despite a cancel request
            // counts as completed.
            job->setState(ExportJob::State::completed);
            job->setFraction(1);
        }
        job->setFinished(clock_.wallNow());
        // The decoded media is dropped whatever the outcome, so a later retry decodes the source
        // again in runJob.
        job->setPrepared(nullptr);
        job->endAccess();
        currentTask_.reset();
        emit changed(Field::currentTask);
        setCurrentID(std::nullopt);
        // Gives other main-thread work a turn between jobs; what it enqueues or retries is seen by
        // the next scan.
        co_await yieldOnce();
    }

    // Drain.
    worker_.reset();
    emit changed(Field::worker);
    setIsRunning(false);
    if (timeLeft_) {
        timeLeft_.reset();
        emit timeLeftChanged();
    }
    if (activity_) {
        activity_.reset();
        emit changed(Field::activity);
    }
    // The exports' freed buffers go back to the system while the queue idles,
    // off the main thread.
    pool().post([] { ::malloc_trim(0); });
    if (onDrained_) {
        // Called through a copy, so a handler that calls setOnDrained does not destroy the
        // function being run. worker_ is empty by now, so a handler that enqueues starts a new
        // worker.
        const auto onDrained = onDrained_;
        onDrained();
    }
}

Task<void> ExportQueue::runJob(std::shared_ptr<ExportJob> job) {
    checkCancellation();
    std::shared_ptr<PreparedMedia> media;
    if (job->prepared()) {
        checkCancellation();
        // This share keeps the media alive through the export even if releasePrepared clears the
        // job's own pointer meanwhile.
        media = job->prepared();
    } else {
        // Belongs to this run alone: its folder goes when the run ends.
        const auto prepare = services_.prepare;
        // Copied here on the main thread, so the pool thread reads neither the queue nor the job.
        const auto source = job->request().source;
        const auto track = job->request().trackID;
        auto decoding = runBlocking(
            pool(), [prepare, source, track](const CancellationCheck& check) { return prepare(source, track, check); });
        media = co_await decoding;
        checkCancellation();
    }

    std::weak_ptr<ExportQueue*> weak = self_;
    MainExecutor* executor = &executor_;
    // Called during the export on the pool's thread, so it only posts. The check of the queue
    // pointer and applyProgress then run on the main thread, where the destructor cannot come
    // between them.
    ProcessingProgressCallback progress = [weak, executor, job](const ProcessingProgress& report) {
        executor->post([weak, job, report] {
            if (const auto self = weak.lock(); self && *self) (*self)->applyProgress(job, report);
        });
    };
    const auto exportRecording = services_.exportRecording;
    const auto request = job->request();
    auto exporting = runBlocking(pool(), [exportRecording, media, request, progress](const CancellationCheck& check) {
        exportRecording(*media, request, progress, check);
    });
    co_await exporting;
}

WorkerPool& ExportQueue::pool() const { return services_.pool ? *services_.pool : WorkerPool::shared(); }

void ExportQueue::applyProgress(const std::shared_ptr<ExportJob>& job, ProcessingProgress report) {
    // A posted report can arrive after its job has ended or the next one has begun; it must not
    // alter either.
    if (!currentID_ || *currentID_ != job->id()) return;
    // Without this, a report already under way would turn canceling back into processing and hide
    // the request.
    if (job->state() == ExportJob::State::canceling || job->isFinished()) return;
    switch (report.stage) {
    case ProcessingProgress::Stage::preparing:
    case ProcessingProgress::Stage::decoding:
        job->setState(ExportJob::State::preparing);
        break;
    case ProcessingProgress::Stage::enhancing:
        job->setState(ExportJob::State::processing);
        // Only the first report of a stage sets its start; later ones would otherwise keep moving
        // the time the estimate is based on.
        if (!job->enhanceStarted()) job->setEnhanceStarted(clock_.wallNow());
        break;
    case ProcessingProgress::Stage::polishing:
        job->setState(ExportJob::State::polishing);
        if (!job->polishStarted()) job->setPolishStarted(clock_.wallNow());
        break;
    case ProcessingProgress::Stage::writing:
        job->setState(ExportJob::State::writing);
        if (!job->writeStarted()) job->setWriteStarted(clock_.wallNow());
        break;
    }
    // A report without these values leaves the earlier ones in place, whereas share and fraction
    // are overwritten every time.
    if (report.keptPeakDB) job->setKeptPeakDB(report.keptPeakDB);
    if (report.written) job->setWritten(report.written);
    job->setLaterShare(report.laterShare);
    job->setFraction(report.fraction);
}

void ExportQueue::remove(const ExportJob& target) {
    // The running job can only be ended through cancel, and finished ones leave through
    // clearFinished.
    if (target.state() != ExportJob::State::queued) return;
    const QUuid id = target.id();
    std::vector<std::shared_ptr<ExportJob>> dropped;  // released after the list settles
    const auto before = jobs_.size();
    std::erase_if(jobs_, [&](const auto& job) {
        if (job->id() != id) return false;
        dropped.push_back(job);
        return true;
    });
    if (jobs_.size() != before) emit changed(Field::jobs);
}

void ExportQueue::cancel() {
    if (!currentID_) return;
    const auto current = job(*currentID_);
    // The final state is set before currentID_ is cleared, so a handler of that change can find a
    // current job that is already finished.
    if (!current || current->isFinished()) return;
    // Set before the task is cancelled, so reports are ignored from here on; runWorker writes the
    // final state once the run has ended.
    current->setState(ExportJob::State::canceling);
    if (currentTask_) currentTask_->cancel();
}

void ExportQueue::cancelRemaining() {
    for (const auto& job : jobs_) {
        if (job->state() != ExportJob::State::queued) continue;
        // The worker never takes these jobs, so the closing steps it performs after a run are
        // repeated here. Their start time stays none.
        job->setState(ExportJob::State::canceled);
        job->setFinished(clock_.wallNow());
        job->setPrepared(nullptr);
        job->endAccess();
    }
}

Task<void> ExportQueue::cancelAll() {
    // With the line emptied first, the worker finds nothing after the current job and drains.
    cancelRemaining();
    cancel();
    if (worker_) {
        // A copy of the handle, because runWorker resets worker_ before it finishes.
        const auto worker = *worker_;
        co_await worker;
    }
}

void ExportQueue::retry(ExportJob& job) {
    if (job.state() != ExportJob::State::failed && job.state() != ExportJob::State::canceled) return;
    job.beginAccess();
    job.setError(std::nullopt);
    job.setKeptPeakDB(std::nullopt);
    job.setWritten(std::nullopt);
    job.setFraction(0);
    job.setStarted(std::nullopt);
    job.setFinished(std::nullopt);
    // applyProgress fills only empty stage starts, so times left from the last attempt would
    // distort the new estimate.
    job.setEnhanceStarted(std::nullopt);
    job.setPolishStarted(std::nullopt);
    job.setWriteStarted(std::nullopt);
    // Queued comes last, when everything from the earlier attempt is cleared and the job is ready
    // to be taken.
    job.setState(ExportJob::State::queued);
    startWorker();
}

void ExportQueue::retry(ExportJob& job, std::filesystem::path destination) {
    // Checked here as well as in the other retry, so that a queued or running job never has its
    // destination changed.
    if (job.state() != ExportJob::State::failed && job.state() != ExportJob::State::canceled) return;
    job.endAccess();
    job.setDestination(std::move(destination));
    retry(job);
}

void ExportQueue::retryFailed() {
    // retry emits signals whose handlers may change jobs_; the copy keeps both the loop and its
    // jobs valid.
    const auto snapshot = jobs_;
    for (const auto& job : snapshot)
        if (job->state() == ExportJob::State::failed) retry(*job);
}

void ExportQueue::releasePrepared() {
    // Jobs still queued decode their source when their turn comes.
    for (const auto& job : jobs_) job->setPrepared(nullptr);
}

void ExportQueue::clearFinished() {
    const auto before = jobs_.size();
    std::erase_if(jobs_, [](const auto& job) { return job->isFinished(); });
    if (jobs_.size() != before) emit changed(Field::jobs);
}

void ExportQueue::refreshTimeLeft() {
    const auto estimate = hasPendingWork() ? estimatedTimeRemaining(clock_.wallNow()) : std::nullopt;
    // An unchanged estimate emits nothing, so the texts showing it are not redrawn.
    if (estimate == timeLeft_) return;
    timeLeft_ = estimate;
    emit timeLeftChanged();
}

std::optional<double> ExportQueue::estimatedTimeRemaining(ExportJob::Date now) const {
    std::vector<JobTiming> timings;
    timings.reserve(jobs_.size());
    for (const auto& job : jobs_) {
        // The values are matched to JobTiming by position, so their order must follow its fields.
        // Finished jobs are passed too.
        timings.push_back({job->state(), job->fraction(), job->request().duration, job->request().channels,
                           currentID_ && *currentID_ == job->id(), job->started(), job->finished(),
                           job->enhanceStarted(), job->polishStarted(), job->writeStarted(), job->laterShare()});
    }
    return estimateTimeLeft(timings, now);
}

}  // namespace bc
