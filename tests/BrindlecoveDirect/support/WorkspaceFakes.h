#pragma once
// Fakes for the workspace model's tests: a player and a download state that
// record what they were asked, services whose blocking calls wait on gates
// the test opens or fails, and a fixture that drives it all on a manual
// executor and clock.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "BrindlecoveDirect/Workspace/WorkspaceServices.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"

namespace bc::testing {

// A blocking call's barrier: waits until the test opens it or fails it, or
// the caller's cancellation check throws.
class Gate {
public:
    void open();
    void fail(std::exception_ptr error);
    template <class E>
    void fail(E error) {
        fail(std::make_exception_ptr(std::move(error)));
    }
    // Blocks the calling (pool) thread.
    void pass(const CancellationCheck& check = neverCancelled);
    bool reached() const { return reached_; }
    // A gate that a cancelled caller still waits at (a service that does
    // not notice the cancellation until it is done).
    bool heedsCancellation = true;
    bool passed() const { return passed_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::exception_ptr error_;
    std::atomic<bool> reached_{false};
    std::atomic<bool> passed_{false};
};

// Gates by name ("prepare:/a.wav", "enhance:/a.wav", …), made on first use;
// names that are not held by the test pass at once.
class Gates {
public:
    std::shared_ptr<Gate> hold(const std::string& name, bool heedsCancellation = true);
    void pass(const std::string& name, const CancellationCheck& check);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Gate>> held_;
};

class FakePlayback final : public playback::PreviewPlayback {
public:
    bool ready() const override { return ready_; }
    bool isPlaying() const override { return playing_; }
    bool isStarting() const override { return false; }
    SpeechModel activeModel() const override { return active_; }
    ModelSet loadedModels() const override { return loaded_; }
    ModelSet polishedModels() const override { return polished_; }
    bool cleaned() const override { return cleaned_; }
    float amount() const override { return amount_; }
    bool polish() const override { return polish_; }
    bool matchLoudness() const override { return false; }
    bool loop() const override { return loop_; }
    std::optional<std::string> failure() const override { return std::nullopt; }
    double position() const override { return 0; }
    double duration() const override { return duration_; }
    void setCleaned(bool cleaned) override { cleaned_ = cleaned; }
    void setAmount(float amount) override {
        amount_ = amount;
        emit changed(Field::amount);
    }
    void setPolish(bool polish) override {
        polish_ = polish;
        ++volumeApplications;
    }
    void setMatchLoudness(bool) override {}
    void setLoop(bool on) override { loop_ = on; }
    Task<void> load(std::shared_ptr<AudioBlockSource> original, std::shared_ptr<AudioBlockSource> cleaned,
                    SpeechModel model, MediaService::PreviewEnergy energy,
                    std::optional<std::filesystem::path> video) override;
    Task<void> add(playback::PlaybackVariant variant, std::shared_ptr<AudioBlockSource> source,
                   MediaService::PreviewEnergy energy) override;
    void selectModel(SpeechModel model) override { active_ = model; }
    void dropPolished(SpeechModel model) override { polished_.erase(model); }
    void applyVolumes() override { ++volumeApplications; }
    void play() override {
        if (!ready_ || playing_) return;
        playing_ = true;
        emit changed(Field::isPlaying);
    }
    void pause() override {
        const bool was = playing_;
        playing_ = false;
        ++pauses;
        if (was) emit changed(Field::isPlaying);
    }
    void unload() override;
    void seek(double seconds) override { seeks.push_back(seconds); }
    void setOnAudition(std::function<void()> onAudition) override { onAudition_ = std::move(onAudition); }
    void setFrameSink(std::shared_ptr<playback::FrameSink>) override {}

    void audition() {
        if (onAudition_) onAudition_();
    }

    // Holds the next load (or add) at its start until the gate opens.
    std::shared_ptr<Gate> loadGate;
    std::shared_ptr<Gate> addGate;

    std::shared_ptr<AudioBlockSource> original;  // what the player holds
    std::map<std::pair<int, bool>, std::shared_ptr<AudioBlockSource>> variants;
    std::optional<std::filesystem::path> video;
    int loads = 0;
    int unloads = 0;
    int pauses = 0;
    int volumeApplications = 0;
    std::vector<double> seeks;
    bool playing_ = false;
    bool loop_ = false;

private:
    bool ready_ = false;
    SpeechModel active_ = SpeechModel::studio;
    ModelSet loaded_;
    ModelSet polished_;
    bool cleaned_ = true;
    float amount_ = 1;
    bool polish_ = true;
    double duration_ = 0;
    std::function<void()> onAudition_;
};

class FakeDownloads final : public models::DownloadState {
public:
    Phase phase() const override { return phase_; }
    std::int64_t received() const override { return received_; }
    std::int64_t total() const override { return 584'543'401; }
    bool connecting() const override { return connecting_; }
    std::optional<std::filesystem::path> installedDirectory() const override;
    void setOnInstalled(std::function<void()> onInstalled) override { onInstalled_ = std::move(onInstalled); }
    void start() override;
    void resumeIfWanted() override {
        ++resumeChecks;
        if (installsOnResume) install();
    }
    void refresh() override { ++refreshes; }
    void pause() override {}
    Task<void> discardDownload() override { co_return; }
    Task<void> remove() override;

    bool canDownload() const override { return canDownload_; }
    bool retryHelps() const override { return retryHelps_; }
    void setPhase(Phase::Kind kind) { phase_.kind = kind; }
    void install() {
        phase_.kind = Phase::Kind::installed;
        if (onInstalled_) onInstalled_();
    }

    Phase phase_;
    std::int64_t received_ = 0;
    bool connecting_ = false;
    Phase::Kind startsInto = Phase::Kind::downloading;
    bool canDownload_ = true;  // false: the build has no release or no model service
    bool retryHelps_ = true;
    std::exception_ptr removeFailure;
    int starts = 0;
    int resumeChecks = 0;
    bool installsOnResume = false;  // a resumed download finishes at once
    int refreshes = 0;
    int removals = 0;

private:
    std::function<void()> onInstalled_;
};

// A prepared recording over a real "VeskMedia-" folder, so tests can see it go.
std::shared_ptr<PreparedMedia> fakePrepared(const std::filesystem::path& url, std::int32_t trackID = 1,
                                            std::int64_t frames = 48'000, int channels = 1, bool video = false,
                                            std::optional<std::string> videoIssue = std::nullopt);

// The services, all fake; every blocking call passes the gate of its name.
struct FakeServices {
    Gates gates;
    std::mutex mutex;
    std::vector<std::string> calls;  // in call order, e.g. "prepare:/a.wav"
    std::map<std::filesystem::path, MediaDescription> descriptions;  // for describe
    std::map<std::filesystem::path, std::exception_ptr> prepareFailures;
    std::map<std::filesystem::path, std::exception_ptr> exportFailures;
    std::exception_ptr enhanceFailure;
    std::exception_ptr polishFailure;
    std::exception_ptr polishFailureOnce;  // thrown by the next plan only
    // Measured output loudness and true peak by recording key (else -16.04, -1.46).
    std::map<std::string, std::pair<double, double>> polishLevels;
    // The amount's mix figures a polish report carries, by recording key (else none).
    std::map<std::string, PolishMix> polishMixes;
    std::vector<std::filesystem::path> revealed;
    bool fileManagerAnswers = true;  // false: neither a file manager nor a folder opener took a reveal
    std::vector<std::pair<std::string, std::string>> notifications;
    std::optional<housekeeping::NotificationPermission> permission = housekeeping::NotificationPermission::granted;
    std::function<void()> sleepHandler;
    std::optional<std::filesystem::path> example;
    std::vector<std::filesystem::path> openPanelAnswer;
    std::optional<std::filesystem::path> exportPanelAnswer;
    std::vector<std::string> exportPanelProposals;
    // The last panel's check, as the desk handed it over.
    std::function<std::optional<exporting::DestinationRefusal>(std::filesystem::path&)> exportPanelCheck;
    std::vector<std::filesystem::path> exportPanelFolders;
    std::optional<std::filesystem::path> folderPanelAnswer;
    // Folders that take no new files, as a read-only folder (the tests run
    // as any user, root too, whom permissions do not stop).
    std::set<std::filesystem::path> lockedFolders;
    // How often a destination folder was looked at.
    int writableChecks = 0;
    std::vector<std::filesystem::path> folderPanelFolders;
    std::optional<std::filesystem::path> diagnosticsPanelAnswer;
    bool fastPackPresent = true;
    bool studioPresent = true;
    // What the build was made with, and whether a reinstall restores files.
    bool studioInBuild = true;
    bool fastInBuild = true;
    bool reinstallRestores = true;
    std::uint64_t memory = 16ull << 30;
    // The studio engine's last start-up failure, as its diagnostics keep it.
    std::string studioLastStatus = "none";
    int activities = 0;
    int activitiesEnded = 0;
    std::vector<std::filesystem::path> preparedFolders;  // of every recording the fakes decoded
    ProcessingProgressCallback lastEnhanceProgress;
    ProgressCallback lastPolishProgress;
    std::map<std::filesystem::path, ProcessingProgressCallback> exportProgress;
    std::atomic<int> releases{0};
    std::atomic<int> cacheClears{0};
    std::uint64_t cacheBytes = 182'000'000;  // what the cache of cleaned audio takes

    void note(std::string call);
    bool called(const std::string& call);
    workspace::WorkspaceServices make(ManualClock& clock, Preferences& preferences);
};

}  // namespace bc::testing
