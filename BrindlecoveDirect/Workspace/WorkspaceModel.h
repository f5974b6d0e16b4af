#pragma once
// The owner of one run's workspace. It builds the parts the window shows,
// each with its own fields and change signal: the preview session (files,
// selection, cleaning and polish for preview, listening), the export desk
// (export options and requests, the queue panel, the review policy) and
// housekeeping (idle release, sleep and wake, Enhance reactions,
// diagnostics, help, notifications), over the player, the Enhance download,
// the export queue, the model catalog and the sheet the window presents. It
// wires what reaches them from outside, and runs the quit order.
//
// Main thread only: it lives on a MainExecutor (the Qt one with the
// application, a ManualExecutor in tests). Its header brings the parts'
// own, so a holder of the owner reaches each part's fields.

#include <memory>
#include <vector>

#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Housekeeping/Housekeeping.h"
#include "BrindlecoveDirect/Housekeeping/UpdateChecker.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetState.h"
#include "BrindlecoveDirect/Workspace/WorkspaceServices.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/Task.h"

namespace bc::workspace {

class WorkspaceModel {
public:
    // What start-up does once the parts are made (sweeping and the legacy
    // keys come first, before them), in the order the constructor runs it.
    enum class StartStep {
        sweepTemporaryFolders,
        removeLegacyKeys,
        watchAudition,
        watchEnhanceInstall,
        watchSleepAndWake,
        extendedPassthrough,
        resumeEnhanceDownload,
        watchQueueDrain,
    };

    // Runs the start-up sequence. The model owns the player and the download
    // state for the whole run.
    WorkspaceModel(MainExecutor& executor, std::unique_ptr<playback::PreviewPlayback> playback,
                   std::unique_ptr<models::DownloadState> enhanceDownloads,
                   WorkspaceServices services = realWorkspaceServices());
    ~WorkspaceModel();
    WorkspaceModel(const WorkspaceModel&) = delete;
    WorkspaceModel& operator=(const WorkspaceModel&) = delete;

    // Owned objects, never replaced.
    playback::PreviewPlayback& playback() const { return *playback_; }
    models::DownloadState& enhanceDownloads() const { return *enhanceDownloads_; }
    ExportQueue& queue() const { return *queue_; }
    housekeeping::UpdateChecker& updateChecker() const { return *updateChecker_; }
    sheets::SheetState& sheets() const { return *sheets_; }
    models::ModelCatalog& models() const { return *models_; }
    preview::PreviewSession& preview() const { return *preview_; }
    exporting::ExportDesk& desk() const { return *desk_; }
    housekeeping::Housekeeping& housekeeping() const { return *housekeeping_; }

    // The quit path: cancels and awaits all work in order, releases the
    // engines and every decoded copy.
    Task<void> cancelAllWork();
    // Every quit path, also the immediate one: unloads the preview and drops
    // every decoded recording the workspace holds.
    void releaseForQuit();
    // Set by cancelAllWork: a drain during quitting does nothing.
    bool isQuitting() const { return isQuitting_; }
    // The start steps as they ran.
    const std::vector<StartStep>& startSteps() const { return startSteps_; }

private:
    template <class Step>
    void step(StartStep which, Step&& run);

    // The start-up sweep, kept for the model's life: what it left running
    // goes with the model.
    std::function<void()> sweep_;
    std::unique_ptr<playback::PreviewPlayback> playback_;
    std::unique_ptr<models::DownloadState> enhanceDownloads_;
    std::unique_ptr<ExportQueue> queue_;
    std::unique_ptr<housekeeping::UpdateChecker> updateChecker_;
    std::unique_ptr<sheets::SheetState> sheets_;
    std::unique_ptr<models::ModelCatalog> models_;
    std::unique_ptr<preview::PreviewSession> preview_;
    std::unique_ptr<exporting::ExportDesk> desk_;
    std::unique_ptr<housekeeping::Housekeeping> housekeeping_;
    bool isQuitting_ = false;
    std::vector<StartStep> startSteps_;
    // Weak handle for the queue's drain, which must not outlive the model.
    std::shared_ptr<WorkspaceModel*> self_;
};

}  // namespace bc::workspace
