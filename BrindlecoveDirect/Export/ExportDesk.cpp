/*
 * Holds the export choices and turns them into jobs on the export queue, for one recording or a
 * whole session. Both paths ask a panel for a place, check that the situation still holds once it
 * answers, build ExportRequests and enqueue them; a batch is first prepared in a task of its own
 * that describes each file. Setters go through assign, which tells listeners which field changed.
 * Failed jobs get a remembered remedy that decides between a plain retry and a new location. When
 * the queue drains, the jobs finished since the previous drain decide the last result, the reveal
 * and the review prompt.
 */
#include "BrindlecoveDirect/Export/ExportDesk.h"

#include <QTimer>

#include <QPointer>

#include <algorithm>
#include <set>
#include <utility>

#include "BrindlecoveDirect/Export/ExportNames.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetState.h"
#include "BrindlecoveDirect/Toolkit/PreferenceKeys.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "platform/concurrency/RunBlocking.h"
#include "platform/desktop/Preferences.h"
#include "platform/fs/PathExtension.h"
#include "platform/fs/SafeFiles.h"

namespace bc::exporting {

namespace {

namespace keys = toolkit::preference_keys;

}  // namespace

// What a batch is made with, captured when its folder is chosen: queued
// settings do not change when the user edits another recording.
struct ExportDesk::BatchInputs {
    Path folder;
    SpeechModel model = SpeechModel::studio;
    float amount = 1;
    PolishSettings polish;
    bool keepVideo = true;
    std::string format;
    std::vector<Path> candidates;
    std::optional<Path> selected;
    // The track picked in the session, which applies to the selected recording alone; the other
    // candidates get a track picked in buildBatch.
    std::optional<std::int32_t> selectedTrack;
};

ExportDesk::ExportDesk(MainExecutor& executor, ExportDeskServices services, Preferences& preferences, Clock& clock,
                       ExportQueue& queue, preview::PreviewSession& session, sheets::SheetState& sheets, std::string appVersion,
                       QObject* parent)
    : QObject(parent),
      executor_(executor),
      services_(std::move(services)),
      preferences_(preferences),
      clock_(clock),
      queue_(queue),
      session_(session),
      sheets_(sheets),
      appVersion_(std::move(appVersion)),
      lastDrain_(clock_.wallNow()) {
    // Missing or unreadable stored data starts a fresh policy instead of failing.
    if (const auto stored = preferences_.data(keys::reviewPromptPolicy))
        reviewPolicy_ = ReviewPromptPolicy::fromJson(*stored).value_or(ReviewPromptPolicy());
    // Any text other than "small" and "high", or none at all, means standard.
    const auto quality = preferences_.text(keys::opusQuality);
    opusQuality_ = quality == std::optional<std::string>("small")  ? OpusQuality::small
                   : quality == std::optional<std::string>("high") ? OpusQuality::high
                                                                   : OpusQuality::standard;
    audioFormat_ = preferences_.text(keys::audioFormat).value_or("wav");
    batchFormat_ = audioFormat_;
    // Ticks once a second for the desk's whole life, so the time left is refreshed before
    // secondPassed reaches its listeners.
    second_ = new QTimer(this);
    second_->setInterval(1000);
    connect(second_, &QTimer::timeout, this, [this] {
        queue_.refreshTimeLeft();
        emit secondPassed();
    });
    second_->start();

    // A newly prepared recording exports as video when it can; the result of
    // the last export goes with the recording it was made from.
    connect(&session_, &preview::PreviewSession::changed, this, [this](preview::PreviewSession::Fields fields) {
        // Other session changes must leave the user's video choice alone.
        if (!fields.has(preview::PreviewSession::Field::prepared)) return;
        if (const auto& prepared = session_.prepared())
            setExportVideo(prepared->info().hasVideo && !prepared->info().videoExportIssue);
        else
            assign(lastExport_, std::optional<Path>(), Field::lastExport);
    });
    // A failed job's destination is looked at once, when it fails (before
    // the rows hear of it: this connection is made first).
    connect(&queue_, &ExportQueue::jobChanged, this, [this](const QUuid& id) {
        // The id may no longer be in the queue; a missing job is treated like one that is not
        // failed, and its remedy is dropped.
        const auto job = queue_.job(id);
        if (job && job->state() == ExportJob::State::failed) {
            // Further changes of a job that stays failed do not look at the disk again. Leaving
            // the failed state erases the entry, so a second failure is checked afresh.
            if (remedies_.count(id) == 0) recheckRemedy(*job);
        } else {
            remedies_.erase(id);
        }
    });
    connect(&queue_, &ExportQueue::changed, this, [this] {
        // Jobs removed from the queue take their remedies with them, or the map would keep
        // growing.
        std::erase_if(remedies_, [this](const auto& entry) { return queue_.job(entry.first) == nullptr; });
    });
}

ExportDesk::~ExportDesk() { cancelBatch(); }

template <class T, class U>
void ExportDesk::assign(T& member, U&& value, Field field) {
    // Equal values stop here, so listeners hear only of real changes; the signal comes after the
    // store, so they read the new value.
    if (member == value) return;
    member = std::forward<U>(value);
    emit changed(field);
}

void ExportDesk::setExportVideo(bool video) { assign(exportVideo_, video, Field::exportVideo); }
void ExportDesk::setAudioFormat(std::string format) { assign(audioFormat_, std::move(format), Field::audioFormat); }
void ExportDesk::setOpusQuality(OpusQuality quality) {
    assign(opusQuality_, quality, Field::opusQuality);
    // Saved as text under the key the constructor reads, so the quality survives a restart.
    preferences_.setText(keys::opusQuality, rawValue(quality));
}
void ExportDesk::setBatchKeepVideo(bool keep) { assign(batchKeepVideo_, keep, Field::batchKeepVideo); }
void ExportDesk::setBatchSkipExisting(bool skip) { assign(batchSkipExisting_, skip, Field::batchSkipExisting); }
void ExportDesk::setBatchFormat(std::string format) { assign(batchFormat_, std::move(format), Field::batchFormat); }
void ExportDesk::setShowQueue(bool show) { assign(showQueue_, show, Field::showQueue); }
void ExportDesk::chooseModel(SpeechModel model) { session_.chooseModel(model); }
void ExportDesk::setPolishEnabled(bool enabled) { session_.setPolishEnabled(enabled); }

bool ExportDesk::refusedExport() {
    const auto here = session_.models().availability(session_.activeModel());
    // Only a model that is not in the build is refused here. Other obstacles pass and can still
    // surface as an exception from location() when the request is made.
    if (here.kind != models::ModelAvailability::Kind::notInBuild) return false;
    session_.statusLine().fail(here.reason, here.reason);
    return true;
}

// One recording.

void ExportDesk::showExportSheet() {
    // Needs a recording that is ready and no other sheet open, as one sheet shows at a time.
    if (!session_.prepared() || session_.isPreparing() || sheets_.sheet()) return;
    session_.playback().pause();
    session_.statusLine().clearFailure();
    sheets_.setSheet(sheets::WorkspaceSheet::exportOptions);
}

TaskHandle<void> ExportDesk::exportRecording() {
    return spawn(executor_, [this] { return runExportRecording(); });
}

Task<void> ExportDesk::runExportRecording() {
    // A shared copy, not a reference: it keeps the recording and the info taken from it alive
    // while the panel is open, and it is what the session is compared with afterwards.
    const auto prepared = session_.prepared();
    if (!prepared) co_return;
    if (refusedExport()) co_return;
    const auto& info = prepared->info();
    // The wish for video counts only if the recording has some; otherwise the chosen audio format
    // gives the extension.
    const bool video = exportVideo_ && info.hasVideo;
    const std::string ext = video ? info.videoExtension() : audioFormat_;
    // The panel starts where the last export went, else beside the
    // recording, in a folder that takes new files; the proposed name is free
    // there.
    const Path folder = startFolder(info.url.parent_path());
    // For "talk.mov" exported as WAV the proposal starts from "talk" and "wav".
    const auto proposed = freeName(folder, info.url.stem().string(), ext);
    std::optional<Path> chosen;
    if (services_.exportPanel) {
        auto panel = services_.exportPanel(panelRequest(proposed.filename().string(), ext, video, folder));
        chosen = co_await std::move(panel);
    }
    // Cancelled, or no panel service was given: the sheet stays open and nothing has changed.
    if (!chosen) co_return;
    // The panel let other work run: export only what it was opened for.
    if (session_.prepared() != prepared) co_return;
    const auto destination = checkedDestination(std::move(chosen), ext);
    if (!destination) co_return;
    // Remembered only once the destination has passed, so a refused folder does not become the
    // next starting point.
    lastExportFolder_ = destination->parent_path();
    sheets_.setSheetShown(sheets::WorkspaceSheet::exportOptions, false);
    // The old result is cleared before the new job exists, so it cannot be taken for the outcome
    // of this export.
    assign(lastExport_, std::optional<Path>(), Field::lastExport);
    emit queueing();
    const SpeechModel model = session_.activeModel();
    Path weights;
    try {
        weights = session_.models().location(model);
    } catch (const std::exception& error) {
        // The sheet has closed: the status says too why nothing was queued.
        session_.statusLine().fail(std::string(error.what()), std::string(error.what()));
        co_return;
    }
    ExportRequest request;
    request.source = info.url;
    request.destination = *destination;
    request.weights = weights;
    request.model = model;
    // Only the fast model has an adjustable amount; the others run at 1.0 whatever the playback
    // setting is.
    request.amount = model == SpeechModel::fast ? session_.playback().amount() : 1.0f;
    request.polish = session_.polishSettings();
    request.video = video;
    request.trackID = prepared->trackID();
    // Frames are counted at 48 kHz: 480000 frames make 10 seconds.
    request.duration = static_cast<double>(prepared->frames()) / 48000.0;
    // Mono stands unless the prepared track is found among the recording's tracks.
    request.channels = 1;
    for (const auto& track : info.audioTracks)
        if (track.id == prepared->trackID()) request.channels = track.channels;
    request.opusQuality = opusQuality_;
    // A panel the user collapsed stays so: the export's banner says where
    // its row is.
    queue_.enqueue(std::move(request), prepared, std::nullopt);
}

// The whole session.

void ExportDesk::showBatchSheet() {
    // A second batch cannot be set up while one is still being added.
    if (session_.files().empty() || isAddingBatch_ || sheets_.sheet()) return;
    // The batch starts from the single export's format each time the sheet opens; changing it
    // there leaves that one as it was.
    setBatchFormat(audioFormat_);
    session_.playback().pause();
    sheets_.setSheet(sheets::WorkspaceSheet::batch);
}

namespace {

// The sources of unfinished and completed jobs, standardized.
std::set<std::filesystem::path> queuedSources(const ExportQueue& queue) {
    std::set<std::filesystem::path> sources;
    // Failed and cancelled jobs do not count, so their recordings can be added again.
    for (const auto& job : queue.jobs())
        if (!job->isFinished() || job->state() == ExportJob::State::completed)
            sources.insert(standardized(job->request().source));
    return sources;
}

}  // namespace

std::vector<ExportDesk::Path> ExportDesk::batchCandidates() const {
    const auto& files = session_.files();
    if (!batchSkipExisting_) return files;
    // Both sides are standardized before comparing, so different spellings of one path match. With
    // three recordings, one completed and one failed, two remain, in session order.
    const std::set<Path> excluded = queuedSources(queue_);
    if (excluded.empty()) return files;
    std::vector<Path> candidates;
    for (const auto& file : files)
        if (!excluded.count(standardized(file))) candidates.push_back(file);
    return candidates;
}

// Applies the rules of batchCandidates without copying paths. The two must change together, or the
// count shown would differ from what is queued.
std::size_t ExportDesk::batchCandidateCount() const {
    const auto& files = session_.files();
    if (!batchSkipExisting_) return files.size();
    const std::set<Path> excluded = queuedSources(queue_);
    if (excluded.empty()) return files.size();
    return static_cast<std::size_t>(
        std::count_if(files.begin(), files.end(), [&](const Path& file) { return !excluded.count(standardized(file)); }));
}

ExportDesk::Path ExportDesk::startFolder(const std::optional<Path>& beside) const {
    std::vector<Path> candidates;
    // Order is preference: the last export's folder comes before the one beside the recording.
    // Either may be absent, which leaves the list short or empty.
    if (lastExportFolder_) candidates.push_back(*lastExportFolder_);
    if (beside && !beside->empty()) candidates.push_back(*beside);
    return writableStartFolder(candidates, services_.writable);
}

std::optional<DestinationRefusal> ExportDesk::refusal(Path& chosen, const std::string& ext) const {
    // The caller's path is rewritten before it is judged, so the check and the later write concern
    // the same name. Normalizing is purely textual and does not touch the disk.
    chosen = withExtension(chosen.lexically_normal(), ext);
    const auto problem = destinationProblem(chosen, {ext}, services_.writable);
    if (problem == DestinationProblem::none) return std::nullopt;
    return destinationRefusal(problem, chosen);
}

ExportPanelRequest ExportDesk::panelRequest(std::string proposedName, std::string ext, bool video, Path folder) const {
    ExportPanelRequest request{std::move(proposedName), ext, video, std::move(folder), {}};
    // Run by the panel on a choice, possibly after this call has returned, so the extension is
    // copied and the desk must outlive the panel.
    request.check = [this, ext](Path& chosen) -> std::optional<DestinationRefusal> {
        // Kept before refusal() rewrites the path, since the comparison below needs the name as it
        // was given.
        const Path typed = chosen.lexically_normal();
        if (auto refused = refusal(chosen, ext)) return refused;
        // Another format's extension replaced: the panel says the name it
        // would write (and shows it) before anything is. A name gaining the
        // extension is no news.
        if (typed.has_extension() && chosen.stem() == typed.stem() && chosen.filename() != typed.filename())
            return renamedRefusal(typed, chosen);
        return std::nullopt;
    };
    return request;
}

std::optional<ExportDesk::Path> ExportDesk::checkedDestination(std::optional<Path> chosen, const std::string& ext) {
    if (!chosen) return std::nullopt;
    // The panel refused these already; the disk may have changed since.
    Path destination = *chosen;
    const auto refused = refusal(destination, ext);
    if (!refused) return destination;
    // With the panel gone, the status line is the place left to say why; the empty result tells
    // the caller to stop.
    const std::string sentence = refused->message + " " + refused->informative;
    session_.statusLine().fail(sentence, sentence);
    return std::nullopt;
}

TaskHandle<void> ExportDesk::exportBatch() {
    return spawn(executor_, [this] { return runExportBatch(); });
}

Task<void> ExportDesk::runExportBatch() {
    if (refusedExport()) co_return;
    // As the save panel: where the last export went, else beside the
    // selected recording.
    const auto& selected = session_.selected();
    // With no recording selected, only the last export's folder can be offered.
    Path start = startFolder(selected ? std::optional<Path>(selected->parent_path()) : std::nullopt);
    std::optional<Path> folder;
    if (services_.folderPanel) {
        auto panel = services_.folderPanel(std::move(start));
        folder = co_await std::move(panel);
    }
    // The panel refused a folder that takes no files; one that goes later
    // fails its jobs, which then offer another location.
    if (!folder || isAddingBatch_) co_return;
    lastExportFolder_ = *folder;
    // Computed after the panel has answered, so jobs queued while it was open are skipped too when
    // skipping is on.
    auto candidates = batchCandidates();
    // Nothing left to add: the sheet stays open.
    if (candidates.empty()) co_return;
    BatchInputs inputs;
    inputs.folder = *folder;
    inputs.model = session_.activeModel();
    inputs.amount = inputs.model == SpeechModel::fast ? session_.playback().amount() : 1.0f;
    inputs.polish = session_.polishSettings();
    inputs.keepVideo = batchKeepVideo_;
    inputs.format = batchFormat_;
    inputs.candidates = std::move(candidates);
    inputs.selected = session_.selected();
    if (session_.prepared()) inputs.selectedTrack = session_.prepared()->trackID();
    sheets_.setSheetShown(sheets::WorkspaceSheet::batch, false);
    assign(lastExport_, std::optional<Path>(), Field::lastExport);
    // Raised before the task is spawned, because buildBatch lowers it at its end; raised
    // afterwards, it could stay on for a task that had already finished.
    assign(isAddingBatch_, true, Field::isAddingBatch);
    // The snapshot moves into the task, and this coroutine ends without waiting: exportBatch is
    // done once preparation has begun, not once the jobs are queued.
    batchPreparation_ = spawn(executor_, [this, inputs = std::move(inputs)] { return buildBatch(inputs); });
    // The handle is set directly, without assign, so its change is announced by hand.
    emit changed(Field::batchPreparation);
}

// Works in two passes: all requests are built first and queued afterwards, so a cancellation or a
// missing model during the first pass queues nothing. The inputs come by value, as the coroutine
// outlives the call that started it.
Task<void> ExportDesk::buildBatch(BatchInputs inputs) {
    FileAccess folderAccess(inputs.folder);
    try {
        // Looked up once for the batch; an exception ends it before any file is described.
        const auto weights = session_.models().location(inputs.model);
        std::set<std::string> taken;
        // Destinations of jobs already in the queue are reserved, since a waiting job's file is
        // not on disk yet and the name would look free.
        for (const auto& job : queue_.jobs()) taken.insert(destinationKey(job->request().destination));
        std::vector<ExportRequest> requests;
        for (const auto& candidate : inputs.candidates) {
            checkCancellation();
            std::optional<MediaDescription> description;
            {
                FileAccess access(candidate);
                // Copied, as is the candidate, so the blocking work does not reach into the desk.
                const auto describeFile = services_.describe;
                try {
                    auto describing = runBlocking([describeFile, candidate](const CancellationCheck& check) {
                        return describeFile(candidate, check);
                    });
                    description = co_await describing;
                } catch (...) {
                    // A file that cannot be described is still queued, as audio with duration 0,
                    // one channel and no track, so its job reports the outcome. A cancellation
                    // caught here is noticed at the next checkCancellation.
                    description.reset();
                }
            }
            // Video needs the batch's wish, a picture and no known obstacle; the rest of the batch
            // falls back to the audio format, so one batch can mix both.
            const bool video =
                inputs.keepVideo && description && description->hasVideo && !description->videoExportIssue;
            const std::string ext = video ? description->videoExtension() : inputs.format;
            const auto destination = freeName(inputs.folder, candidate.stem().string(), ext, &taken);
            // Reserves the name for the rest of the loop: two recordings called "talk" from
            // different folders must not share one destination.
            taken.insert(destinationKey(destination));

            const MediaTrack* track = nullptr;
            if (description) {
                // If the picked track is no longer in the file, no other replaces it and the
                // request carries no track.
                if (candidate == inputs.selected && inputs.selectedTrack) {
                    for (const auto& t : description->audioTracks)
                        if (t.id == *inputs.selectedTrack) track = &t;
                } else {
                    for (const auto& t : description->audioTracks)
                        if (t.channels == 1 || t.channels == 2) {
                            track = &t;
                            break;
                        }
                }
            }
            ExportRequest request;
            request.source = candidate;
            request.destination = destination;
            request.weights = weights;
            request.model = inputs.model;
            request.amount = inputs.amount;
            request.polish = inputs.polish;
            request.video = video;
            if (track) request.trackID = track->id;
            request.duration = description ? description->duration : 0;
            request.channels = track ? track->channels : 1;
            request.opusQuality = opusQuality_;
            requests.push_back(std::move(request));
        }
        // The last point to cancel. The loop below does not suspend, so the batch enters the queue
        // in one go.
        checkCancellation();
        emit queueing();
        for (auto& request : requests) {
            // The selected recording's decoded copy serves its job.
            std::shared_ptr<PreparedMedia> handed;
            // Source and track must both match, or the job would get audio decoded from another
            // track. The session is read now, not from the snapshot, because the selection may
            // have moved on; without a match the job gets a null pointer.
            const auto& prepared = session_.prepared();
            if (prepared && request.source == prepared->info().url &&
                request.trackID == std::optional<std::int32_t>(prepared->trackID()))
                handed = prepared;
            queue_.enqueue(std::move(request), handed, inputs.folder);
        }
    } catch (const CancellationError&) {
    } catch (const std::exception& error) {
        session_.statusLine().fail(std::string(error.what()));
    }
    // Reached after success, cancellation and error alike, so a new batch can be started.
    assign(isAddingBatch_, false, Field::isAddingBatch);
}

void ExportDesk::cancelRemainingExports() {
    // Preparation goes first: a batch still being built would otherwise add its jobs after the
    // rest were cancelled.
    cancelBatch();
    queue_.cancelRemaining();
}

void ExportDesk::cancelBatch() {
    // This only asks. buildBatch stops at its next check and lowers isAddingBatch_ itself.
    if (batchPreparation_) batchPreparation_->cancel();
}

void ExportDesk::retryExport(ExportJob& job) { queue_.retry(job); }

void ExportDesk::remedyExport(const std::shared_ptr<ExportJob>& job) {
    if (!job) return;
    // Looks at the disk again instead of using the remembered remedy, as the folder may have come
    // back since the failure; then a plain retry is enough.
    if (recheckRemedy(*job).choosesLocation()) chooseAnotherLocation(job);
    else retryExport(*job);
}

void ExportDesk::reveal(const std::vector<Path>& files) const {
    if (files.empty()) return;
    // The answer may come after the session is gone, so it is held weakly and the notice is
    // dropped in that case.
    QPointer<preview::PreviewSession> session(&session_);
    // The notice names the first file's folder only.
    const Path folder = files.front().parent_path();
    auto unanswered = [session, folder] {
        if (session)
            session->statusLine().say(preview::StatusLine::Kind::notice,
                                      "No file manager answered. The export is in “" + folder.string() + "”.");
    };
    if (services_.reveal) services_.reveal(files, std::move(unanswered));
    else unanswered();
}
void ExportDesk::retryFailedExports() { queue_.retryFailed(); }

// Only reads what recheckRemedy stored, so rows can ask often without touching the disk. An empty
// remedy means no location problem is known.
ExportRemedy ExportDesk::remedy(const ExportJob& job) const {
    if (job.state() != ExportJob::State::failed) return {};
    const auto found = remedies_.find(job.id());
    return found == remedies_.end() ? ExportRemedy{} : found->second;
}

ExportRemedy ExportDesk::recheckRemedy(const ExportJob& job) {
    if (job.state() != ExportJob::State::failed) return {};
    const ExportRequest& request = job.request();
    const auto problem = destinationProblem(request.destination, requestExtensions(request), services_.writable);
    ExportRemedy found;
    if (problem != DestinationProblem::none) found = {problem, destinationFailure(problem, request)};
    // Stored even when no problem was found: the entry itself marks the job as looked at.
    remedies_[job.id()] = found;
    return found;
}

TaskHandle<void> ExportDesk::chooseAnotherLocation(std::shared_ptr<ExportJob> job) {
    return spawn(executor_, [this, job = std::move(job)] { return runChooseAnotherLocation(job); });
}

Task<void> ExportDesk::runChooseAnotherLocation(std::shared_ptr<ExportJob> job) {
    if (!job || job->state() != ExportJob::State::failed) co_return;
    // A copy, because the job can be retried while the panel is open.
    const ExportRequest request = job->request();
    // The job's own format; a name that had none takes the one chosen now.
    const auto allowed = requestExtensions(request);
    std::string ext = lowerExtension(request.destination);
    // An audio job whose destination was just "talk" takes the current audio format, say "opus"; a
    // video job takes the first extension its request allows.
    if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end())
        ext = request.video ? allowed.front() : audioFormat_;
    // The name the user gave, free in a folder that takes new files: the
    // job's own first.
    std::vector<Path> candidates{request.destination.parent_path()};
    if (lastExportFolder_) candidates.push_back(*lastExportFolder_);
    candidates.push_back(request.source.parent_path());
    const Path folder = writableStartFolder(candidates, services_.writable);
    const auto proposed = firstFree(folder, request.destination.stem().string(), ext);
    std::optional<Path> chosen;
    if (services_.exportPanel) {
        auto panel = services_.exportPanel(panelRequest(proposed.filename().string(), ext, request.video, folder));
        chosen = co_await std::move(panel);
    }
    // Retried or cleared meanwhile: the choice is no longer wanted.
    if (!chosen || job->state() != ExportJob::State::failed || queue_.job(job->id()) != job) co_return;
    const auto destination = checkedDestination(std::move(chosen), ext);
    if (!destination) co_return;
    lastExportFolder_ = destination->parent_path();
    emit queueing();
    // The same job is retried at the new destination, so its source, model and settings stay.
    queue_.retry(*job, *destination);
}

// After the exports.

void ExportDesk::queueDrained() {
    const auto& jobs = queue_.jobs();
    const auto& selected = session_.selected();
    // Read before the next line overwrites it: the previous drain marks where this run began.
    const auto since = lastDrain_;
    assign(lastDrain_, clock_.wallNow(), Field::lastDrain);
    // A job without a finish time counts as infinitely old and so falls outside the run.
    const auto inRun = [since](const ExportJob& job) { return job.finished().value_or(Date::min()) >= since; };
    // Only an export of this run is news: a cancelled new export of a
    // recording exported before must not bring the old result back.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        const auto& job = *it;
        if (job->state() == ExportJob::State::completed && inRun(*job) && selected &&
            job->request().source == *selected) {
            assign(lastExport_, std::optional<Path>(job->request().destination), Field::lastExport);
            break;
        }
    }
    std::int64_t completed = 0, failed = 0;
    std::vector<Path> reveal;
    for (const auto& job : jobs) {
        if (!inRun(*job)) continue;
        if (job->state() == ExportJob::State::completed) {
            ++completed;
            reveal.push_back(job->request().destination);
        }
        if (job->state() == ExportJob::State::failed) ++failed;
    }
    recordReviewExports(completed, failed);
    // Revealing is opt-in: a preference that was never set counts as off. The local list hides the
    // method of the same name, hence this->.
    if (preferences_.boolValue(keys::revealAfterExport) == std::optional<bool>(true) && !reveal.empty())
        this->reveal(reveal);
}

void ExportDesk::recordReviewExports(std::int64_t completed, std::int64_t failed) {
    const auto now = clock_.wallNow();
    // Changed on a copy so that assign can compare it with the old policy and announce the
    // difference.
    auto policy = reviewPolicy_;
    policy.recordExports(completed, now);
    assign(reviewPolicy_, std::move(policy), Field::reviewPolicy);
    // The request stays pending until markReviewPrompted lowers it; a later drain that does not
    // call for a prompt leaves it up.
    if (reviewPolicy_.shouldPrompt(appVersion_, now, completed, failed))
        assign(reviewRequestPending_, true, Field::reviewRequestPending);
    saveReviewPolicy();
}

void ExportDesk::markReviewPrompted() {
    assign(reviewRequestPending_, false, Field::reviewRequestPending);
    auto policy = reviewPolicy_;
    // Noted with the version and time, which shouldPrompt is also given, and saved so that it
    // holds after a restart.
    policy.markPrompted(appVersion_, clock_.wallNow());
    assign(reviewPolicy_, std::move(policy), Field::reviewPolicy);
    saveReviewPolicy();
}

void ExportDesk::saveReviewPolicy() { preferences_.setData(keys::reviewPromptPolicy, reviewPolicy_.toJson()); }

}  // namespace bc::exporting
