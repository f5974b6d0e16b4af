/*
 * Sets up the workspace model: it takes over the services, the player and the download state,
 * picks the preferences and the clock, and creates the export queue and the update checker. It
 * also makes a shared handle to itself, which the destructor empties. The other methods hold no
 * logic: they do nothing, or answer with a stored flag, an empty value or a fixed text, and the
 * asynchronous ones run an empty coroutine.
 */
#include "BrindlecoveDirect/WorkspaceModel/WorkspaceModel.h"

#include "Processing/Media/MediaTypes.h"
#include "platform/desktop/Preferences.h"

namespace bc {

// Members are initialised in the order the class declares them, not the order written here. So
// services_ must be declared before preferences_, clock_ and queue_, which read it, and clock_
// before queue_ and lastDrain_. They read services_ and not the parameter, which has been moved
// from by then. A null clock or preferences pointer selects the shared default.
WorkspaceModel::WorkspaceModel(MainExecutor& executor, std::unique_ptr<PreviewPlayback> playback,
                               std::unique_ptr<DownloadState> enhanceDownloads, WorkspaceServices services,
                               QObject* parent)
    : QObject(parent),
      executor_(executor),
      services_(std::move(services)),
      preferences_(services_.preferences ? *services_.preferences : Preferences::shared()),
      clock_(services_.clock ? *services_.clock : steadyClock()),
      playback_(std::move(playback)),
      enhanceDownloads_(std::move(enhanceDownloads)),
      queue_(std::make_unique<ExportQueue>(executor, services_.exports, clock_)),
      updateChecker_(std::make_unique<UpdateChecker>()),
      lastDrain_(clock_.wallNow()),
      generation_(QUuid::createUuid()),
      self_(std::make_shared<WorkspaceModel*>(this)) {}

// Runs before any member is destroyed, so a callback fired while the members go already finds
// null. A holder of the handle must test the inner pointer at each use, because the handle itself
// may outlive the model.
WorkspaceModel::~WorkspaceModel() { *self_ = nullptr; }

namespace {
// Gives spawn a task to run where a method owes its caller a handle but has no work to do.
Task<void> nothing() { co_return; }
}  // namespace

bool WorkspaceModel::canTryExample() const { return canTryExample_; }
void WorkspaceModel::setSheet(std::optional<WorkspaceSheet>) {}
void WorkspaceModel::setSheetShown(WorkspaceSheet, bool) {}
void WorkspaceModel::setShowQueue(bool) {}
void WorkspaceModel::setShowInspector(bool) {}
void WorkspaceModel::setBatchKeepVideo(bool) {}
void WorkspaceModel::setBatchSkipExisting(bool) {}
void WorkspaceModel::setBatchFormat(std::string) {}
void WorkspaceModel::setExportVideo(bool) {}
void WorkspaceModel::setAudioFormat(std::string) {}
void WorkspaceModel::setOpusQuality(OpusQuality) {}
void WorkspaceModel::setWantsEnhance(bool) {}
void WorkspaceModel::setStatus(std::string) {}
void WorkspaceModel::showOpenPanel() {}
void WorkspaceModel::open(const std::vector<Path>&) {}
void WorkspaceModel::openExample() {}
void WorkspaceModel::select(const Path&, std::optional<std::int32_t>) {}
void WorkspaceModel::removeFromSession(const Path&) {}
void WorkspaceModel::reopenRecent(const RecentMedia&) {}
void WorkspaceModel::clearRecents() {}
void WorkspaceModel::chooseModel(SpeechModel) {}
void WorkspaceModel::startEnhanceDownload() {}
std::string WorkspaceModel::modelLabel(SpeechModel) const { return {}; }
Listening WorkspaceModel::listening() const { return {}; }
void WorkspaceModel::listen(Listening) {}
void WorkspaceModel::toggleComparison() {}
void WorkspaceModel::seek(double) {}
void WorkspaceModel::cancelPreview() {}
void WorkspaceModel::setPolishEnabled(bool) {}
void WorkspaceModel::setPolish(std::optional<PolishSettings::Strength>, std::optional<PolishSettings::Target>) {}
// An empty optional stands for no report, so callers must test it before reading figures.
std::optional<PolishReport> WorkspaceModel::activePolishReport() const { return std::nullopt; }
void WorkspaceModel::startWork(std::string, std::optional<SpeechModel>, std::function<Task<void>(QUuid)>) {}
// The co_return is what makes this a coroutine. With an empty body it would be an ordinary
// function that ends without returning its Task, which is undefined behaviour; the same holds for
// the other Task methods here.
Task<void> WorkspaceModel::loadPrepared(std::shared_ptr<PreparedMedia>, QUuid) { co_return; }
WorkspaceModel::Path WorkspaceModel::modelLocation(SpeechModel) const { return {}; }
void WorkspaceModel::showExportSheet() {}
// Spawned on the model's executor, so the caller gets a handle it can treat like that of real
// work.
TaskHandle<void> WorkspaceModel::exportRecording() { return spawn(executor_, nothing()); }
void WorkspaceModel::showBatchSheet() {}
std::vector<WorkspaceModel::Path> WorkspaceModel::batchCandidates() const { return {}; }
TaskHandle<void> WorkspaceModel::exportBatch() { return spawn(executor_, nothing()); }
void WorkspaceModel::retryExport(ExportJob&) {}
void WorkspaceModel::retryFailedExports() {}
void WorkspaceModel::markReviewPrompted() {}
void WorkspaceModel::showInformation(InformationTopic) {}
Task<void> WorkspaceModel::setNotifyWhenFinished(bool) { co_return; }
void WorkspaceModel::idleUnloadChanged() {}
Task<void> WorkspaceModel::releaseAudioCache() { co_return; }
Task<void> WorkspaceModel::removeEnhance() { co_return; }
Task<void> WorkspaceModel::cancelAllWork() { co_return; }
void WorkspaceModel::releaseForQuit() {}
std::string WorkspaceModel::helpInformativeText() const { return {}; }
TaskHandle<void> WorkspaceModel::helpText() { return spawn(executor_, nothing()); }
std::string WorkspaceModel::processorName() const { return "unknown"; }
std::string WorkspaceModel::diagnosticsText() const { return {}; }
TaskHandle<void> WorkspaceModel::saveDiagnostics() { return spawn(executor_, nothing()); }
void WorkspaceModel::writeDiagnostics(const Path&) {}
void WorkspaceModel::enhanceInstalled() {}
void WorkspaceModel::queueDrained() {}
void WorkspaceModel::scheduleIdleRelease() {}
void WorkspaceModel::pauseForSleepOrWake() {}

}  // namespace bc
