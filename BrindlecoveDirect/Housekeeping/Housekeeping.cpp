/*
 * Reacts to work starting and ending elsewhere in the program: it frees the engines after an idle
 * delay, pauses playback around sleep, switches models as Enhance comes and goes, and builds the
 * help and diagnostics texts. Session and desk signals start or cancel one countdown task, which
 * checks the state again before it releases anything. Slow service calls go through runBlocking
 * with copies of the service functions, and results return as status lines or changed signals.
 * Hooks and the countdown hold a weak handle that the destructor blanks, so late calls find
 * nothing to act on.
 */
#include "BrindlecoveDirect/Housekeeping/Housekeeping.h"

#include <array>
#include <cstddef>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Housekeeping/HousekeepingTexts.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetState.h"
#include "BrindlecoveDirect/Toolkit/PreferenceKeys.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "platform/concurrency/RunBlocking.h"
#include "platform/concurrency/Sleep.h"
#include "platform/desktop/Preferences.h"
#include "platform/fs/SafeFiles.h"
#include "platform/text/Format.h"

namespace bc::housekeeping {

namespace S = texts;
namespace keys = toolkit::preference_keys;
using Line = preview::StatusLine::Kind;

namespace {

// Indexed by the enumerator's value in rawValue, so the order must follow InformationTopic:
// privacy is 0 and gives "Privacy", diagnostics is 2 and gives "Diagnostics". A new topic needs
// its name here at the same position, or the lookup runs past the end.
constexpr std::array<std::string_view, 3> kTopicNames = {"Privacy", "Notices", "Diagnostics"};

// Gives null in two cases: the shared holder is gone, or it still exists but the destructor has
// set its pointer to null. The result is a plain pointer that keeps nothing alive, so a coroutine
// has to fetch it after a suspension, not before.
Housekeeping* lock(const std::weak_ptr<Housekeeping*>& weak) {
    const auto strong = weak.lock();
    return strong ? *strong : nullptr;
}

}  // namespace

std::string_view rawValue(InformationTopic topic) { return kTopicNames[static_cast<std::size_t>(topic)]; }

// The shared holder self_ contains just a pointer to this object and does not own it. Hooks and
// tasks take weak references to that holder.
Housekeeping::Housekeeping(MainExecutor& executor, HousekeepingServices services, Preferences& preferences,
                           Clock& clock, preview::PreviewSession& session, exporting::ExportDesk& desk, sheets::SheetState& sheets,
                           std::string appVersion, QObject* parent)
    : QObject(parent),
      executor_(executor),
      services_(std::move(services)),
      preferences_(preferences),
      clock_(clock),
      session_(session),
      desk_(desk),
      sheets_(sheets),
      appVersion_(std::move(appVersion)),
      self_(std::make_shared<Housekeeping*>(this)) {
    // The engines idle only while nothing needs them.
    connect(&session_, &preview::PreviewSession::workStarted, this, &Housekeeping::cancelIdleRelease);
    // The countdown begins when preview work is ready. Queueing an export only cancels it; after
    // exports it begins again through exportsDrained.
    connect(&session_, &preview::PreviewSession::workReady, this, &Housekeeping::scheduleIdleRelease);
    connect(&desk_, &exporting::ExportDesk::queueing, this, &Housekeeping::cancelIdleRelease);
}

// The callback is stored in the downloads object, which this class does not own, so it takes the
// weak handle rather than this.
void Housekeeping::watchEnhanceInstall() {
    const std::weak_ptr<Housekeeping*> weak = self_;
    session_.models().downloads().setOnInstalled([weak] {
        if (auto* housekeeping = lock(weak)) housekeeping->enhanceInstalled();
    });
}

void Housekeeping::watchSleepAndWake() {
    // The sleep watch is an optional service; without it the preview is simply not paused by this
    // class.
    if (!services_.watchSleep) return;
    const std::weak_ptr<Housekeeping*> weak = self_;
    // The returned token keeps the watch running, so it must stay in the member for as long as
    // sleep and wake should be noticed.
    sleepWatch_ = services_.watchSleep([weak] {
        if (auto* housekeeping = lock(weak)) housekeeping->pauseForSleepOrWake();
    });
}

// The pointer is blanked first, so a hook that fires during the rest of the teardown already finds
// null. Then the sleep watch ends and the countdown is cancelled.
Housekeeping::~Housekeeping() {
    *self_ = nullptr;
    sleepWatch_.reset();
    cancelIdleRelease();
}

// Equal values return early and emit nothing, so observers are told about real changes only. The
// new value is stored before the signal, so a slot that reads the field sees it.
template <class T, class U>
void Housekeeping::assign(T& member, U&& value, Field field) {
    if (member == value) return;
    member = std::forward<U>(value);
    emit changed(field);
}

// Idle release.

void Housekeeping::scheduleIdleRelease() {
    // Without this, an older countdown would go on beside the new one and could release the
    // engines before a full delay has passed since the latest work.
    cancelIdleRelease();
    idleRelease_ = spawn(executor_, idleRelease(self_, &clock_, services_.releaseModels));
    emit changed(Field::idleRelease);
}

// Cancelling leaves the handle in idleRelease_ and emits nothing, so a set handle does not mean
// that a countdown is still running.
void Housekeeping::cancelIdleRelease() {
    if (idleRelease_) idleRelease_->cancel();
}

// Static, with the clock and the release function passed in, so that the task needs no live
// Housekeeping while it sleeps. It looks the object up again once the delay is over.
Task<void> Housekeeping::idleRelease(std::weak_ptr<Housekeeping*> weak, Clock* clock,
                                     std::function<void(const CancellationCheck&)> releaseModels) {
    try {
        auto nap = sleepFor(kIdleReleaseDelay, *clock);
        co_await nap;
    } catch (const CancellationError&) {
    }
    // The catch above swallows a cancelled sleep, so this check is what ends a cancelled
    // countdown. It also stops one that was cancelled just after the sleep finished.
    if (isCancelled()) co_return;
    auto* self = lock(weak);
    if (!self) co_return;
    // Work may have begun during the two minutes, so the state is read now and not when the
    // countdown was scheduled. A busy session or queue means no release this time; the next ready
    // or drained event starts a new countdown.
    if (self->session_.isPreparing() || self->desk_.queue().hasPendingWork()) co_return;
    // Only a stored false turns the release off. A preference that was never set compares unequal
    // to false, so the release is on by default.
    if (self->preferences_.boolValue(keys::idleModelUnload) == std::optional<bool>(false)) co_return;
    // From here on the task uses its own copy of releaseModels and no longer touches self, which
    // may be destroyed while the worker runs.
    if (releaseModels) {
        auto releasing = runBlocking([releaseModels](const CancellationCheck& check) { releaseModels(check); });
        co_await releasing;
    }
}

// Applies a changed setting at once: off cancels the running countdown, while on or unset starts a
// fresh full delay rather than resuming the old one.
void Housekeeping::idleUnloadChanged() {
    if (preferences_.boolValue(keys::idleModelUnload) == std::optional<bool>(false)) {
        cancelIdleRelease();
        return;
    }
    scheduleIdleRelease();
}

Task<void> Housekeeping::releaseAudioCache() {
    // Returns without a message while a recording is being prepared or exports are pending, since
    // both may need the engines and the cache.
    if (session_.isPreparing() || desk_.queue().hasPendingWork()) co_return;
    // The session lets go of its selection before the worker starts, so that the engines and the
    // cache are cleared after it has stopped using them.
    session_.releaseSelection();
    const auto release = services_.releaseModels;
    const auto clear = services_.clearCache;
    // The worker gets copies of both functions and does not read services_ from its own thread.
    // Either one may be empty and is then skipped.
    auto releasing = runBlocking([release, clear](const CancellationCheck& check) {
        if (release) release(check);
        if (clear) clear(check);
    });
    co_await releasing;
    session_.statusLine().say(Line::notice, std::string(S::cacheReleased));
}

Task<std::uint64_t> Housekeeping::audioCacheBytes() {
    const auto measure = services_.cacheBytes;
    if (!measure) co_return 0;
    auto measuring = runBlocking([measure](const CancellationCheck& check) -> std::uint64_t {
        try {
            return measure(check);
        } catch (const CancellationError&) {
            // Cancellation is passed on so that an abandoned measurement is not mistaken for an
            // empty cache. Other failures become 0, the same answer as when no measuring function
            // is set.
            throw;
        } catch (...) {
            return 0;
        }
    });
    co_return co_await measuring;
}

// Unlike the idle release, this checks neither pending work nor the preference, so the caller must
// have ended all work first.
Task<void> Housekeeping::releaseEngines() {
    const auto release = services_.releaseModels;
    if (!release) co_return;
    auto releasing = runBlocking([release](const CancellationCheck& check) { release(check); });
    co_await releasing;
}

// Enhance.

void Housekeeping::enhanceInstalled() {
    // Nothing to switch or announce when Enhance is already the active model.
    if (session_.activeModel() == SpeechModel::enhance) return;
    if (!session_.wantsEnhance()) {
        session_.statusLine().say(Line::notice, std::string(S::enhanceReadyChoose));
    } else if (session_.prepared()) {
        // With a recording prepared, chooseModel is used and the notice says that cleaning has
        // begun. Without one, only the active model is set and the notice asks for a recording.
        session_.chooseModel(SpeechModel::enhance);
        session_.statusLine().say(Line::notice, std::string(S::enhanceReadyCleaning));
    } else {
        session_.setActiveModel(SpeechModel::enhance);
        session_.statusLine().say(Line::notice, std::string(S::enhanceReadyOpen));
    }
}

Task<void> Housekeeping::removeEnhance() {
    if (desk_.queue().hasPendingWork() || session_.isPreparing() || desk_.isAddingBatch()) co_return;
    // Cleared before the first suspension, so if an install is reported while the removal runs,
    // enhanceInstalled does not switch to Enhance.
    session_.setWantsEnhance(false);
    try {
        auto removing = session_.models().downloads().remove();
        co_await std::move(removing);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        session_.statusLine().fail(std::string(error.what()));
        // A failed removal shows its error and leaves the active model as it was; the fallback is
        // chosen only once the removal has succeeded.
        co_return;
    }
    // A user who was on another model keeps it. Otherwise the fallback takes over, by the same
    // prepared or unprepared split as in enhanceInstalled.
    if (session_.activeModel() == SpeechModel::enhance) {
        const auto standIn = session_.models().fallback();
        if (session_.prepared())
            session_.chooseModel(standIn);
        else
            session_.setActiveModel(standIn);
    }
    session_.statusLine().say(Line::notice, std::string(S::enhanceRemoved));
}

// Drain and sleep.

void Housekeeping::exportsDrained() {
    // Needs a stored true, so an unset preference means no notification, the reverse of the idle
    // release default. The countdown below starts either way.
    if (preferences_.boolValue(keys::notifyWhenFinished) == std::optional<bool>(true) && services_.notify)
        services_.notify(std::string(S::exportsFinishedTitle), desk_.queue().summary());
    scheduleIdleRelease();
}

void Housekeeping::pauseForSleepOrWake() {
    const std::weak_ptr<Housekeeping*> weak = self_;
    // The pause runs as its own task on the main executor, and the weak handle covers the time
    // until it gets its turn.
    spawn(executor_, [weak]() -> Task<void> {
        auto* self = lock(weak);
        if (!self) co_return;
        playback::PreviewPlayback& playback = self->session_.playback();
        // Read before pause(), which would otherwise hide that playback was running. The notice is
        // then given only if something was really interrupted.
        const bool wasActive = playback.isPlaying() || playback.isStarting();
        playback.pause();
        if (playback.ready() && wasActive) self->session_.statusLine().say(Line::notice, std::string(S::sleepPaused), true);
    });
}

// Information, Help, diagnostics, notifications.

void Housekeeping::showInformation(InformationTopic topic) {
    // The topic is set before the sheet is shown, so the sheet opens on the right page.
    assign(informationTopic_, topic, Field::informationTopic);
    sheets_.setSheetShown(sheets::WorkspaceSheet::information, true);
}

Task<void> Housekeeping::setNotifyWhenFinished(bool enabled) {
    // This method only writes false to the preference. Turning notifications off needs no probe,
    // and a granted answer leaves the stored value alone.
    if (!enabled) co_return;
    assign(notificationError_, std::optional<std::string>(), Field::notificationError);
    const auto probe = services_.notificationPermission;
    try {
        auto probing = runBlocking([probe](const CancellationCheck& check) {
            // A missing probe counts as a refusal, so the preference is switched off and the user
            // gets the disabled message.
            return probe ? probe(check) : NotificationPermission::refused;
        });
        const auto answer = co_await probing;
        if (answer == NotificationPermission::granted) co_return;
        preferences_.setBool(keys::notifyWhenFinished, false);
        assign(notificationError_, std::optional<std::string>(S::notificationsDisabled), Field::notificationError);
    } catch (const std::exception& error) {
        preferences_.setBool(keys::notifyWhenFinished, false);
        assign(notificationError_, std::optional<std::string>(error.what()), Field::notificationError);
    }
}

std::string Housekeeping::helpInformativeText() const {
    const models::ModelCatalog& models = session_.models();
    const bool studio = models.availability(SpeechModel::studio).offered();
    const bool fast = models.availability(SpeechModel::fast).offered();
    const bool enhance = models.availability(SpeechModel::enhance).offered();
    // Joins the shortcuts of the offered models in a fixed order. With Studio and Fast but no
    // Enhance it becomes " · Alt+Ctrl+1 Studio · Alt+Ctrl+2 Fast".
    std::string shortcuts;
    if (studio) shortcuts += S::helpShortcutStudio;
    if (fast) shortcuts += S::helpShortcutFast;
    if (enhance) shortcuts += S::helpShortcutEnhance;
    // The Enhance paragraph is formatted first to fill in its download size, then inserted as a
    // finished argument. fmt does not parse arguments again, and the names given here must match
    // the fields in helpText.
    return fmt::format(
        S::helpText, fmt::arg("studio", studio ? S::helpStudio : S::helpStudioNotInBuild),
        fmt::arg("enhance", enhance ? fmt::format(S::helpEnhance, formatByteCount(services_.enhanceDownloadBytes))
                                    : std::string(S::helpEnhanceNotInBuild)),
        fmt::arg("modelShortcuts", shortcuts));
}

TaskHandle<void> Housekeeping::helpText() {
    const auto alert = services_.alert;
    // The text is built before the task is spawned, so the task carries a complete request and
    // needs nothing from this object.
    AlertRequest request{std::string(S::helpMessage), helpInformativeText(), {std::string(S::ok)}};
    return spawn(executor_, [alert, request]() -> Task<void> {
        if (alert) {
            auto asking = alert(request);
            co_await std::move(asking);
        }
    });
}

std::string Housekeeping::processorName() const {
    const auto name = services_.processorName ? services_.processorName() : std::string();
    return name.empty() ? std::string("unknown") : name;
}

std::string Housekeeping::diagnosticsText() const {
    try {
        // Treats a missing function and an empty answer alike: both give the fallback word.
        const auto text = [](const std::function<std::string()>& source, const char* fallback) {
            const auto value = source ? source() : std::string();
            return value.empty() ? std::string(fallback) : value;
        };
        // What this copy has, as the window tells it.
        const models::ModelCatalog& models = session_.models();
        // Gives the suffix for a model's name. A ready Enhance reads "enhance-v3 (installed)",
        // while a ready Studio stays "studio-v4"; the absent text is used only for the missing
        // kind.
        const auto state = [&models](SpeechModel model, const char* absent) {
            switch (models.availability(model).kind) {
            case models::ModelAvailability::Kind::ready:
                return std::string(model == SpeechModel::enhance ? " (installed)" : "");
            case models::ModelAvailability::Kind::downloadable: return std::string(" (not installed)");
            case models::ModelAvailability::Kind::missing: return std::string(absent);
            case models::ModelAvailability::Kind::notInBuild: return std::string(" (not in this build)");
            }
            return std::string();
        };
        const PolishSettings& settings = session_.polishSettings();
        std::string polish = "off";
        if (settings.enabled)
            polish = std::string(rawValue(settings.strength)) + " / " + std::string(rawValue(settings.target));
        const std::uint64_t memory = services_.memoryBytes ? services_.memoryBytes() : 0;
        const ExportQueue& queue = desk_.queue();
        // The library's default object type sorts its keys, so the saved order is alphabetical and
        // not the order written here. The shift by 30 rounds memory down to whole GiB:
        // 17,000,000,000 bytes give 15.
        nlohmann::json document = {
            {"appVersion", appVersion_.empty() || appVersion_ == "0" ? "development" : appVersion_},
            {"build", services_.buildVersion.empty() ? "development" : services_.buildVersion},
            {"os", text(services_.osVersion, "unknown")},
            {"architecture", text(services_.architecture, "unknown")},
            {"chip", processorName()},
            {"studioStartFailure", text(services_.studioLastStatus, "none")},
            {"memoryGiB", memory >> 30},
            {"models",
             {std::string("studio-v4") + state(SpeechModel::studio, " (files missing)"),
              std::string("enhance-v3") + state(SpeechModel::enhance, " (not installed)"),
              std::string("fast-fp32") + state(SpeechModel::fast, " (files missing)")}},
            {"selectedModel", std::string(session_.activeModel().modelIdentifier())},
            {"voicePolish", polish},
            {"mediaProcessing", "local"},
            {"queueCompleted", queue.completedJobs()},
            {"queueFailed", queue.failedJobs()},
            {"queueCanceled", queue.canceledJobs()},
            {"automaticUploads", false},
        };
        // Indents by two spaces. dump throws on text that is not valid UTF-8, and the catch below
        // turns that into the unavailable sentence.
        return document.dump(2);
    } catch (const std::exception&) {
        return std::string(S::diagnosticsUnavailable);
    }
}

TaskHandle<void> Housekeeping::saveDiagnostics() {
    const auto panel = services_.diagnosticsPanel;
    return spawn(executor_, [this, panel]() -> Task<void> {
        if (!panel) co_return;
        auto asking = panel(std::string(S::diagnosticsFileName));
        const auto destination = co_await std::move(asking);
        // A dismissed panel gives no destination, and then nothing is written and no message
        // appears.
        if (destination) writeDiagnostics(*destination);
    });
}

void Housekeeping::writeDiagnostics(const Path& destination) {
    try {
        // Held until the end of the block, so the access object lives through the whole write.
        FileAccess access(destination);
        fs::writeAtomically(destination, diagnosticsText());
    } catch (const std::exception&) {
        session_.statusLine().fail(std::string(S::diagnosticsNotSaved));
    }
}

}  // namespace bc::housekeeping
