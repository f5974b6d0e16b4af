/*
 * Supplies canned answers to the workspace model while a test decides when a blocking call returns
 * and whether it fails. Typically a service logs its call, passes the gate of that name, then
 * throws the failure the test has set or builds a result. Recordings are shapes, not sound:
 * fakePrepared writes frame and channel counts as text, the opening services turn them into
 * silence, and the player compares them. The lambdas keep a plain pointer to their FakeServices,
 * which must outlive them. Its mutex is never held while a call waits at a gate, so other calls
 * can go on.
 */
#include "BrindlecoveDirect/support/WorkspaceFakes.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "Processing/Audio/ArrayAudioSource.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Media/MediaTypes.h"
#include "platform/concurrency/RunBlocking.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {

// Opening is final: callers already waiting wake up, and later ones go straight through.
void Gate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

void Gate::fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // The error is stored under the same lock that opens the gate, so a woken caller cannot see it
    // open without the error. The error stays, and each later pass throws it again.
    error_ = std::move(error);
    open_ = true;
    changed_.notify_all();
}

void Gate::pass(const CancellationCheck& check) {
    // Set before any waiting, so a test can poll reached() to learn that the caller has arrived
    // and only then cancel it or open the gate.
    reached_ = true;
    std::unique_lock lock(mutex_);
    // A gate that is already open skips the loop and so never runs the check; services that must
    // notice a cancellation there call check again themselves.
    while (!open_) {
        // Cancelling does not notify changed_, so the wait ends after a millisecond at the latest
        // to let the check run.
        changed_.wait_for(lock, std::chrono::milliseconds(1));
        if (open_) break;
        if (!heedsCancellation) continue;
        // The check is foreign code and runs unlocked, so the test can open the gate meanwhile. If
        // it throws, the caller leaves with passed_ still unset.
        lock.unlock();
        check();
        lock.lock();
    }
    // Also set when the gate was failed: passed means the wait ended through the test, not that
    // the call succeeded.
    passed_ = true;
    if (error_) std::rethrow_exception(error_);
}

// Must run before the call it should stop, because pass does not wait at names nobody holds.
// Holding a name again returns the same gate, and heedsCancellation counts only the first time.
std::shared_ptr<Gate> Gates::hold(const std::string& name, bool heedsCancellation) {
    std::lock_guard lock(mutex_);
    auto& gate = held_[name];
    if (!gate) {
        gate = std::make_shared<Gate>();
        gate->heedsCancellation = heedsCancellation;
    }
    return gate;
}

void Gates::pass(const std::string& name, const CancellationCheck& check) {
    std::shared_ptr<Gate> gate;
    {
        // The lock covers the lookup only. Kept during the wait, it would block every other named
        // call, and hold as well, until this gate opened.
        std::lock_guard lock(mutex_);
        const auto found = held_.find(name);
        if (found == held_.end()) return;
        gate = found->second;
    }
    gate->pass(check);
}

Task<void> FakePlayback::load(std::shared_ptr<AudioBlockSource> newOriginal, std::shared_ptr<AudioBlockSource> cleaned,
                              SpeechModel model, MediaService::PreviewEnergy, std::optional<std::filesystem::path> picture) {
    // The old recording goes before the wait, so the player is not ready while a load is held, and
    // stays unloaded if the new one is refused.
    unload();
    ++loads;
    // Taking the gate out of the field makes it hold this load only; the next one runs freely
    // unless the test sets another.
    if (auto gate = std::exchange(loadGate, nullptr)) {
        // The wait blocks its thread, so it goes through runBlocking and the coroutine suspends
        // instead of stalling the executor the test drives.
        auto waiting = runBlocking([gate] { gate->pass(); });
        co_await waiting;
    }
    // Both sources need the same shape and at least one frame. With 48000 frames against 47999 the
    // load throws, although loads and unloads have already counted it.
    if (newOriginal->frames() < 1 || cleaned->frames() != newOriginal->frames() ||
        cleaned->channels() != newOriginal->channels())
        throw AudioFailure(AudioFailure::Kind::invalidOutput);
    original = newOriginal;
    variants[{static_cast<int>(model), false}] = cleaned;
    video = picture;
    // Frames count at 48000 a second, so 96000 frames last 2.0 seconds.
    duration_ = static_cast<double>(newOriginal->frames()) / 48000.0;
    loaded_ = {model};
    active_ = model;
    ready_ = true;
}

Task<void> FakePlayback::add(playback::PlaybackVariant variant, std::shared_ptr<AudioBlockSource> source,
                             MediaService::PreviewEnergy) {
    if (auto gate = std::exchange(addGate, nullptr)) {
        auto waiting = runBlocking([gate] { gate->pass(); });
        co_await waiting;
    }
    // Tested after the gate, so an unload during the wait makes the add fail. Comparing doubles
    // exactly works because load derives duration_ with the same division: equal frame counts give
    // equal values.
    if (!ready_ || static_cast<double>(source->frames()) / 48000.0 != duration_)
        throw AudioFailure(AudioFailure::Kind::invalidOutput);
    playing_ = false;
    variants[{static_cast<int>(variant.model.operator SpeechModel::Value()), variant.polished}] = source;
    // A polished variant enters only polished_; it does not make its model count as loaded.
    if (variant.polished)
        polished_.insert(variant.model);
    else
        loaded_.insert(variant.model);
}

// Can be repeated, and each call counts, including the one load makes. The listening choices, such
// as amount_, loop_ and active_, are kept, and no signal is emitted.
void FakePlayback::unload() {
    ++unloads;
    playing_ = false;
    ready_ = false;
    original.reset();
    variants.clear();
    video.reset();
    loaded_.clear();
    polished_.clear();
    duration_ = 0;
}

std::optional<std::filesystem::path> FakeDownloads::installedDirectory() const {
    if (phase_.kind != Phase::Kind::installed) return std::nullopt;
    // Only a name to compare with; no such folder is created.
    return std::filesystem::path("/enhance/v3");
}

void FakeDownloads::start() {
    ++starts;
    // The request counts even when there is nothing to do, but an installed model is not
    // downloaded again.
    if (phase_.kind == Phase::Kind::installed) return;
    // Runs no installed callback, even if startsInto is installed; a test calls install() for
    // that.
    phase_.kind = startsInto;
}

Task<void> FakeDownloads::remove() {
    ++removals;
    // A failed removal leaves the phase as it was, and the failure stays set for further attempts.
    if (removeFailure) std::rethrow_exception(removeFailure);
    phase_.kind = Phase::Kind::notInstalled;
    co_return;
}

namespace {

// For /tmp/a.wav with 48000 frames and one channel the key is "key:a.wav:48000:1". The folder is
// left out, so equal names with equal shapes in two folders share a key, and with it their gates
// and polish figures.
std::string keyOf(const std::filesystem::path& url, std::int64_t frames, int channels) {
    return "key:" + url.filename().string() + ":" + std::to_string(frames) + ":" + std::to_string(channels);
}

std::shared_ptr<AudioBlockSource> silence(std::int64_t frames, int channels) {
    return std::make_shared<ArrayAudioSource>(
        PlanarAudio(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames), 0.0f)));
}

// The fake "original.caf" holds its frame and channel counts as text.
std::pair<std::int64_t, int> readShape(const std::filesystem::path& pcm) {
    std::ifstream in(pcm);
    std::int64_t frames = 0;
    int channels = 0;
    in >> frames >> channels;
    // A missing file, as after its temporary folder was removed, and text without two numbers both
    // end here.
    if (!in) throw AudioFailure(AudioFailure::Kind::invalidOutput);
    return {frames, channels};
}

}  // namespace

std::shared_ptr<PreparedMedia> fakePrepared(const std::filesystem::path& url, std::int32_t trackID, std::int64_t frames,
                                            int channels, bool video, std::optional<std::string> videoIssue) {
    MediaDescription info;
    info.videoExportIssue = std::move(videoIssue);
    info.url = url;
    info.duration = static_cast<double>(frames) / 48000.0;
    info.audioTracks = {MediaTrack{trackID, "Track", channels, 48000}};
    info.hasVideo = video;
    // The folder is real and moves into the PreparedMedia below, so its path has to be used before
    // the move.
    auto folder = fs::TemporaryFolder::create("VeskMedia-");
    // The unnamed stream closes at the end of this statement, so the counts are on disk before
    // anyone opens the file.
    std::ofstream(folder.path() / "original.caf") << frames << " " << channels;
    return std::make_shared<PreparedMedia>(info, trackID, std::vector<float>(8, 0.0f), std::move(folder), frames,
                                           keyOf(url, frames, channels), std::nullopt);
}

void FakeServices::note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
}

// Compares whole entries: "prepare:/a.wav" does not match "export-prepare:/a.wav". It takes the
// mutex, so the caller must not hold it.
bool FakeServices::called(const std::string& call) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

workspace::WorkspaceServices FakeServices::make(ManualClock& clock, Preferences& preferences) {
    workspace::WorkspaceServices s;
    s.clock = &clock;
    s.preferences = &preferences;
    s.appVersion = "1.4";
    s.housekeeping.buildVersion = "140";

    s.desk.describe = [this](const std::filesystem::path& url, const CancellationCheck& check) {
        note("describe:" + url.string());
        // Gate first, lock second: a test can still add the description while the call is held.
        gates.pass("describe:" + url.string(), check);
        std::lock_guard lock(mutex);
        const auto found = descriptions.find(url);
        if (found == descriptions.end()) throw Failure("This file can't be read.");
        return found->second;
    };
    s.preview.prepare = [this](const std::filesystem::path& url, std::optional<std::int32_t> track,
                       const CancellationCheck& check) {
        note("prepare:" + url.string());
        gates.pass("prepare:" + url.string(), check);
        std::lock_guard lock(mutex);
        // A set failure wins over a description of the same file.
        if (const auto failure = prepareFailures.find(url); failure != prepareFailures.end())
            std::rethrow_exception(failure->second);
        if (const auto found = descriptions.find(url); found != descriptions.end()) {
            const auto& info = found->second;
            // A requested track must match by id; otherwise the first mono or stereo track is
            // taken. With tracks of 6 and 2 channels and no request, the second is chosen.
            const MediaTrack* chosen = nullptr;
            for (const auto& t : info.audioTracks)
                if (track ? t.id == *track : (t.channels == 1 || t.channels == 2)) {
                    chosen = &t;
                    break;
                }
            if (!chosen) throw Failure("No usable audio track.");
            // The cast cuts off fractions of a frame; 1.5 seconds become 72000 frames.
            auto media = fakePrepared(url, chosen->id, static_cast<std::int64_t>(info.duration * 48000), chosen->channels,
                                      info.hasVideo, info.videoExportIssue);
            preparedFolders.push_back(media->folder());
            return media;
        }
        // A file without a description still prepares, as one second of mono, so simple tests need
        // no setup.
        auto media = fakePrepared(url, track.value_or(1));
        preparedFolders.push_back(media->folder());
        return media;
    };
    s.preview.checkSource = [this](const PreparedMedia& media) { note("checkSource:" + media.info().url.string()); };
    s.preview.prepareEnhanced = [this](const std::filesystem::path&, const std::filesystem::path& weights, SpeechModel model,
                               const std::string& key, const ProcessingProgressCallback& progress,
                               const CancellationCheck& check) {
        const auto name = "enhance:" + std::string(model.rawValue()) + ":" + key;
        // The log entry adds the weights path after "@", which the gate name lacks; called() needs
        // the full entry, hold the short one.
        note(name + "@" + weights.string());
        {
            // Stored before the gate, so a test can report progress while the call is held.
            std::lock_guard lock(mutex);
            lastEnhanceProgress = progress;
        }
        gates.pass(name, check);
        // Needed because an open or unheld gate does not look at the cancellation.
        check();
        if (enhanceFailure) std::rethrow_exception(enhanceFailure);
        progress({ProcessingProgress::Stage::enhancing, 1.0});
    };
    s.housekeeping.releaseModels = [this](const CancellationCheck&) {
        note("releaseModels");
        ++releases;
    };
    s.housekeeping.clearCache = [this](const CancellationCheck&) {
        note("clearCache");
        ++cacheClears;
    };
    s.housekeeping.cacheBytes = [this](const CancellationCheck&) { return cacheBytes; };
    s.preview.openOriginal = [](const std::filesystem::path& pcm) {
        const auto [frames, channels] = readShape(pcm);
        return silence(frames, channels);
    };
    s.preview.openCleaned = [this](const std::filesystem::path& pcm, const std::string& key, SpeechModel model,
                           const CancellationCheck& check) {
        // Only the gate knows of this call; it leaves no entry in the log.
        gates.pass("openCleaned:" + std::string(model.rawValue()) + ":" + key, check);
        const auto [frames, channels] = readShape(pcm);
        return std::make_pair(silence(frames, channels), MediaService::PreviewEnergy{1, 1, 1});
    };
    s.preview.loadCleanedSource = [this](const std::filesystem::path& pcm, const std::string& key, SpeechModel model) {
        // This service receives no check, so a held call ends only when the test opens or fails
        // the gate.
        gates.pass("loadCleaned:" + std::string(model.rawValue()) + ":" + key, neverCancelled);
        const auto [frames, channels] = readShape(pcm);
        return silence(frames, channels);
    };
    s.preview.polish = [this](std::shared_ptr<AudioBlockSource> cleaned, const std::filesystem::path&, const std::string& key,
                      SpeechModel model, const PolishSettings& settings, const ProgressCallback& progress,
                      const CancellationCheck& check) {
        const auto name = "polish:" + std::string(model.rawValue()) + ":" + key;
        // The settings key is logged but not part of the gate name, so one gate holds a polish
        // with whatever settings.
        note(name + ":" + settings.cacheKey());
        {
            std::lock_guard lock(mutex);
            lastPolishProgress = progress;
        }
        gates.pass(name, check);
        check();
        if (polishFailure) std::rethrow_exception(polishFailure);
        std::exception_ptr once;
        {
            std::lock_guard lock(mutex);
            // Taken and cleared in one locked step, so of several polishes running at once just
            // one fails.
            once = std::exchange(polishFailureOnce, nullptr);
        }
        if (once) std::rethrow_exception(once);
        preview::PreviewServices::PolishResult result;
        // Silence of the input's shape, which lets the player's add accept it as a variant of the
        // same length.
        result.source = silence(cleaned->frames(), cleaned->channels());
        result.report.outputLUFS = -16.04;
        result.report.truePeakDB = -1.46;
        if (const auto levels = polishLevels.find(key); levels != polishLevels.end())
            std::tie(result.report.outputLUFS, result.report.truePeakDB) = levels->second;
        // The target loudness is reported only together with a mix.
        if (const auto mix = polishMixes.find(key); mix != polishMixes.end()) {
            result.report.mix = mix->second;
            result.report.targetLUFS = targetLUFS(settings.target);
        }
        result.report.originalEnergy = 2;
        result.report.polishedEnergy = 3;
        result.report.crossEnergy = 1;
        return result;
    };

    s.exports.prepare = [this](const std::filesystem::path& url, std::optional<std::int32_t> track,
                               const CancellationCheck& check) {
        note("export-prepare:" + url.string());
        gates.pass("export-prepare:" + url.string(), check);
        check();
        // Descriptions and prepareFailures play no part here: an export always gets the one-second
        // mono recording.
        return fakePrepared(url, track.value_or(1));
    };
    s.exports.exportRecording = [this](const PreparedMedia& media, const ExportRequest& request,
                                       const ProcessingProgressCallback& progress, const CancellationCheck& check) {
        // The gate goes by file name alone, so exports to the same name in two folders share it,
        // while progress and failures go by the full path.
        const auto name = "export:" + request.destination.filename().string();
        note(name + "<" + media.info().url.string());
        {
            std::lock_guard lock(mutex);
            exportProgress[request.destination] = progress;
        }
        gates.pass(name, check);
        {
            // The failure comes before the check, so an export that is both failed and cancelled
            // reports the failure.
            std::lock_guard lock(mutex);
            if (const auto failure = exportFailures.find(request.destination); failure != exportFailures.end())
                std::rethrow_exception(failure->second);
        }
        check();
        // Made-up destinations such as "/out/a.wav" succeed without a file; one is written only
        // where the folder exists.
        if (std::filesystem::is_directory(request.destination.parent_path()))
            std::ofstream(request.destination) << "cleaned";
    };
    struct Token : ActivityToken {
        FakeServices* owner;
        explicit Token(FakeServices* o) : owner(o) {}
        // Counting on destruction lets a test compare activities with activitiesEnded to see
        // whether one is still running.
        ~Token() override { ++owner->activitiesEnded; }
    };
    s.exports.beginActivity = [this](std::string_view) -> std::unique_ptr<ActivityToken> {
        ++activities;
        return std::make_unique<Token>(this);
    };

    s.models.studioFolder = [this]() -> std::optional<std::filesystem::path> {
        return std::filesystem::path("/models/Studio");
    };
    s.models.studioFilesPresent = [this](const std::filesystem::path&) { return studioPresent; };
    s.models.fastPack = [this]() -> std::optional<std::filesystem::path> {
        if (!fastPackPresent) return std::nullopt;
        return std::filesystem::path("/models/fast.pack");
    };
    // Copied now, unlike studioPresent and fastPackPresent, which are read at each call: set these
    // three before make.
    s.models.studioInBuild = studioInBuild;
    s.models.fastInBuild = fastInBuild;
    s.models.reinstallRestores = reinstallRestores;
    s.preview.example = [this] { return example; };

    s.desk.reveal = [this](const std::vector<std::filesystem::path>& files, std::function<void()> unanswered) {
        revealed.insert(revealed.end(), files.begin(), files.end());
        // The callback runs within the reveal call, after the files were recorded.
        if (!fileManagerAnswers && unanswered) unanswered();
    };
    s.housekeeping.notify = [this](const std::string& title, const std::string& body) { notifications.emplace_back(title, body); };
    s.housekeeping.notificationPermission = [this](const CancellationCheck&) {
        // An empty permission stands for a server that gives no answer, which differs from a
        // refusal.
        if (!permission) throw Failure("The notification server did not answer.");
        return *permission;
    };
    s.housekeeping.watchSleep = [this](std::function<void()> handler) -> std::shared_ptr<void> {
        sleepHandler = std::move(handler);
        // The token is a dummy: releasing it does not clear sleepHandler, which the test calls to
        // simulate sleep.
        return std::make_shared<int>(0);
    };

    // The captured pointer lives in the stored function, not in the coroutine, so the services
    // must exist until the task has run.
    s.preview.openPanel = [this]() -> Task<std::vector<std::filesystem::path>> { co_return openPanelAnswer; };
    s.desk.exportPanel = [this](exporting::ExportPanelRequest request) -> Task<std::optional<std::filesystem::path>> {
        exportPanelProposals.push_back(request.proposedName);
        // Kept so that a test can try the check on paths of its own after the panel has answered.
        exportPanelCheck = request.check;
        exportPanelFolders.push_back(request.folder);
        co_return exportPanelAnswer;
    };
    s.desk.writable = [this](const std::filesystem::path& folder) {
        ++writableChecks;
        // Locked folders are refused first; others get the real test on disk, so a folder that
        // should pass has to exist.
        return !lockedFolders.count(folder) && exporting::folderWritable(folder);
    };
    s.desk.folderPanel = [this](std::filesystem::path folder) -> Task<std::optional<std::filesystem::path>> {
        folderPanelFolders.push_back(folder);
        co_return folderPanelAnswer;
    };
    s.housekeeping.diagnosticsPanel = [this](std::string) -> Task<std::optional<std::filesystem::path>> {
        co_return diagnosticsPanelAnswer;
    };
    s.housekeeping.alert = [](housekeeping::AlertRequest) -> Task<int> { co_return 0; };

    s.housekeeping.processorName = [] { return std::string("Test CPU @ 3.0GHz"); };
    s.housekeeping.memoryBytes = [this] { return memory; };
    s.housekeeping.osVersion = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
    s.housekeeping.architecture = [] { return std::string("x86_64"); };
    s.housekeeping.studioLastStatus = [this] { return studioLastStatus; };
    s.sweepTemporaryFolders = [this] { note("sweep"); };
    return s;
}

}  // namespace bc::testing
