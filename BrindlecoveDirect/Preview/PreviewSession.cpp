/*
 * Runs one preview at a time: a path enters the file list, is selected, decoded on the worker
 * pool, then cleaned and polished through `PreviewWork`, while the player and status line follow.
 * State changes go through small setters that emit `changed` with the field concerned. Each
 * selection draws a new generation, and a task compares its own copy with the current one before
 * it touches the session, so results of an abandoned selection are dropped. Posted callbacks reach
 * the session through a weak pointer to a slot that the destructor empties. Model, polish and
 * recents choices are read from the preferences at construction.
 */
#include "BrindlecoveDirect/Preview/PreviewSession.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <utility>

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "BrindlecoveDirect/Preview/PreviewPreferences.h"
#include "BrindlecoveDirect/Preview/PreviewTexts.h"
#include "BrindlecoveDirect/Preview/PreviewWork.h"
#include "BrindlecoveDirect/Sheets/SheetState.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/Polish/PolishMix.h"
#include "platform/concurrency/RunBlocking.h"
#include "platform/desktop/Preferences.h"
#include "platform/errors/Failure.h"
#include "platform/fs/NormalPath.h"
#include "platform/text/Format.h"

namespace bc::preview {

namespace T = texts;
using Line = StatusLine::Kind;
using Stage = ProcessingProgress::Stage;

PreviewSession::PreviewSession(MainExecutor& executor, PreviewServices services, Preferences& preferences,
                               Clock& clock, playback::PreviewPlayback& playback, models::ModelCatalog& models, sheets::SheetState& sheets,
                               const ExportQueue& queue, QObject* parent)
    : QObject(parent),
      executor_(executor),
      services_(std::move(services)),
      preferences_(preferences),
      clock_(clock),
      playback_(playback),
      models_(models),
      sheets_(sheets),
      queue_(queue),
      statusLine_(std::string(T::readyWhenYouAre), StatusLine::Kind::ready,
                  [this](StatusLine::Part part) {
                      emit changed(part == StatusLine::Part::text ? Field::status : Field::failure);
                  }),
      generation_(QUuid::createUuid()),
      self_(std::make_shared<PreviewSession*>(this)),
      worker_(std::make_unique<PreviewWork>(static_cast<PreviewWorkHost&>(*this),
                                            PreviewWork::Parts{executor_, services_, clock_, playback_, models_, queue_})) {
    // This and the other stored values are written straight to their members, without a signal,
    // since nobody can be connected to `changed` yet.
    hasAuditioned_ = storedHasAuditioned(preferences_);
    // The status line's loudness figures are the amount's mix: they follow it.
    connect(&playback_, &playback::PreviewPlayback::changed, this, [this](playback::PreviewPlayback::Field field) {
        if (field != playback::PreviewPlayback::Field::amount || activeModel_ != SpeechModel::fast) return;
        // While work is running the status line belongs to its progress, so a moved amount
        // rewrites the line only when playback is ready and idle.
        if (polishSettings_.enabled && activePolishReport() && !isPreparing_ && playback_.ready())
            statusLine_.sayReadyToPlay(readyText());
    });

    activeModel_ = storedCleanupModel(preferences_);
    // The Studio put in here is still subject to the next test, so a missing Enhance can end at
    // Studio or, if Studio ranks below it, at the catalog's fallback.
    if (activeModel_ == SpeechModel::enhance && !models_.recheckEnhanceInstalled()) activeModel_ = SpeechModel::studio;
    // A model whose files this copy does not have is treated like an
    // uninstalled Enhance: another one stands in, the preference stays.
    if (activeModel_ != SpeechModel::enhance && models_.ranksBelow(activeModel_, models_.fallback()))
        activeModel_ = models_.fallback();
    if (models_.lacksEveryModel()) statusLine_.say(Line::notice, std::string(T::noCleanupModel));
    polishSettings_ = storedPolishSettings(preferences_);

    recents_ = storedRecents(preferences_);
    updateCanTryExample();
}

// The player may call back after the session is gone, so the callback holds only the weak slot.
// The first audition is stored; later ones return at the flag without writing the preferences
// again.
void PreviewSession::watchAudition() {
    const std::weak_ptr<PreviewSession*> weak = self_;
    playback_.setOnAudition([weak] {
        const auto strong = weak.lock();
        auto* session = strong ? *strong : nullptr;
        if (!session || session->hasAuditioned_) return;
        session->assign(session->hasAuditioned_, true, Field::hasAuditioned);
        storeHasAuditioned(session->preferences_);
    });
}

PreviewSession::~PreviewSession() {
    *self_ = nullptr;
    if (work_) work_->cancel();
}

// Fields.

template <class T, class U>
void PreviewSession::assign(T& member, U&& value, Field field) {
    // An equal value is no change and emits nothing. Otherwise the member is written before the
    // signal, so an observer that reads it back sees the new value.
    if (member == value) return;
    member = std::forward<U>(value);
    emit changed(field);
}

void PreviewSession::setWantsEnhance(bool wants) { assign(wantsEnhance_, wants, Field::wantsEnhance); }
void PreviewSession::setShowInspector(bool show) { assign(showInspector_, show, Field::showInspector); }
void PreviewSession::setActiveModel(SpeechModel model) { assign(activeModel_, model, Field::activeModel); }
void PreviewSession::setPreparing(bool preparing) { assign(isPreparing_, preparing, Field::isPreparing); }
void PreviewSession::setCancelingPreview(bool canceling) {
    assign(isCancelingPreview_, canceling, Field::isCancelingPreview);
}

void PreviewSession::setProgress(ProcessingProgress::Stage stage, double fraction) {
    // These are two signals: when the stage changes, its observers run while `progress_` still
    // holds the earlier fraction.
    assign(stage_, stage, Field::stage);
    assign(progress_, fraction, Field::progress);
}

void PreviewSession::setPrepared(std::shared_ptr<PreparedMedia> prepared) {
    // Emits even when null replaces null, unlike the setters that go through `assign`.
    prepared_ = std::move(prepared);
    emit changed(Field::prepared);
}

void PreviewSession::setSelected(std::optional<Path> selected) {
    assign(selected_, std::move(selected), Field::selected);
    updateCanTryExample();
}

void PreviewSession::updateCanTryExample() {
    // The service function may be left empty, which counts as having no example.
    const auto example = services_.example ? services_.example() : std::nullopt;
    // Offered whenever the program holds it: also while it is the selection
    // or after it failed, to open it again.
    assign(canTryExample_, example.has_value(), Field::canTryExample);
}

void PreviewSession::newGeneration() {
    // Tasks started under the old value fail their `current(generation)` test from here on, even
    // if they were never cancelled.
    generation_ = QUuid::createUuid();
    emit changed(Field::generation);
}

void PreviewSession::cancelWork() {
    // Only asks the task to stop; the handle stays in `work_`, and code already running goes on
    // until its next cancellation check.
    if (work_) work_->cancel();
}

void PreviewSession::holdWork(TaskHandle<void> task) {
    // Earlier work is not cancelled here, so a caller that replaces it calls `cancelWork` first,
    // as `select` does.
    work_ = std::move(task);
    emit changed(Field::work);
}

void PreviewSession::setPolishReports(std::map<SpeechModel::Value, PolishReport> reports) {
    assign(polishReports_, std::move(reports), Field::polishReports);
}

void PreviewSession::setPolishSettings(PolishSettings settings) {
    assign(polishSettings_, settings, Field::polishSettings);
}

void PreviewSession::rememberRecent(const Path& url) {
    auto recents = bc::preview::rememberRecent(preferences_, recents_, url);
    // With remembering switched off the list in memory stays as it is and no signal goes out.
    if (!recents) return;
    recents_ = std::move(*recents);
    emit changed(Field::recents);
}

std::string PreviewSession::readyText() const {
    const auto report = activePolishReport();
    // Figures are shown only for polish that is on and has been measured for the active model;
    // otherwise the plain text is used.
    if (!polishSettings_.enabled || !report) return std::string(T::readyPlain);
    return fmt::format(T::readyPolished, polishFigures(*report));
}

// Opening and selecting.

void PreviewSession::showOpenPanel() {
    const auto& sheet = sheets_.sheet();
    // The panel stays closed while the export or batch sheet is up, so the selection cannot change
    // beneath them this way.
    if (sheet == sheets::WorkspaceSheet::exportOptions || sheet == sheets::WorkspaceSheet::batch) return;
    if (!services_.openPanel) return;
    auto panel = services_.openPanel;
    spawn(executor_, [this, panel]() -> Task<void> {
        auto asking = panel();
        auto urls = co_await std::move(asking);
        if (!urls.empty()) open(urls);
    });
}

namespace {

// The one spelling of a path that enters: absolute and lexically normal. A
// URL of another scheme is kept as given, for the opening to refuse.
std::filesystem::path enteringPath(const std::filesystem::path& path) {
    // A URL with a scheme has no root and so counts as a relative path; normalizing would put a
    // directory before it and fold its double slash. An ordinary path such as /tmp/a/../b.wav
    // becomes /tmp/b.wav, so both spellings meet as one file.
    if (path.is_relative() && path.native().find("://") != std::string::npos) return path;
    return fs::normalPath(path);
}

}  // namespace

void PreviewSession::open(std::vector<Path> urls) {
    if (urls.empty()) return;
    // Taken before `add` moves the list away.
    const Path first = enteringPath(urls.front());
    add(std::move(urls));
    // Opening the current selection again leaves it alone while it is prepared or being prepared.
    // After a failure neither holds, so the same path is tried again.
    if (selected_ != first || (!prepared_ && !isPreparing_)) select(first);
}

void PreviewSession::add(std::vector<Path> urls) {
    if (urls.empty()) return;
    entering_.insert(entering_.end(), std::make_move_iterator(urls.begin()), std::make_move_iterator(urls.end()));
    // Room for all of it now: growing the list or the hash set in the middle
    // of a slice would make that one turn long.
    const std::size_t needed = files_.size() + entering_.size();
    // Growing at least twofold keeps repeated small additions cheap: with 100 files in a capacity
    // of 100, one more reserves 200, where an exact 101 would reallocate on the next addition as
    // well.
    if (needed > files_.capacity()) files_.reserve(std::max(needed, 2 * files_.capacity()));
    known_.reserve(needed);
    // What waits from an earlier call goes in first; one run goes in now (a
    // short list is in `files` when this returns), in the turn that brought
    // the list and already read it.
    if (!enteringPosted_) addEntering(std::chrono::microseconds(0));
}

void PreviewSession::setEnteringSlice(std::size_t run, std::chrono::microseconds budget) {
    // A run of 0 would take nothing from the queue, and the rest would be posted again and again
    // without end.
    enteringRun_ = std::max<std::size_t>(run, 1);
    enteringBudget_ = budget;
}

void PreviewSession::addEntering(std::chrono::microseconds budget) {
    // Only text is handled here, no file is looked at: each path costs its
    // normal spelling and a look-up in a hash set of the session's files.
    // The budget counts the observers too (the sidebar inserts each run).
    const auto started = std::chrono::steady_clock::now();
    // The test comes after the body, so a budget of 0 still takes one run. With a run of 100 and
    // 250 waiting paths, the first call takes 100 and posts a turn for the other 150.
    do {
        bool added = false;
        for (std::size_t taken = 0; taken < enteringRun_ && !entering_.empty(); ++taken) {
            Path path = enteringPath(entering_.front());
            entering_.pop_front();
            // The set decides whether a path is new; a duplicate is dropped and the earlier entry
            // keeps its place. The set gets its key before the path is moved into the list.
            if (known_.insert(path.native()).second) {
                files_.push_back(std::move(path));
                added = true;
            }
        }
        // One signal for the whole run, and none if it held only duplicates.
        if (added) emit changed(Field::files);
    } while (!entering_.empty() && std::chrono::steady_clock::now() - started < budget);
    // At most one turn is waiting at a time; paths added meanwhile join the queue that this turn
    // will read.
    if (entering_.empty() || enteringPosted_) return;
    enteringPosted_ = true;
    const std::weak_ptr<PreviewSession*> weak = self_;
    executor_.post([weak] {
        const auto strong = weak.lock();
        auto* session = strong ? *strong : nullptr;
        if (!session) return;
        // Cleared before the next slice, which must be able to post its own successor; left set,
        // the remaining paths would stay in the queue.
        session->enteringPosted_ = false;
        session->addEntering(session->enteringBudget_);
    });
}

void PreviewSession::openExample() {
    const auto example = services_.example ? services_.example() : std::nullopt;
    if (example) open({*example});
}

// Drops everything tied to the previous recording before the new task starts: its work, audio,
// notices, figures and decoded copy. The new generation is drawn before the task is spawned, since
// the task is known by it.
void PreviewSession::select(const Path& url, std::optional<std::int32_t> trackID) {
    emit workStarted();
    cancelWork();
    playback_.unload();
    statusLine_.acknowledge();
    statusLine_.clearFailure();
    // Loudness figures belong to the recording they were measured on.
    setPolishReports({});
    setSelected(url);
    setPrepared(nullptr);
    setCancelingPreview(false);
    setPreparing(true);
    setProgress(Stage::preparing, 0);
    statusLine_.say(Line::progress, std::string(T::readingRecording));
    newGeneration();
    // The task gets its own copy, so the next selection can change the member and leave this task
    // recognizably out of date.
    const QUuid generation = generation_;
    worker_->hold(
        spawn(executor_, [this, url, trackID, generation] { return prepareSelection(url, trackID, generation); }));
}

void PreviewSession::removeFromSession(const Path& url) {
    if (known_.erase(url.native()) > 0) {
        // By its bytes, as `known_` holds it (a path's own comparison walks
        // its components).
        std::erase_if(files_, [&](const Path& file) { return file.native() == url.native(); });
        // Adding files leaves the edition alone, since that only appends; a removal shifts the
        // entries behind it.
        ++filesEdition_;
        emit changed(Field::files);
    }
    if (selected_ != url) return;
    cancelWork();
    // Without a new generation the cancelled task would still count as current and replace the
    // removal notice with the one for a cancelled preview.
    newGeneration();
    playback_.unload();
    setSelected(std::nullopt);
    setPrepared(nullptr);
    setPreparing(false);
    // Its notices and figures go with it.
    statusLine_.clearFailure();
    setPolishReports({});
    statusLine_.say(Line::notice, std::string(T::recordingRemoved));
}

void PreviewSession::reopenRecent(const RecentMedia& entry) {
    // An entry that no longer resolves to a file opens nothing and stays in the list.
    if (const auto target = resolveRecent(entry)) open({*target});
}

void PreviewSession::clearRecents() {
    recents_.clear();
    emit changed(Field::recents);
    forgetRecents(preferences_);
}

// Decodes the file on the pool, publishes the copy and hands it to the worker for cleaning.
// Whatever is thrown on the way ends in one of the two handlers, and both stay silent once another
// generation has taken over.
Task<void> PreviewSession::prepareSelection(Path url, std::optional<std::int32_t> track, QUuid generation) {
    std::optional<SpeechModel> cleaningModel;  // set once the recording is open
    try {
        const auto prepare = services_.prepare;
        auto decoding =
            runBlocking([prepare, url, track](const CancellationCheck& check) { return prepare(url, track, check); });
        auto media = co_await decoding;
        // Both tests come before any session state is touched: a cancelled task leaves through the
        // handler, a superseded one just returns.
        checkCancellation();
        if (!current(generation)) co_return;
        setPrepared(media);
        // Only a recording that was really decoded enters the recents; one that fails throws
        // before this.
        rememberRecent(url);
        if (models_.lacksEveryModel()) {
            // Said once at start-up; every recording is not a new failure.
            setPreparing(false);
            statusLine_.say(Line::notice, std::string(T::noCleanupModel));
            co_return;
        }
        // Copied because `activeModel_` may change during the wait; a failure then names the model
        // this cleaning began with.
        cleaningModel = activeModel_;
        auto loading = loadPrepared(media, generation);
        co_await std::move(loading);
    } catch (const CancellationError&) {
        // `cancelPreview` leaves the generation alone, so its task still reports the cancellation
        // here, while one replaced by `select` says nothing.
        if (current(generation)) {
            setPreparing(false);
            statusLine_.say(Line::notice, std::string(T::canceled));
        }
    } catch (...) {
        const auto error = std::current_exception();
        if (current(generation)) {
            setPreparing(false);
            // The recording opened; what failed is its cleaning.
            statusLine_.fail(describeFailure(error),
                             cleaningModel ? fmt::format(T::openedNotCleaned, models::modelShortName(*cleaningModel))
                                           : std::string(T::couldntOpen));
        }
    }
}

// Cleaning, listening, polish.

void PreviewSession::chooseModel(SpeechModel model) {
    using Kind = models::DownloadState::Phase::Kind;
    if (const auto here = models_.availability(model); here.kind == models::ModelAvailability::Kind::notInBuild) {
        statusLine_.say(Line::notice, here.reason);
        return;
    }
    models::DownloadState& downloads = models_.downloads();
    // Without an installed Enhance only the wish is recorded; `activeModel_` keeps the model in
    // use.
    if (model == SpeechModel::enhance && downloads.phase().kind != Kind::installed) {
        setWantsEnhance(true);
        // The sheet is offered only if no other one is open; otherwise, or in another phase, the
        // download is started directly.
        if (downloads.phase().kind == Kind::notInstalled && !sheets_.sheet()) {
            sheets_.setSheet(sheets::WorkspaceSheet::enhance);
            return;
        }
        startEnhanceDownload();
        statusLine_.say(Line::notice, std::string(T::enhanceDownloading));
        return;
    }
    setWantsEnhance(model == SpeechModel::enhance);
    // The same model is a no-op only if it is loaded or on its way. After a failed or cancelled
    // cleaning neither holds, so choosing it again starts over.
    if (activeModel_ == model && (playback_.loadedModels().count(model) || isPreparing_)) return;
    setActiveModel(model);
    if (!prepared_) return;
    if (playback_.ready()) {
        // A model the player already holds is switched to at once; otherwise it is cleaned first.
        // The last argument is the player's own model, because `activeModel_` already names the
        // new choice.
        if (playback_.loadedModels().count(model)) {
            playback_.selectModel(model);
        } else {
            worker_->cleanForPreview(model, prepared_, playback_.activeModel());
        }
        return;
    }
    // Nothing is playable yet, so the whole loading path runs again on the decoded copy, with no
    // model to fall back on.
    const auto prepared = prepared_;
    startWork(std::string(T::couldntProcess), std::nullopt,
              [this, prepared](QUuid generation) { return loadPrepared(prepared, generation); });
}

void PreviewSession::startEnhanceDownload() {
    using Kind = models::DownloadState::Phase::Kind;
    // Nothing to download in this build: no download is started or promised.
    if (const auto here = models_.availability(SpeechModel::enhance);
        here.kind == models::ModelAvailability::Kind::notInBuild) {
        statusLine_.say(Line::notice, here.reason);
        return;
    }
    setWantsEnhance(true);
    models::DownloadState& downloads = models_.downloads();
    downloads.start();
    // Read after `start`, so the notice appears only if the download is really under way.
    const auto kind = downloads.phase().kind;
    if (kind == Kind::downloading || kind == Kind::waitingForNetwork || kind == Kind::verifying ||
        kind == Kind::installing || kind == Kind::retrying)
        statusLine_.say(Line::notice, fmt::format(T::downloadingEnhance, formatByteCount(downloads.total())));
}

Listening PreviewSession::listening() const {
    return playback_.cleaned() ? Listening::of(activeModel_) : Listening::original();
}

void PreviewSession::listen(Listening what) {
    // No model stands for the original, which needs a player with audio and leaves `activeModel_`
    // untouched.
    if (!what.model) {
        if (playback_.ready()) playback_.setCleaned(false);
        return;
    }
    if (!playback_.ready() && !prepared_) return;
    if (const auto here = models_.availability(*what.model); here.kind == models::ModelAvailability::Kind::notInBuild) {
        statusLine_.say(Line::notice, here.reason);
        return;
    }
    // Set before the model is chosen, since `chooseModel` may return early. Going from the
    // original back to an already loaded Studio, this line makes the whole switch and the next
    // call finds nothing to do.
    playback_.setCleaned(true);
    chooseModel(*what.model);
}

void PreviewSession::toggleComparison() {
    if (playback_.ready()) playback_.setCleaned(!playback_.cleaned());
}

void PreviewSession::seek(double seconds) {
    if (!playback_.ready()) return;
    // `std::clamp` would hand NaN through, as every comparison with it is false.
    if (std::isnan(seconds)) seconds = 0;
    // In a recording of 60 seconds, 75 becomes 60 and -3 becomes 0. The inner maximum keeps the
    // upper bound from falling below the lower, which `std::clamp` requires.
    playback_.seek(std::clamp(seconds, 0.0, std::max(0.0, playback_.duration())));
}

void PreviewSession::cancelPreview() {
    // A second request while the first is still taking effect does nothing.
    if (!isPreparing_ || isCancelingPreview_) return;
    setCancelingPreview(true);
    cancelWork();
    playback_.pause();
    statusLine_.say(Line::progress, std::string(T::canceling));
}

void PreviewSession::setPolishEnabled(bool enabled) {
    auto settings = polishSettings_;
    settings.enabled = enabled;
    setPolishSettings(settings);
    storePolishSettings(preferences_, polishSettings_);
    playback_.setPolish(enabled);
    // A plan is made only if the player has no polished audio for the active model; otherwise
    // switching polish on uses what is loaded.
    if (enabled && playback_.ready() && !playback_.polishedModels().count(activeModel_) && prepared_) {
        worker_->applyPolish(prepared_);
        return;
    }
    // The status line's loudness figures describe what is heard: they go
    // when polish goes off and come back with it.
    if (!isPreparing_ && playback_.ready()) statusLine_.sayReadyToPlay(readyText());
}

void PreviewSession::setPolish(std::optional<PolishSettings::Strength> strength,
                               std::optional<PolishSettings::Target> target) {
    auto settings = polishSettings_;
    if (strength) settings.strength = *strength;
    if (target) settings.target = *target;
    setPolishSettings(settings);
    storePolishSettings(preferences_, polishSettings_);
    // Polished audio already loaded was made with the earlier settings, so it is applied anew
    // without asking whether some exists. With polish off, the choice is only stored.
    if (polishSettings_.enabled && playback_.ready() && prepared_) worker_->applyPolish(prepared_);
}

std::optional<PolishReport> PreviewSession::activePolishReport() const {
    const auto found = polishReports_.find(activeModel_);
    // Reports are kept per model at full strength and scaled on each read, so moving the amount
    // needs no new measurement.
    if (found == polishReports_.end()) return std::nullopt;
    // What is exported at the amount: below 100 % the mix with the original.
    return reportAtAmount(found->second, activeModel_.effectiveAmount(playback_.amount()));
}

// Preview work.

void PreviewSession::startWork(std::string failureText, std::optional<SpeechModel> fallback,
                               std::function<Task<void>(QUuid generation)> operation) {
    worker_->start(std::move(failureText), fallback, std::move(operation));
}

Task<void> PreviewSession::loadPrepared(std::shared_ptr<PreparedMedia> prepared, QUuid generation) {
    return worker_->loadPrepared(std::move(prepared), generation);
}

// Releasing.

void PreviewSession::releaseSelection() {
    // The player lets go before the session drops its reference. A task that captured the shared
    // copy keeps it alive until it ends.
    playback_.unload();
    setPrepared(nullptr);
    setSelected(std::nullopt);
}

// A slice that was already posted then finds an empty queue, emits nothing and posts no successor.
// The selection itself stays set, unlike in `releaseSelection`.
void PreviewSession::releaseForQuit() {
    // Nothing more enters on the way out.
    entering_.clear();
    cancelWork();
    playback_.unload();
    setPrepared(nullptr);
}

}  // namespace bc::preview
