#pragma once
// The Enhance model's download state: whether the model is installed,
// whether its download runs, how far and how fast it got, why it stopped and
// whether it will try again by itself (600 s after the server refused it,
// counted on the boot clock so a suspended machine catches up). One run at
// a time downloads with the ModelDownloader on a thread of its own, then
// installs and has the enhancement service drop its engines.
//
// Confined to the main executor; changed(Field) is emitted only when a
// value really changes. A run holds a process activity ("Downloading the
// Enhance model") from its start to its end; on Linux a logind delay lock
// on sleep, which lets the computer sleep (idle or asked) but only once
// the program heard of it, so the segments finished by then are in the
// resume record; the download resumes on waking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/EnhanceInstaller.h"
#include "ModelDelivery/Downloader/ModelDownloader.h"
#include "Processing/ExportQueue/ActivityToken.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/concurrency/WorkerPool.h"

namespace bc {
class Preferences;
}  // namespace bc

namespace bc::models {

// One download as the state hands it to the downloader.
struct DownloadJob {
    std::vector<DownloadFile> files;
    std::string baseUrl;
    std::filesystem::path staging;
    DownloaderSettings settings;
};

struct EnhanceDownloadServices {
    std::shared_ptr<EnhanceInstaller> installer;
    // Runs one download to its end on the download thread (a ModelDownloader).
    std::function<void(const DownloadJob&, const ModelDownloader::Events&, StopToken)> download;
    std::function<void(const CancellationCheck&)> releaseModels;
    // Begins the process activity a run holds (the export queue's seam);
    // none when the system offers none.
    std::function<std::unique_ptr<ActivityToken>(std::string_view reason)> beginActivity;
    Preferences* preferences = nullptr;
    Clock* clock = nullptr;       // rate samples and retry dates
    Clock* retryClock = nullptr;  // the automatic retry's wait
    // The downloader's settings apart from the fixed sizes (tests: loopback http).
    DownloaderSettings settings;
};

// EnhanceModel, ModelDownloader, EnhancementService::shared(),
// Preferences::shared(), steadyClock(), bootClock() and logind's delay lock.
EnhanceDownloadServices realEnhanceDownloadServices();

class EnhanceDownloads final : public DownloadState {
    Q_OBJECT

public:
    static constexpr std::int64_t kSegmentBytes = 8 * 1024 * 1024;
    static constexpr int kParallel = 4;
    static constexpr std::int64_t kExtraFreeBytes = 300'000'000;
    static constexpr std::chrono::seconds kRetryDelay{600};
    static constexpr std::string_view kActivityReason = "Downloading the Enhance model";

    explicit EnhanceDownloads(MainExecutor& executor, EnhanceDownloadServices services = realEnhanceDownloadServices(),
                              QObject* parent = nullptr);
    ~EnhanceDownloads() override;

    Phase phase() const override { return phase_; }
    std::int64_t received() const override { return received_; }
    std::int64_t total() const override { return total_; }
    bool connecting() const override { return connecting_; }
    std::optional<std::filesystem::path> installedDirectory() const override;
    double bytesPerSecond() const override { return bytesPerSecond_; }
    std::optional<double> secondsRemaining() const override;
    int samples() const { return samples_; }
    bool isRunning() const { return task_.has_value(); }
    bool retryPending() const { return automaticRetry_.has_value(); }

    bool canDownload() const override;
    bool retryHelps() const override { return retryHelps_; }
    void setOnInstalled(std::function<void()> onInstalled) override { onInstalled_ = std::move(onInstalled); }

    void start() override;
    void resumeIfWanted() override;
    void refresh() override;
    void pause() override;
    Task<void> discardDownload() override;
    Task<void> remove() override;

private:
    struct Life {
        EnhanceDownloads* owner;
    };
    struct Sample {
        Clock::Duration time;
        std::int64_t bytes;
    };

    static EnhanceDownloads* alive(const std::weak_ptr<Life>& life);
    static Task<void> runDownload(std::weak_ptr<Life> life);
    static Task<void> retryLater(std::weak_ptr<Life> life, Clock* clock);
    // Waits for `run` to end, whatever it ends with.
    static Task<void> afterRun(std::optional<TaskHandle<void>> run);
    // Counts one discard or removal from the moment it is asked for: the
    // tasks start later, and a start in between would begin a run they then
    // delete under.
    class MaintenanceHold {
    public:
        explicit MaintenanceHold(const std::shared_ptr<Life>& life);
        MaintenanceHold(MaintenanceHold&& other) noexcept;
        MaintenanceHold& operator=(MaintenanceHold&&) = delete;
        ~MaintenanceHold() { release(); }
        const std::weak_ptr<Life>& life() const noexcept { return life_; }
        void release() noexcept;

    private:
        std::weak_ptr<Life> life_;
        bool held_ = true;
    };
    static Task<void> discardAfterRun(MaintenanceHold hold);
    static Task<void> removeAfterRun(MaintenanceHold hold);

    void handle(const DownloadEvent& event);
    void sampleThroughput(std::int64_t bytes);
    void scheduleAutomaticRetry();
    void mapFailure(std::exception_ptr error);
    void rederiveFromDisk();
    std::filesystem::path staging() const;
    std::int64_t savedOnDisk() const;

    void setPhase(Phase phase);
    void setReceived(std::int64_t bytes);
    void setConnecting(bool connecting);
    void setRate(double bytesPerSecond, int samples);

    MainExecutor& executor_;
    EnhanceDownloadServices services_;
    std::unique_ptr<WorkerPool> pool_;
    std::shared_ptr<Life> life_;

    Phase phase_;
    std::int64_t received_ = 0;
    std::int64_t total_ = 0;
    double bytesPerSecond_ = 0;
    bool connecting_ = false;
    int samples_ = 0;
    bool retryHelps_ = true;
    std::function<void()> onInstalled_;
    std::optional<TaskHandle<void>> task_;
    std::unique_ptr<ActivityToken> activity_;  // while task_ runs
    std::optional<Sample> lastSample_;
    std::optional<TaskHandle<void>> automaticRetry_;
    // While a discard or a removal waits for a run and deletes files, neither
    // a start nor the automatic retry may begin a run they would delete under.
    int maintenance_ = 0;
};

}  // namespace bc::models
