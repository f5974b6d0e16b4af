/*
 * Fills the table of callbacks through which the workspace reaches media preparation, enhancement,
 * the models' files, exports and the desktop. Many entries only forward to a shared service or a
 * desktop call. Those with logic of their own build a cleaned source and its energy, plan and wrap
 * voice polish, or turn a path that does not exist into an empty optional. The recorded-folder
 * sweep goes through a run-once helper, and destroying the last copy of that helper's function is
 * what tells the work to stop.
 */
#include "BrindlecoveDirect/Workspace/WorkspaceServices.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Processing/Audio/PCMFileSource.h"
#include "Processing/Export/ExportPaths.h"
#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Media/PreviewMeter.h"
#include "Processing/Polish/PolishedSource.h"
#include "Processing/Polish/VoicePolish.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "Processing/Store/EnhancedCache.h"
#include "Processing/Store/EnhancedStore.h"
#include "engines/Enhance/EnhanceModel.h"
#include "engines/Studio/StudioEngine.h"
#include "engines/StudioNetwork/StudioDigests.h"
#include "platform/desktop/DesktopBus.h"
#include "platform/desktop/SystemFacts.h"
#include "platform/fs/StandardFolders.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::workspace {

namespace {

// Gives the path back only if something is there. The error_code overload does not throw on a
// failed query: it answers false, so a path that cannot be examined counts as absent.
std::optional<std::filesystem::path> existing(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) return path;
    return std::nullopt;
}

// Ties the sleep inhibition to the token's life: the lock is destroyed with the token, so whoever
// holds the token decides how long it lasts.
class LogindActivity final : public ActivityToken {
public:
    explicit LogindActivity(std::unique_ptr<desktop::SleepInhibition> lock) : lock_(std::move(lock)) {}

private:
    std::unique_ptr<desktop::SleepInhibition> lock_;
};

}  // namespace

// Copies of the returned function share one Runner, so "once" holds across all copies and the stop
// comes when the last copy goes. Calls must not overlap, because the check for a running thread
// takes no lock. An exception that leaves `work` would end the program, so the work has to handle
// its own.
std::function<void()> backgroundOnce(std::function<void(const std::function<bool()>& stopped)> work,
                                     std::chrono::milliseconds bound) {
    // Shared with the thread, which may outlive the function.
    struct State {
        // Guards `done` and pairs with `ended`. `stop` is atomic instead, since the work polls it
        // without taking the mutex.
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::atomic<bool> stop{false};
    };
    // Owns the thread, and its destructor settles it: a std::thread destroyed while still joinable
    // would terminate the program.
    struct Runner {
        std::shared_ptr<State> state = std::make_shared<State>();
        std::function<void(const std::function<bool()>&)> work;
        std::chrono::milliseconds bound;
        std::thread thread;
        ~Runner() {
            // Never started, so there is nothing to stop or wait for.
            if (!thread.joinable()) return;
            // Raised before the wait, so that work which polls it can end within the bound.
            state->stop = true;
            std::unique_lock lock(state->mutex);
            // The predicate covers work that ended before the wait began, as well as spurious
            // wake-ups. With a bound of 1500 ms, work ending after 200 ms ends the wait there;
            // work still busy at 1500 ms leaves `done` false.
            const bool done = state->ended.wait_for(lock, bound, [this] { return state->done; });
            lock.unlock();
            // Once `done` is seen the thread has nothing left but to return, so the join is short.
            // A detached thread still holds its own reference to the State, which keeps the mutex
            // and flags valid after the Runner is gone.
            if (done) thread.join();
            else thread.detach();
        }
    };
    auto runner = std::make_shared<Runner>();
    runner->work = std::move(work);
    runner->bound = bound;
    return [runner] {
        // The thread stays joinable after its work has ended, because only the destructor joins or
        // detaches it, so this also turns away later calls. Empty work is never started: calling
        // an empty std::function throws.
        if (runner->thread.joinable() || !runner->work) return;
        // Captures the State and not the Runner. A thread holding the Runner would keep it alive,
        // and its destructor could not ask the work to stop while the work was running.
        runner->thread = std::thread([state = runner->state, work = std::move(runner->work)] {
            work([&state] { return state->stop.load(); });
            // `done` changes under the mutex, so the waiter cannot miss the change between testing
            // it and going to sleep.
            const std::lock_guard lock(state->mutex);
            state->done = true;
            state->ended.notify_all();
        });
    };
}

// The clock and preferences pointers stay null here; the model's constructor then takes the steady
// clock and the shared preferences.
WorkspaceServices realWorkspaceServices(
    std::function<bool(const std::filesystem::path& folder, std::function<void()> failed)> openFolder) {
    WorkspaceServices s;
    s.desk.describe = [](const std::filesystem::path& url, const CancellationCheck&) {
        return MediaService::shared().describe(url);
    };
    s.preview.prepare = [](const std::filesystem::path& url, std::optional<std::int32_t> track,
                           const CancellationCheck& check) {
        return MediaService::shared().prepare(url, track, check);
    };
    s.preview.checkSource = [](const PreparedMedia& prepared) { MediaService::shared().checkSource(prepared); };
    s.preview.prepareEnhanced = [](const std::filesystem::path& pcm, const std::filesystem::path& weights,
                                   SpeechModel model, const std::string& key,
                                   const ProcessingProgressCallback& progress, const CancellationCheck& check) {
        EnhancementService::shared().prepareEnhanced(pcm, weights, model, key, progress, check);
    };
    s.housekeeping.releaseModels = [](const CancellationCheck& check) {
        EnhancementService::shared().releaseModels(check);
    };
    s.housekeeping.clearCache = [](const CancellationCheck& check) { EnhancementService::shared().clearCache(check); };
    // Adds up the sizes of the entries at the standard location: entries of 300 and 500 bytes give
    // 800, and no entries give 0.
    s.housekeeping.cacheBytes = [](const CancellationCheck&) {
        std::uint64_t bytes = 0;
        for (const auto& entry : EnhancedCache::entries(EnhancedCache::Location::standard())) bytes += entry.size;
        return bytes;
    };
    s.preview.openOriginal = [](const std::filesystem::path& pcm) -> std::shared_ptr<AudioBlockSource> {
        return std::make_shared<PCMFileSource>(pcm);
    };
    // Frame count and channels come from the original, so the cleaned source is opened with the
    // recording's own shape. The energy is then measured over both sources, and that pass is the
    // one given the cancellation check.
    s.preview.openCleaned = [](const std::filesystem::path& pcm, const std::string& key, SpeechModel model,
                       const CancellationCheck& check) {
        PCMFileSource original(pcm);
        auto cleaned = std::make_shared<CleanedAudioSource>(key, model, original.frames(), original.channels());
        const auto energy = PreviewMeter::energy(original, *cleaned, check);
        return std::make_pair(std::shared_ptr<AudioBlockSource>(cleaned), energy);
    };
    // Opens the same source as openCleaned but skips the energy pass, so it takes no cancellation
    // check.
    s.preview.loadCleanedSource = [](const std::filesystem::path& pcm, const std::string& key,
                             SpeechModel model) -> std::shared_ptr<AudioBlockSource> {
        PCMFileSource original(pcm);
        return std::make_shared<CleanedAudioSource>(key, model, original.frames(), original.channels());
    };
    s.preview.polish = [](std::shared_ptr<AudioBlockSource> cleaned, const std::filesystem::path& pcm,
                          const std::string& key, SpeechModel model, const PolishSettings& settings,
                          const ProgressCallback& progress, const CancellationCheck& check) {
        // Lives only until this callback returns; the plan gets a plain pointer to it.
        PCMFileSource original(pcm);
        // Beside the recording's enhanced store, where exports find them too.
        const auto folder = EnhancedStore::folder(key + std::string(model.cacheSuffix()));
        auto plan = VoicePolish::plan(*cleaned, &original, folder, settings, progress, check);
        preview::PreviewServices::PolishResult result;
        // Copied before the plan is moved into the source on the next line; in the other order
        // this would read a moved-from plan.
        result.report = plan.report;
        result.source = std::make_shared<PolishedSource>(cleaned, std::move(plan));
        return result;
    };

    s.exports = realExportServices();
    // Has to follow the whole assignment of s.exports above, which would otherwise overwrite it.
    s.exports.beginActivity = [](std::string_view reason) -> std::unique_ptr<ActivityToken> {
        auto lock = desktop::inhibitSleep("sleep:idle", "block", reason);
        // Without an inhibition the token is null, so a caller must accept null as "not held".
        if (!lock) return nullptr;
        return std::make_unique<LogindActivity>(std::move(lock));
    };

    // The Studio engine names its folder and files; the catalog only asks.
    s.models.studioFolder = [] { return existing(StudioModel::resourceFolder()); };
    s.models.studioFilesPresent = [](const std::filesystem::path& folder) { return StudioModel::filesPresent(folder); };
    s.models.fastPack = [] {
        return existing(fs::resourceFolder() / "Models" / ("fast." + std::string(SpeechModel::packExtension())));
    };
    s.housekeeping.enhanceDownloadBytes = EnhanceModel::downloadBytes();
    // Studio needs both packs: a digest for only one of them leaves this false.
    s.models.studioInBuild = !studioNetworkPackDigest().empty() && !studioExtenderPackDigest().empty();
    s.models.fastInBuild = !SpeechModel::expectedDigest().empty();
    s.models.reinstallRestores = fs::installedCopy();
    s.preview.example = [] { return existing(fs::resourceFolder() / "Example.wav"); };

    s.desk.reveal = [openFolder](const std::vector<std::filesystem::path>& files, std::function<void()> unanswered) {
        // The file manager first; its folder by the desktop's opener when it
        // does not answer; the caller is told when neither did.
        desktop::revealInFileManager(files, [openFolder, unanswered](const std::filesystem::path& folder) {
            // Without an opener, or when it answers false, the caller is told here. When it
            // answers true, a later failure is the opener's to report, through the same callback.
            if ((!openFolder || !openFolder(folder, unanswered)) && unanswered) unanswered();
        });
    };
    s.housekeeping.notify = [](const std::string& title, const std::string& body) {
        desktop::postNotification(title, body);
    };
    // Permission is judged only by whether a notification server is available.
    s.housekeeping.notificationPermission = [](const CancellationCheck&) {
        return desktop::notificationServerAvailable() ? housekeeping::NotificationPermission::granted
                                                      : housekeeping::NotificationPermission::refused;
    };
    // The void handle still destroys the watcher correctly, since a shared_ptr remembers the
    // deleter of the type it was made with. Dropping the last handle ends the watcher.
    s.housekeeping.watchSleep = [](std::function<void()> handler) -> std::shared_ptr<void> {
        return std::make_shared<desktop::SleepWatcher>(std::move(handler));
    };

    s.housekeeping.processorName = [] { return desktop::processorName(); };
    s.housekeeping.memoryBytes = [] { return desktop::memoryBytes(); };
    s.housekeeping.osVersion = [] { return desktop::osVersion(); };
    s.housekeeping.architecture = [] { return desktop::architecture(); };
    s.housekeeping.studioLastStatus = [] { return StudioDiagnostics::lastStatus().value_or("none"); };
    s.appVersion = BRINDLECOVE_VERSION;
    // Recorded folders may lie on a slow or hung mount: they are swept on a
    // thread of their own, not the window's, which the model's end asks to
    // stop and waits for only briefly. A sweep still inside a call then
    // cannot take a folder of this run: each is locked until the exit has
    // removed it, and the sweep takes only unlocked ones.
    auto recorded = backgroundOnce(
        [records = fs::workRecordFolder()](const std::function<bool()>& stopped) {
            fs::removeStaleRecordedFolders(records, {kBesideWorkPrefix}, stopped);
        },
        kSweepExitBound);
    // The program's folders under the temporary root are swept on the calling thread; only the
    // recorded ones go to the background. This closure owns the run-once function, so destroying
    // its last copy may wait up to kSweepExitBound.
    s.sweepTemporaryFolders = [recorded = std::move(recorded)] {
        fs::removeStaleProgramFolders(fs::temporaryRoot());
        recorded();
    };
    return s;
}

}  // namespace bc::workspace
