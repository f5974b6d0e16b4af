#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"

#include <string_view>
#include <utility>

#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Housekeeping/Housekeeping.h"
#include "BrindlecoveDirect/Housekeeping/UpdateChecker.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetState.h"
#include "BrindlecoveDirect/Toolkit/PreferenceKeys.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/Media/MediaService.h"
#include "platform/desktop/Preferences.h"

namespace bc::workspace {

WorkspaceModel::WorkspaceModel(MainExecutor& executor, std::unique_ptr<playback::PreviewPlayback> playback,
                               std::unique_ptr<models::DownloadState> enhanceDownloads, WorkspaceServices services)
    : sweep_(std::move(services.sweepTemporaryFolders)),
      playback_(std::move(playback)),
      enhanceDownloads_(std::move(enhanceDownloads)),
      self_(std::make_shared<WorkspaceModel*>(this)) {
    Preferences& preferences = services.preferences ? *services.preferences : Preferences::shared();
    Clock& clock = services.clock ? *services.clock : steadyClock();
    // A crashed or killed run may have left decoded copies behind: they go
    // before any part is made that could decode or export.
    step(StartStep::sweepTemporaryFolders, [&] {
        if (sweep_) sweep_();
    });
    // (The Enhance install of an earlier release was moved when the
    // download state was made, before it read the install.)
    step(StartStep::removeLegacyKeys, [&] {
        preferences.remove(toolkit::preference_keys::legacyStudioDownloadWanted);
        preferences.remove(toolkit::preference_keys::legacyStudioIntroShown);
    });

    // The parts; their constructors only read what they keep and wire
    // themselves to the parts made before them.
    queue_ = std::make_unique<ExportQueue>(executor, services.exports, clock);
    updateChecker_ = std::make_unique<housekeeping::UpdateChecker>();
    sheets_ = std::make_unique<sheets::SheetState>();
    models_ = std::make_unique<models::ModelCatalog>(std::move(services.models), *enhanceDownloads_);
    preview_ = std::make_unique<preview::PreviewSession>(executor, std::move(services.preview), preferences, clock, *playback_,
                                                *models_, *sheets_, *queue_);
    desk_ = std::make_unique<exporting::ExportDesk>(executor, std::move(services.desk), preferences, clock, *queue_, *preview_,
                                         *sheets_, services.appVersion);
    housekeeping_ = std::make_unique<housekeeping::Housekeeping>(executor, std::move(services.housekeeping), preferences, clock,
                                                   *preview_, *desk_, *sheets_, services.appVersion);

    // The start steps, in order.
    step(StartStep::watchAudition, [&] { preview_->watchAudition(); });
    // Before the download resumes: a resumed download may finish installing
    // at once, and housekeeping must hear it to offer or choose Enhance.
    step(StartStep::watchEnhanceInstall, [&] { housekeeping_->watchEnhanceInstall(); });
    step(StartStep::watchSleepAndWake, [&] { housekeeping_->watchSleepAndWake(); });
    // Before the first recording is described for an export: which
    // pictures an export may copy unchanged.
    step(StartStep::extendedPassthrough, [&] { MediaService::extendedPassthrough = true; });
    // After its install is watched (above).
    step(StartStep::resumeEnhanceDownload, [&] { enhanceDownloads_->resumeIfWanted(); });
    // The drain reaches the desk first (the selected recording's result, the
    // review record, the reveal), then housekeeping (the notification, idle).
    step(StartStep::watchQueueDrain, [&] {
        const std::weak_ptr<WorkspaceModel*> weak = self_;
        queue_->setOnDrained([weak] {
            const auto strong = weak.lock();
            auto* model = strong ? *strong : nullptr;
            if (!model || model->isQuitting_) return;
            model->desk_->queueDrained();
            model->housekeeping_->exportsDrained();
        });
    });
}

template <class Step>
void WorkspaceModel::step(StartStep which, Step&& run) {
    run();
    startSteps_.push_back(which);
}

WorkspaceModel::~WorkspaceModel() {
    *self_ = nullptr;
    // Housekeeping first: it watches the others.
    housekeeping_.reset();
    desk_.reset();
    preview_.reset();
}

Task<void> WorkspaceModel::cancelAllWork() {
    isQuitting_ = true;
    desk_->cancelBatch();
    preview_->cancelWork();
    housekeeping_->cancelIdleRelease();
    playback_->unload();
    if (const auto& batch = desk_->batchPreparation()) {
        const auto building = *batch;
        try {
            co_await building;
        } catch (...) {
        }
    }
    auto cancelling = queue_->cancelAll();
    co_await std::move(cancelling);
    if (const auto& work = preview_->work()) {
        const auto running = *work;
        try {
            co_await running;
        } catch (...) {
        }
    }
    releaseForQuit();
    auto releasing = housekeeping_->releaseEngines();
    co_await std::move(releasing);
}

void WorkspaceModel::releaseForQuit() {
    housekeeping_->cancelIdleRelease();
    desk_->cancelBatch();
    preview_->releaseForQuit();
    queue_->releasePrepared();
}

}  // namespace bc::workspace
