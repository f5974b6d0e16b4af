#pragma once
// The user's exports, run strictly one at a time in the order they were
// added. A worker task on the main executor takes the first queued job, has
// the media service decode the source when the job brought none, exports it
// while the job follows the reported progress, records the outcome and goes
// on; when nothing is queued it drains: the activity that keeps the computer
// awake is let go and the drain handler runs.
//
// Main thread only. changed(Field) when a queue field changes; jobChanged(id)
// whenever a job's observed field changes, so a row can update in place;
// timeLeftChanged() alone for the once-a-second estimate, so that only the
// texts showing it redraw each second.

#include <QObject>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Processing/ExportQueue/ActivityToken.h"
#include "Processing/ExportQueue/ExportJob.h"
#include "Processing/ExportQueue/ExportRequest.h"
#include "Processing/Store/ProcessingProgress.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/concurrency/WorkerPool.h"

namespace bc {

class PreparedMedia;

// What the queue needs of the services below it, as replaceable functions:
// the media service and the desktop by default, fakes in tests. The first two
// are blocking calls, run on `pool`.
struct ExportServices {
    std::function<std::shared_ptr<PreparedMedia>(const std::filesystem::path& source,
                                                 std::optional<std::int32_t> trackID, const CancellationCheck&)>
        prepare;
    std::function<void(const PreparedMedia&, const ExportRequest&, const ProcessingProgressCallback&,
                       const CancellationCheck&)>
        exportRecording;
    // Begins the activity (reason given) held while the queue works: the
    // computer neither sleeps nor idles it away; none when the system offers
    // none.
    std::function<std::unique_ptr<ActivityToken>(std::string_view reason)> beginActivity;
    // Where prepare and exportRecording run; none: the shared worker pool.
    WorkerPool* pool = nullptr;
};

// MediaService::shared() on one export thread of the process (see
// ExportServices.cpp); no activity (the workspace adds the logind inhibitor).
ExportServices realExportServices();

class MediaService;
class EnhancementService;
// The services' prepare and export through the given media and enhancement
// services (both outlive the queue), on the shared pool; no activity.
ExportServices exportServicesOver(const MediaService& media, EnhancementService& enhancement);

class ExportQueue : public QObject {
    Q_OBJECT

public:
    // timeLeft is announced by timeLeftChanged, never by changed.
    enum class Field { jobs, currentID, isRunning, worker, currentTask, activity, timeLeft };
    Q_ENUM(Field)

    static constexpr std::string_view kActivityReason = "Exporting speech recordings locally";

    explicit ExportQueue(MainExecutor& executor, ExportServices services = realExportServices(),
                         Clock& clock = steadyClock(), QObject* parent = nullptr);
    ~ExportQueue() override;

    const std::vector<std::shared_ptr<ExportJob>>& jobs() const { return jobs_; }
    const std::optional<QUuid>& currentID() const { return currentID_; }
    bool isRunning() const { return isRunning_; }
    bool hasWorker() const { return worker_.has_value(); }
    bool holdsActivity() const { return activity_ != nullptr; }

    // Called on the main thread each time the worker drains.
    void setOnDrained(std::function<void()> onDrained) { onDrained_ = std::move(onDrained); }

    // isRunning, or a job queued.
    bool hasPendingWork() const;
    int completedJobs() const;
    int failedJobs() const;
    int canceledJobs() const;
    // "2 completed · 0 failed · 1 canceled".
    std::string summary() const;
    static std::string summary(int completed, int failed, int canceled);

    // Adds a job at the end and starts the worker; gives the job.
    std::shared_ptr<ExportJob> enqueue(ExportRequest request, std::shared_ptr<PreparedMedia> prepared = nullptr,
                                       std::optional<std::filesystem::path> accessURL = std::nullopt);
    // Starts the worker when none exists.
    void startWorker();
    // Drops a job that is still queued.
    void remove(const ExportJob& job);
    // The running job becomes canceling and its task is cancelled; nothing waits.
    void cancel();
    // Every queued job becomes canceled.
    void cancelRemaining();
    // cancelRemaining, cancel, then waits until the worker has drained.
    Task<void> cancelAll();
    // A failed or canceled job goes back in line at its place.
    void retry(ExportJob& job);
    // A retry that writes to another destination (the old one exists or its
    // folder cannot be written): the job keeps its place and its settings.
    void retry(ExportJob& job, std::filesystem::path destination);
    void retryFailed();
    // Drops every finished job.
    void clearFinished();

    // Seconds left for the running and queued jobs, or none (estimateTimeLeft).
    std::optional<double> estimatedTimeRemaining(ExportJob::Date now) const;
    // The estimate every view shows: taken at one moment by
    // refreshTimeLeft (the window calls it once a second while work is
    // pending), none once the queue drains. One figure, so the panel and the
    // processing sheet never disagree.
    const std::optional<double>& timeLeft() const { return timeLeft_; }
    void refreshTimeLeft();

    // Lets go of the decoded recordings that jobs hold (the quit path).
    void releasePrepared();

    // The job with that id, or null.
    std::shared_ptr<ExportJob> job(const QUuid& id) const;

signals:
    void changed(bc::ExportQueue::Field field);
    void jobChanged(const QUuid& id);
    void timeLeftChanged();

private:
    Task<void> runWorker();
    Task<void> runJob(std::shared_ptr<ExportJob> job);
    void applyProgress(const std::shared_ptr<ExportJob>& job, ProcessingProgress report);
    WorkerPool& pool() const;
    void watch(const std::shared_ptr<ExportJob>& job);
    void setCurrentID(std::optional<QUuid> id);
    void setIsRunning(bool running);

    MainExecutor& executor_;
    ExportServices services_;
    Clock& clock_;
    std::vector<std::shared_ptr<ExportJob>> jobs_;
    std::optional<QUuid> currentID_;
    std::optional<double> timeLeft_;
    bool isRunning_ = false;
    std::function<void()> onDrained_;
    std::optional<TaskHandle<void>> worker_;
    std::optional<TaskHandle<void>> currentTask_;
    std::unique_ptr<ActivityToken> activity_;
    // Outlives the queue in posted progress jobs, so late reports see it gone.
    std::shared_ptr<ExportQueue*> self_;
};

}  // namespace bc
