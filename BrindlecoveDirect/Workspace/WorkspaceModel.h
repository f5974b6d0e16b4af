#pragma once
// The one model behind the main window. It takes the selected recording from
// opening through cleaning and voice polish to a ready preview, builds export
// requests for one recording or the whole session, and reacts when exports
// drain, when the engines have been idle and when the computer sleeps.
//
// Main thread only: it lives on a MainExecutor (the Qt one with the
// application, a ManualExecutor in tests). Long work runs in spawned tasks
// whose blocking steps go to the worker pool; each piece of preview work
// takes a new generation, and results of older work are dropped.
//
// Observable: changed(Field) when a write changes a field (`prepared` and
// `recents` on every write). Operations never throw; failures reach the
// status line and `failure`.

#include <QObject>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Models/ModelAvailability.h"
#include "BrindlecoveDirect/Housekeeping/UpdateChecker.h"
#include "BrindlecoveDirect/Workspace/WorkspaceServices.h"
#include "BrindlecoveDirect/Workspace/WorkspaceTypes.h"
#include "Processing/Export/AudioExportFormat.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/ExportQueue/ReviewPromptPolicy.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishPlan.h"
#include "Processing/Polish/PolishSettings.h"
#include "Processing/Store/ProcessingProgress.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"

namespace bc {

class Preferences;

class WorkspaceModel : public QObject {
    Q_OBJECT

public:
    enum class Field {
        updateChecker,
        sheet,
        informationTopic,
        hasAuditioned,
        activeModel,
        wantsEnhance,
        polishSettings,
        polishReports,
        files,
        selected,
        prepared,
        recents,
        status,
        failure,
        progress,
        stage,
        isPreparing,
        isCancelingPreview,
        showQueue,
        batchKeepVideo,
        batchSkipExisting,
        batchFormat,
        isAddingBatch,
        notificationError,
        isQuitting,
        batchPreparation,
        idleRelease,
        lastDrain,
        reviewRequestPending,
        reviewPolicy,
        showInspector,
        exportVideo,
        audioFormat,
        opusQuality,
        lastExport,
        generation,
        work,
        canTryExample,
    };
    Q_ENUM(Field)

    // One model's preview result for the selected recording.
    struct Polished {
        std::shared_ptr<AudioBlockSource> source;
        MediaService::PreviewEnergy energy;
        PolishReport report;
    };
    struct PreparedModel {
        std::shared_ptr<AudioBlockSource> cleaned;
        MediaService::PreviewEnergy energy;
        std::optional<Polished> polished;
    };

    using Path = std::filesystem::path;
    using Date = std::chrono::system_clock::time_point;

    // Idle time after which the engines are released.
    static constexpr std::chrono::seconds kIdleReleaseDelay{120};

    // Runs the start-up sequence. The model owns the player and the download
    // state for the whole run.
    WorkspaceModel(MainExecutor& executor, std::unique_ptr<PreviewPlayback> playback,
                   std::unique_ptr<DownloadState> enhanceDownloads, WorkspaceServices services = realWorkspaceServices(),
                   QObject* parent = nullptr);
    ~WorkspaceModel() override;

    // Owned objects, never replaced.
    PreviewPlayback& playback() const { return *playback_; }
    DownloadState& enhanceDownloads() const { return *enhanceDownloads_; }
    ExportQueue& queue() const { return *queue_; }
    UpdateChecker& updateChecker() const { return *updateChecker_; }

    // Observed fields.
    const std::optional<WorkspaceSheet>& sheet() const { return sheet_; }
    InformationTopic informationTopic() const { return informationTopic_; }
    bool hasAuditioned() const { return hasAuditioned_; }
    SpeechModel activeModel() const { return activeModel_; }
    bool wantsEnhance() const { return wantsEnhance_; }
    const PolishSettings& polishSettings() const { return polishSettings_; }
    const std::map<SpeechModel::Value, PolishReport>& polishReports() const { return polishReports_; }
    const std::vector<Path>& files() const { return files_; }
    const std::optional<Path>& selected() const { return selected_; }
    const std::shared_ptr<PreparedMedia>& prepared() const { return prepared_; }
    const std::vector<RecentMedia>& recents() const { return recents_; }
    const std::string& status() const { return status_; }
    const std::optional<std::string>& failure() const { return failure_; }
    double progress() const { return progress_; }
    ProcessingProgress::Stage stage() const { return stage_; }
    bool isPreparing() const { return isPreparing_; }
    bool isCancelingPreview() const { return isCancelingPreview_; }
    bool showQueue() const { return showQueue_; }
    bool batchKeepVideo() const { return batchKeepVideo_; }
    bool batchSkipExisting() const { return batchSkipExisting_; }
    const std::string& batchFormat() const { return batchFormat_; }
    bool isAddingBatch() const { return isAddingBatch_; }
    const std::optional<std::string>& notificationError() const { return notificationError_; }
    bool isQuitting() const { return isQuitting_; }
    const std::optional<TaskHandle<void>>& batchPreparation() const { return batchPreparation_; }
    const std::optional<TaskHandle<void>>& idleRelease() const { return idleRelease_; }
    Date lastDrain() const { return lastDrain_; }
    bool reviewRequestPending() const { return reviewRequestPending_; }
    const ReviewPromptPolicy& reviewPolicy() const { return reviewPolicy_; }
    bool showInspector() const { return showInspector_; }
    bool exportVideo() const { return exportVideo_; }
    const std::string& audioFormat() const { return audioFormat_; }
    OpusQuality opusQuality() const { return opusQuality_; }
    const std::optional<Path>& lastExport() const { return lastExport_; }
    const QUuid& generation() const { return generation_; }
    const std::optional<TaskHandle<void>>& work() const { return work_; }
    // The program holds the example recording.
    bool canTryExample() const;

    // Settable fields (bound by the views). setOpusQuality stores the value
    // on every write.
    void setSheet(std::optional<WorkspaceSheet> sheet);
    // Switch for the export, batch and information sheets: on presents it
    // unless shown; off dismisses it only while it is the one shown.
    void setSheetShown(WorkspaceSheet sheet, bool shown);
    void setShowQueue(bool show);
    void setShowInspector(bool show);
    void setBatchKeepVideo(bool keep);
    void setBatchSkipExisting(bool skip);
    void setBatchFormat(std::string format);
    void setExportVideo(bool video);
    void setAudioFormat(std::string format);
    void setOpusQuality(OpusQuality quality);
    void setWantsEnhance(bool wants);
    void setStatus(std::string status);

    // Opening and selecting.
    void showOpenPanel();
    void open(const std::vector<Path>& urls);
    void openExample();
    void select(const Path& url, std::optional<std::int32_t> trackID = std::nullopt);
    void removeFromSession(const Path& url);
    // Open Recent: the entry's file when its identity still matches, else
    // its stored URL, then open().
    void reopenRecent(const RecentMedia& entry);
    void clearRecents();

    // Cleaning, listening, polish.
    void chooseModel(SpeechModel model);
    void startEnhanceDownload();
    std::string modelLabel(SpeechModel model) const;
    Listening listening() const;
    void listen(Listening what);
    void toggleComparison();
    void seek(double seconds);
    void cancelPreview();
    void setPolishEnabled(bool enabled);
    void setPolish(std::optional<PolishSettings::Strength> strength, std::optional<PolishSettings::Target> target);
    std::optional<PolishReport> activePolishReport() const;
    // Runs preview work (the status bar's clean button passes loadPrepared).
    void startWork(std::string failureText, std::optional<SpeechModel> fallback,
                   std::function<Task<void>(QUuid generation)> operation);
    // Loads the prepared recording's preview with the active model.
    Task<void> loadPrepared(std::shared_ptr<PreparedMedia> prepared, QUuid generation);
    // Where a model's files are; throws the model's missing-files failure.
    Path modelLocation(SpeechModel model) const;
    // Whether the model can run on this copy of the program, and why not.
    ModelAvailability availability(SpeechModel model) const;
    // The model that stands in for one that cannot run: Studio when it is
    // here, else Fast when it is; else the one whose files went missing
    // rather than one the build never had; Studio on a tie.
    SpeechModel fallbackModel() const;
    // No cleanup model can run and none ever will in this build.
    bool lacksEveryModel() const;

    // Exports.
    void showExportSheet();
    // The export sheet's "Choose Destination…": save panel, then one job.
    TaskHandle<void> exportRecording();
    void showBatchSheet();
    std::vector<Path> batchCandidates() const;
    // Folder panel, then the batch-building task.
    TaskHandle<void> exportBatch();
    // "Cancel Remaining Exports": the batch builder first, then every
    // queued job; the running job goes on.
    void cancelRemainingExports();
    void retryExport(ExportJob& job);
    void retryFailedExports();
    void markReviewPrompted();

    // Housekeeping and information.
    void showInformation(InformationTopic topic);
    Task<void> setNotifyWhenFinished(bool enabled);
    void idleUnloadChanged();
    Task<void> releaseAudioCache();
    Task<void> removeEnhance();
    // The quit path: cancels and awaits all work in order, releases the
    // engines and every decoded copy.
    Task<void> cancelAllWork();
    // Every quit path, also the immediate one: unloads the preview and drops
    // every decoded recording the workspace holds.
    void releaseForQuit();
    // The Help alert's informative text, and the alert itself.
    std::string helpInformativeText() const;
    TaskHandle<void> helpText();
    std::string processorName() const;
    std::string diagnosticsText() const;
    TaskHandle<void> saveDiagnostics();
    // Writes the diagnostics to `destination` atomically; the failure
    // sentence in `failure` when it cannot.
    void writeDiagnostics(const Path& destination);

    // Reactions (public for the hooks and for tests).
    void enhanceInstalled();
    void queueDrained();
    void scheduleIdleRelease();
    void pauseForSleepOrWake();

signals:
    void changed(bc::WorkspaceModel::Field field);

private:
    struct Impl;
    friend struct Impl;

    MainExecutor& executor_;
    WorkspaceServices services_;
    Preferences& preferences_;
    Clock& clock_;
    std::unique_ptr<PreviewPlayback> playback_;
    std::unique_ptr<DownloadState> enhanceDownloads_;
    std::unique_ptr<ExportQueue> queue_;
    std::unique_ptr<UpdateChecker> updateChecker_;

    std::optional<WorkspaceSheet> sheet_;
    InformationTopic informationTopic_ = InformationTopic::privacy;
    bool hasAuditioned_ = false;
    SpeechModel activeModel_ = SpeechModel::studio;
    bool wantsEnhance_ = false;
    PolishSettings polishSettings_;
    std::map<SpeechModel::Value, PolishReport> polishReports_;
    std::vector<Path> files_;
    std::optional<Path> selected_;
    std::shared_ptr<PreparedMedia> prepared_;
    std::vector<RecentMedia> recents_;
    std::string status_ = "Ready when you are.";
    std::optional<std::string> failure_;
    double progress_ = 0;
    ProcessingProgress::Stage stage_ = ProcessingProgress::Stage::preparing;
    bool isPreparing_ = false;
    bool isCancelingPreview_ = false;
    bool showQueue_ = true;
    bool batchKeepVideo_ = true;
    bool batchSkipExisting_ = true;
    std::string batchFormat_ = "wav";
    bool isAddingBatch_ = false;
    std::optional<std::string> notificationError_;
    bool isQuitting_ = false;
    std::optional<TaskHandle<void>> batchPreparation_;
    std::optional<TaskHandle<void>> idleRelease_;
    Date lastDrain_;
    bool reviewRequestPending_ = false;
    ReviewPromptPolicy reviewPolicy_;
    bool showInspector_ = true;
    bool exportVideo_ = true;
    std::string audioFormat_ = "wav";
    OpusQuality opusQuality_ = OpusQuality::standard;
    std::optional<Path> lastExport_;
    // Where the last single export went this run: the save panel starts there.
    std::optional<Path> lastExportFolder_;
    QUuid generation_;
    std::optional<TaskHandle<void>> work_;

    // Weak handle for hooks and tasks that must not keep the model alive.
    std::shared_ptr<WorkspaceModel*> self_;
    // Bumped by every load and unload this model makes of the player, so a
    // superseded load can tell whether the player still holds it.
    std::uint64_t playerLoads_ = 0;
    std::shared_ptr<void> sleepWatch_;
    bool canTryExample_ = false;
};

}  // namespace bc
