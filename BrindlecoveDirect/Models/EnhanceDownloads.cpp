/*
 * Runs the Enhance model's download from start through transfer, install and engine release, and
 * keeps the phase, counts and rate that views observe. One coroutine awaits each blocking step on
 * a one-thread pool, and download events are posted to the main executor before they are applied.
 * A failed run ends in a single mapping that picks the next phase and may schedule a timed retry.
 * The stored wish outlives the program; a pause, a finished install or a failure that cannot be
 * mended clears it. Discarding and removing wait for a running download to end and block new
 * starts meanwhile.
 */
#include "BrindlecoveDirect/Models/EnhanceDownloads.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "BrindlecoveDirect/Models/EnhanceDownloadStrings.h"
#include "BrindlecoveDirect/Toolkit/PreferenceKeys.h"
#include "ModelDelivery/Downloader/ResumeRecord.h"
#include "Processing/Enhancement/EnhancementService.h"
#include "engines/Enhance/EnhanceFailure.h"
#include "platform/concurrency/RunBlocking.h"
#include "platform/concurrency/Sleep.h"
#include "platform/desktop/DesktopBus.h"
#include "platform/desktop/Preferences.h"

namespace bc::models {

namespace {

// The download's activity on Linux: allows sleep, idle or asked for (the
// download resumes on waking), but holds logind's delay lock so sleep waits
// until the program has heard of it; let go then, taken again on waking.
class SleepDelayActivity final : public ActivityToken {
public:
    // The callback is empty because the object is wanted only for what the watcher holds while it
    // lives.
    explicit SleepDelayActivity(std::string_view reason) : watcher_([] {}, desktop::systemBus(), nullptr, reason) {}

private:
    desktop::SleepWatcher watcher_;
};

}  // namespace

EnhanceDownloadServices realEnhanceDownloadServices() {
    EnhanceDownloadServices services;
    services.installer = EnhanceInstaller::real();
    // Each run builds its own downloader, so nothing passes from one run to the next except what
    // is in the staging folder.
    services.download = [](const DownloadJob& job, const ModelDownloader::Events& events, StopToken stop) {
        ModelDownloader downloader(job.files, job.baseUrl, job.staging, job.settings);
        downloader.run(events, std::move(stop));
    };
    services.releaseModels = [](const CancellationCheck& cancelled) {
        EnhancementService::shared().releaseModels(cancelled);
    };
    services.beginActivity = [](std::string_view reason) -> std::unique_ptr<ActivityToken> {
        return std::make_unique<SleepDelayActivity>(reason);
    };
    services.preferences = &Preferences::shared();
    // The two clocks have separate uses: this one times throughput samples and dates a retry,
    // while retryClock times only the wait before an automatic retry.
    services.clock = &steadyClock();
    services.retryClock = &bootClock();
    return services;
}

EnhanceDownloads::EnhanceDownloads(MainExecutor& executor, EnhanceDownloadServices services, QObject* parent)
    : DownloadState(parent),
      executor_(executor),
      services_(std::move(services)),
      pool_(std::make_unique<WorkerPool>(1)),
      life_(std::make_shared<Life>(Life{this})) {
    // Services left unset by the caller fall back to the shared ones, so later code uses these
    // pointers without checking them.
    if (!services_.clock) services_.clock = &steadyClock();
    if (!services_.retryClock) services_.retryClock = &bootClock();
    if (!services_.preferences) services_.preferences = &Preferences::shared();
    // The install of an earlier version is moved first, so what is read
    // below is where it stands now.
    services_.installer->migrateLegacyInstall();
    total_ = services_.installer->downloadBytes();
    if (services_.installer->installed()) {
        phase_.kind = Phase::Kind::installed;
        received_ = total_;
    } else {
        // Bytes left by an earlier run make the model paused rather than not installed, so the
        // progress is visible before anything starts.
        received_ = savedOnDisk();
        phase_.kind = received_ >= 1 ? Phase::Kind::paused : Phase::Kind::notInstalled;
    }
}

// The order matters. Dropping life_ first makes resumed coroutines and posted events find no
// owner, and cancelling before the pool goes keeps its wait from lasting as long as the download.
EnhanceDownloads::~EnhanceDownloads() {
    life_.reset();  // tasks still queued find the model gone
    if (automaticRetry_) automaticRetry_->cancel();
    if (task_) task_->cancel();
    pool_.reset();  // waits for the download thread, which stops at the cancellation
}

// Gives null once the destructor has dropped life_. The pointer is good only until the caller's
// next co_await; the object may be destroyed during the wait, so it must be asked for again
// afterwards.
EnhanceDownloads* EnhanceDownloads::alive(const std::weak_ptr<Life>& life) {
    const auto locked = life.lock();
    return locked ? locked->owner : nullptr;
}

std::filesystem::path EnhanceDownloads::staging() const { return services_.installer->root() / "v3-download"; }

std::int64_t EnhanceDownloads::savedOnDisk() const {
    try {
        // The segment size must be the one runDownload passes to the downloader, since the saved
        // bytes are counted in terms of it.
        return savedBytes(services_.installer->files(), staging(), kSegmentBytes);
    } catch (const std::exception&) {
        return 0;  // no root, nothing saved
    }
}

std::optional<std::filesystem::path> EnhanceDownloads::installedDirectory() const {
    if (phase_.kind != Phase::Kind::installed) return std::nullopt;
    try {
        return services_.installer->root() / "v3";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool EnhanceDownloads::canDownload() const {
    return !services_.installer->files().empty() && !services_.installer->baseUrl().empty();
}

std::optional<double> EnhanceDownloads::secondsRemaining() const {
    // Needs at least three rate samples. With 600 bytes left at 60 bytes per second the estimate
    // is 10 seconds.
    if (phase_.kind != Phase::Kind::downloading || connecting_ || samples_ <= 2 || bytesPerSecond_ <= 0)
        return std::nullopt;
    return static_cast<double>(total_ - received_) / bytesPerSecond_;
}

void EnhanceDownloads::setPhase(Phase phase) {
    if (phase == phase_) return;
    // The time left depends on the phase, so leaving or entering downloading can make the estimate
    // vanish or appear; rate listeners are told although the rate itself did not change.
    const bool rateShown = secondsRemaining().has_value();
    phase_ = std::move(phase);
    emit changed(Field::phase);
    if (rateShown != secondsRemaining().has_value()) emit changed(Field::rate);
}

void EnhanceDownloads::setReceived(std::int64_t bytes) {
    if (bytes == received_) return;
    received_ = bytes;
    emit changed(Field::received);
}

void EnhanceDownloads::setConnecting(bool connecting) {
    if (connecting == connecting_) return;
    connecting_ = connecting;
    emit changed(Field::connecting);
}

void EnhanceDownloads::setRate(double bytesPerSecond, int samples) {
    if (bytesPerSecond == bytesPerSecond_ && samples == samples_) return;
    bytesPerSecond_ = bytesPerSecond;
    samples_ = samples;
    emit changed(Field::rate);
}

void EnhanceDownloads::start() {
    // A discard or removal in progress also blocks a start, because a new run would write to the
    // folders being deleted.
    if (task_ || phase_.kind == Phase::Kind::installed || maintenance_ > 0) return;
    if (automaticRetry_) {
        automaticRetry_->cancel();
        automaticRetry_.reset();
    }
    // Stored before the run begins, so a download cut off by the program's exit is picked up by
    // resumeIfWanted.
    services_.preferences->setBool(toolkit::preference_keys::enhanceDownloadWanted, true);
    retryHelps_ = true;
    setPhase(Phase{Phase::Kind::downloading, {}, {}});
    setConnecting(true);
    // The average starts anew: the first progress event only sets a baseline, and a rate follows
    // from a later one.
    setRate(0, 0);
    lastSample_.reset();
    // Skipped if an activity is still held; the end of the run lets it go.
    if (!activity_ && services_.beginActivity) activity_ = services_.beginActivity(kActivityReason);
    task_ = spawn(executor_, runDownload(life_));
}

void EnhanceDownloads::resumeIfWanted() {
    if (services_.preferences->boolValue(toolkit::preference_keys::enhanceDownloadWanted).value_or(false) && phase_.kind != Phase::Kind::installed) start();
}

void EnhanceDownloads::pause() {
    services_.preferences->setBool(toolkit::preference_keys::enhanceDownloadWanted, false);
    if (automaticRetry_) {
        automaticRetry_->cancel();
        automaticRetry_.reset();
    }
    // Only asks the run to stop. The phase changes later, when the cancellation reaches
    // mapFailure; with no run active it stays as it is.
    if (task_) task_->cancel();
}

void EnhanceDownloads::refresh() {
    if (task_) return;
    if (services_.installer->installed()) {
        setPhase(Phase{Phase::Kind::installed, {}, {}});
        // Without an install, only a phase of installed is corrected below; paused and failed are
        // left alone, so a failure message survives a refresh.
        setReceived(total_);
    } else if (phase_.kind == Phase::Kind::installed) {
        setPhase(Phase{Phase::Kind::notInstalled, {}, {}});
        setReceived(0);
    }
}

namespace {

// Runs `work` and gives what it threw instead of throwing. GCC 12 mishandles
// coroutine temporaries (a co_await that throws inside a try block, or an
// awaiter built in the co_await expression from a lambda with captures, is
// destroyed twice), so the coroutines here await named awaiters of calls that
// cannot throw.
template <class F>
auto captured(F work) {
    // A null result means success, so callers test the returned pointer instead of catching.
    return [work = std::move(work)](StopToken stop) mutable -> std::exception_ptr {
        try {
            work(stop);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
}

// Awaits a task's end without taking its outcome (so nothing is thrown).
struct QuietEnd {
    // The inner awaiter's own await_resume is never called, which is what keeps a failed task from
    // rethrowing here.
    detail::HandleAwaiter<void> inner;
    bool await_ready() const { return inner.await_ready(); }
    bool await_suspend(std::coroutine_handle<> coroutine) { return inner.await_suspend(coroutine); }
    void await_resume() const noexcept {}
};
QuietEnd endOf(const TaskHandle<void>& task) { return QuietEnd{task.operator co_await()}; }

}  // namespace

Task<void> EnhanceDownloads::runDownload(std::weak_ptr<Life> life) {
    EnhanceDownloads* self = alive(life);
    if (!self) co_return;
    std::exception_ptr error;
    DownloadJob job;
    try {
        job.files = self->services_.installer->files();
        job.baseUrl = self->services_.installer->baseUrl();
        job.staging = self->staging();
    } catch (...) {
        // Kept rather than thrown, so a failure to set up the job takes the same way through
        // mapFailure and the clean-up at the end.
        error = std::current_exception();
    }
    job.settings = self->services_.settings;
    // These override whatever the services' settings say; the free-space allowance covers the
    // download's size once more plus a fixed margin.
    job.settings.segmentBytes = kSegmentBytes;
    job.settings.parallel = kParallel;
    job.settings.extraFreeBytes = self->total_ + kExtraFreeBytes;
    job.settings.waitForNetwork = true;
    // Events only hop to the main executor; nothing is applied on the download thread.
    MainExecutor& executor = self->executor_;
    ModelDownloader::Events forward = [&executor, life](const DownloadEvent& event) {
        executor.post([life, event] {
            if (EnhanceDownloads* owner = alive(life)) owner->handle(event);
        });
    };
    // Copies are taken because the work runs on the pool's thread, which must not reach into this
    // object.
    auto download = self->services_.download;
    auto installer = self->services_.installer;
    auto release = self->services_.releaseModels;

    if (!error) {
        auto awaiter = runBlocking(*self->pool_, captured([download, job, forward](StopToken stop) {
            download(job, forward, stop);
        }));
        error = co_await awaiter;
        // The owner may have been destroyed during the wait, so self is fetched anew before any
        // member is used.
        if (!(self = alive(life))) co_return;
        // A download may return normally although the task was cancelled; without this a pause at
        // the last moment would go on to install.
        if (!error && isCancelled()) error = std::make_exception_ptr(CancellationError());
    }
    if (!error) {
        self->setPhase(Phase{Phase::Kind::installing, {}, {}});
        auto awaiter = runBlocking(*self->pool_, captured([installer, staging = job.staging](StopToken stop) {
            installer->install(staging, checkFor(stop));
        }));
        error = co_await awaiter;
        if (!(self = alive(life))) co_return;
    }
    // Comes after the install and before the installed phase, so neither listeners nor
    // onInstalled_ hear of the new model until the engines have been released.
    if (!error) {
        auto awaiter = runBlocking(*self->pool_, captured([release](StopToken stop) {
            if (release) release(checkFor(stop));
        }));
        error = co_await awaiter;
        if (!(self = alive(life))) co_return;
    }
    if (error) {
        self->mapFailure(error);
    } else {
        self->setReceived(self->total_);
        self->setPhase(Phase{Phase::Kind::installed, {}, {}});
        // The wish is fulfilled, so it is cleared before the callback runs.
        self->services_.preferences->setBool(toolkit::preference_keys::enhanceDownloadWanted, false);
        if (self->onInstalled_) self->onInstalled_();
    }
    // Until this point start() and refresh() do nothing; from here on handle() drops events still
    // queued from the run.
    self->task_.reset();
    self->activity_.reset();
}

// Rethrows the stored exception only to sort it by type.
void EnhanceDownloads::mapFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        // A cancelled run is no failure: with at least one byte received it is paused, otherwise
        // not installed.
        setPhase(Phase{received_ >= 1 ? Phase::Kind::paused : Phase::Kind::notInstalled, {}, {}});
    } catch (const DownloadFailure& failure) {
        // A rate of zero is enough to hide the time left, whatever the sample count.
        setRate(0, samples_);
        if (failure.kind() == DownloadFailure::Kind::notSetUp) {
            // Nothing this run or the next can mend: the wish is not kept,
            // so a relaunch does not fail again.
            retryHelps_ = false;
            services_.preferences->setBool(toolkit::preference_keys::enhanceDownloadWanted, false);
        }
        setPhase(Phase{Phase::Kind::failed, {}, failure.description()});
        // Only this kind is retried without the user; other failures wait for a new start.
        if (failure.kind() == DownloadFailure::Kind::unavailable) scheduleAutomaticRetry();
    } catch (const EnhanceFailure& failure) {
        if (failure.kind() == EnhanceFailure::Kind::modelDamaged) {
            // Two guards are needed: the error code covers the deletion, the catch covers
            // staging(), which can throw when there is no root.
            try {
                std::error_code ignored;
                std::filesystem::remove_all(staging(), ignored);
            } catch (const std::exception&) {
            }
            // The partial files are given up, so the count goes back to zero and the next start
            // begins afresh.
            setReceived(0);
            setRate(0, samples_);
            setPhase(Phase{Phase::Kind::failed, {}, download_texts::kModelDamaged});
        } else {
            setRate(0, samples_);
            setPhase(Phase{Phase::Kind::failed, {}, failure.description()});
        }
    } catch (const std::exception& failure) {
        setRate(0, samples_);
        setPhase(Phase{Phase::Kind::failed, {}, failure.what()});
    }
}

void EnhanceDownloads::handle(const DownloadEvent& event) {
    if (!task_) return;  // late events of an ended run change nothing
    if (const auto* progress = std::get_if<download_event::Progress>(&event)) {
        // Kept to tell new bytes from a repeated count. A resumed run that first reports what was
        // already saved stays connecting until the number grows.
        const std::int64_t before = received_;
        sampleThroughput(progress->received);
        setReceived(progress->received);
        if (progress->received > before) {
            setConnecting(false);
            // Progress that arrives during verification updates the count but does not turn the
            // phase back to downloading.
            if (phase_.kind != Phase::Kind::verifying) setPhase(Phase{Phase::Kind::downloading, {}, {}});
        }
    } else if (const auto* retrying = std::get_if<download_event::Retrying>(&event)) {
        // Views need a date to count down to, so the delay is added to wall time, not to the
        // monotonic time used for sampling.
        const auto until = services_.clock->wallNow() +
                           std::chrono::duration_cast<Clock::WallTime::duration>(
                               std::chrono::duration<double>(retrying->seconds));
        setPhase(Phase{Phase::Kind::retrying, until, {}});
        setConnecting(false);
        // The pause in the transfer must not count as slow throughput, so both the average and the
        // baseline are dropped.
        setRate(0, 0);
        lastSample_.reset();
    } else if (std::holds_alternative<download_event::WaitingForNetwork>(event)) {
        setPhase(Phase{Phase::Kind::waitingForNetwork, {}, {}});
        setConnecting(false);
        setRate(0, 0);
        lastSample_.reset();
    } else if (std::holds_alternative<download_event::Verifying>(event)) {
        setPhase(Phase{Phase::Kind::verifying, {}, {}});
    }
}

void EnhanceDownloads::sampleThroughput(std::int64_t bytes) {
    // Sample times come from the monotonic line: a wall clock set back or
    // forward would make a rate of nonsense.
    const Clock::Duration now = services_.clock->now();
    double seconds = 0;
    if (lastSample_) {
        seconds = std::chrono::duration<double>(now - lastSample_->time).count();
        // A count that went down gives no rate, since it would be negative, but it still becomes
        // the next baseline.
        if (seconds >= 1 && bytes >= lastSample_->bytes) {
            const double rate = static_cast<double>(bytes - lastSample_->bytes) / seconds;
            // The first rate is taken as it is, later ones are smoothed: an average of 100 and a
            // new rate of 200 give 0.3 * 200 + 0.7 * 100 = 130.
            setRate(bytesPerSecond_ == 0 ? rate : 0.3 * rate + 0.7 * bytesPerSecond_, samples_ + 1);
        }
    }
    // Events less than a second apart leave the baseline in place, so the interval grows until it
    // is long enough to measure.
    if (!lastSample_ || seconds >= 1) lastSample_ = Sample{now, bytes};
}

void EnhanceDownloads::scheduleAutomaticRetry() {
    // At most one retry is pending: a new one replaces the old.
    if (automaticRetry_) automaticRetry_->cancel();
    automaticRetry_ = spawn(executor_, retryLater(life_, services_.retryClock));
}

Task<void> EnhanceDownloads::retryLater(std::weak_ptr<Life> life, Clock* clock) {
    // The sleep throws only when cancelled.
    auto nap = sleepFor(kRetryDelay, *clock);
    try {
        co_await nap;
    } catch (const CancellationError&) {
        co_return;
    }
    if (isCancelled()) co_return;
    EnhanceDownloads* self = alive(life);
    // Any other phase means that something else has happened during the wait, and the retry is no
    // longer wanted.
    if (!self || self->phase_.kind != Phase::Kind::failed) co_return;
    // Cleared before start(), which would otherwise cancel the pending retry, and that is this
    // very task.
    self->automaticRetry_.reset();
    self->start();
}

// Takes its own handle because runDownload clears task_ before it finishes. Without a run it
// returns at once.
Task<void> EnhanceDownloads::afterRun(std::optional<TaskHandle<void>> run) {
    if (run) {
        auto end = endOf(*run);
        co_await end;
    }
}

// Must be built while the owner is alive. Counting rather than a flag lets a discard and a removal
// overlap, with starts blocked until both are done.
EnhanceDownloads::MaintenanceHold::MaintenanceHold(const std::shared_ptr<Life>& life) : life_(life) {
    ++life->owner->maintenance_;
}

// The moved-from hold gives up its claim, so the count drops once however often the hold is passed
// on.
EnhanceDownloads::MaintenanceHold::MaintenanceHold(MaintenanceHold&& other) noexcept
    : life_(std::move(other.life_)), held_(std::exchange(other.held_, false)) {}

// Does nothing the second time, and nothing to the count if the owner is gone.
void EnhanceDownloads::MaintenanceHold::release() noexcept {
    if (!std::exchange(held_, false)) return;
    if (EnhanceDownloads* owner = alive(life_)) --owner->maintenance_;
}

// Not a coroutine itself, so the hold is counted during the call and no start can slip in before
// the wait begins.
Task<void> EnhanceDownloads::discardDownload() { return discardAfterRun(MaintenanceHold(life_)); }

Task<void> EnhanceDownloads::discardAfterRun(MaintenanceHold hold) {
    const std::weak_ptr<Life> life = hold.life();
    std::optional<TaskHandle<void>> run;
    if (EnhanceDownloads* owner = alive(life)) run = owner->task_;
    co_await afterRun(std::move(run));
    EnhanceDownloads* self = alive(life);
    if (!self) co_return;
    std::optional<std::filesystem::path> folder;
    try {
        // If the folder cannot be named there is nothing to delete, but the state below is still
        // reset.
        folder = self->staging();
    } catch (const std::exception&) {
    }
    if (folder) {
        auto awaiter = runBlocking(*self->pool_, captured([folder](StopToken) {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        }));
        co_await awaiter;
        if (!(self = alive(life))) co_return;
    }
    // Released before the phase is announced, so a listener that reacts by calling start() is not
    // turned away.
    hold.release();
    self->setReceived(0);
    self->setPhase(Phase{Phase::Kind::notInstalled, {}, {}});
}

Task<void> EnhanceDownloads::remove() {
    // Cancels the run so that the wait is not for the whole download, and clears the wish so that
    // resumeIfWanted does not fetch the model again.
    pause();
    return removeAfterRun(MaintenanceHold(life_));
}

Task<void> EnhanceDownloads::removeAfterRun(MaintenanceHold hold) {
    const std::weak_ptr<Life> life = hold.life();
    std::optional<TaskHandle<void>> run;
    if (EnhanceDownloads* owner = alive(life)) run = owner->task_;
    co_await afterRun(std::move(run));
    EnhanceDownloads* self = alive(life);
    if (!self) co_return;
    auto release = self->services_.releaseModels;
    auto installer = self->services_.installer;
    // The engines let go of the model before its files are deleted; if that fails, the removal is
    // skipped and the failure reported.
    auto awaiter = runBlocking(*self->pool_, captured([release](StopToken stop) {
        if (release) release(checkFor(stop));
    }));
    std::exception_ptr failure = co_await awaiter;
    if (!(self = alive(life))) co_return;
    if (!failure) {
        auto awaiter = runBlocking(*self->pool_, captured([installer](StopToken) { installer->remove(); }));
        failure = co_await awaiter;
        if (!(self = alive(life))) co_return;
    }
    hold.release();
    if (failure) {
        // Say what is really on disk, not "removed".
        self->rederiveFromDisk();
        // Thrown only after the hold is released and the state corrected, so the caller's handler
        // sees the actual phase and may start again.
        std::rethrow_exception(failure);
    }
    self->setReceived(0);
    self->setPhase(Phase{Phase::Kind::notInstalled, {}, {}});
}

void EnhanceDownloads::rederiveFromDisk() {
    if (services_.installer->installed()) {
        setReceived(total_);
        setPhase(Phase{Phase::Kind::installed, {}, {}});
        return;
    }
    // With the model gone, whatever part of a download remains decides between paused and not
    // installed, as in the constructor.
    const std::int64_t saved = savedOnDisk();
    setReceived(saved);
    setPhase(Phase{saved >= 1 ? Phase::Kind::paused : Phase::Kind::notInstalled, {}, {}});
}

}  // namespace bc::models
