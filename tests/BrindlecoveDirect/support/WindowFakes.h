/*
 * Replaces the preview player, the download state and the workspace services with in-memory
 * versions whose state a test sets by hand. Writing a field signals nothing by itself: the test
 * follows up with set, or uses setPhase, to make observers read the state again. In the other
 * direction, requests from the code under test append to calls, whose order a test can compare.
 * The player also applies requests such as play and unload to its own fields, while the download
 * state only records them, so a test plays out a download step by step itself.
 */
#pragma once
// Fakes of the preview player and the Enhance download state for tests of
// the window and the shell: every field settable, every call recorded.

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Workspace/WorkspaceServices.h"

#include <memory>
#include <string>
#include <vector>

namespace bc::testing {

class FakePlayback : public playback::PreviewPlayback {
public:
    bool ready_ = false, isPlaying_ = false, isStarting_ = false, cleaned_ = true, polish_ = false;
    bool matchLoudness_ = false, loop_ = false;
    SpeechModel activeModel_ = SpeechModel::studio;
    ModelSet loaded_, polished_;
    float amount_ = 1.0f;
    std::optional<std::string> failure_;
    double position_ = 0, duration_ = 0;
    std::shared_ptr<playback::FrameSink> sink_;
    std::function<void()> onAudition_;
    std::vector<std::string> calls;

    // Announces a field the test has just written, as in isPlaying_ = true followed by
    // set(Field::isPlaying). The value must be stored first, because a directly connected slot
    // reads it during the emit.
    void set(Field field) { emit changed(field); }

    bool ready() const override { return ready_; }
    bool isPlaying() const override { return isPlaying_; }
    bool isStarting() const override { return isStarting_; }
    SpeechModel activeModel() const override { return activeModel_; }
    ModelSet loadedModels() const override { return loaded_; }
    ModelSet polishedModels() const override { return polished_; }
    bool cleaned() const override { return cleaned_; }
    float amount() const override { return amount_; }
    bool polish() const override { return polish_; }
    bool matchLoudness() const override { return matchLoudness_; }
    bool loop() const override { return loop_; }
    std::optional<std::string> failure() const override { return failure_; }
    double position() const override { return position_; }
    double duration() const override { return duration_; }
    void setCleaned(bool v) override { cleaned_ = v; calls.push_back("setCleaned"); emit changed(Field::cleaned); }
    void setAmount(float v) override { amount_ = v; calls.push_back("setAmount"); emit changed(Field::amount); }
    void setPolish(bool v) override { polish_ = v; emit changed(Field::polish); }
    void setMatchLoudness(bool v) override { matchLoudness_ = v; calls.push_back("setMatchLoudness"); emit changed(Field::matchLoudness); }
    void setLoop(bool v) override { loop_ = v; calls.push_back("setLoop"); emit changed(Field::loop); }
    // The arguments are ignored: activeModel_, loaded_ and duration_ keep what the test gave them,
    // and only readiness changes.
    Task<void> load(std::shared_ptr<AudioBlockSource>, std::shared_ptr<AudioBlockSource>, SpeechModel,
                    MediaService::PreviewEnergy, std::optional<std::filesystem::path>) override {
        calls.push_back("load");
        ready_ = true;
        emit changed(Field::ready);
        co_return;
    }
    // Leaves loaded_ and polished_ alone, so a test that wants the new variant to show inserts the
    // model and signals itself.
    Task<void> add(playback::PlaybackVariant, std::shared_ptr<AudioBlockSource>, MediaService::PreviewEnergy) override {
        calls.push_back("add");
        co_return;
    }
    void selectModel(SpeechModel m) override { activeModel_ = m; calls.push_back("selectModel"); emit changed(Field::activeModel); }
    void dropPolished(SpeechModel) override {}
    void applyVolumes() override {}
    void play() override {
        calls.push_back("play");
        // A play before load is recorded but neither starts nor signals, so calls can hold "play"
        // while isPlaying_ is false.
        if (!ready_) return;
        isPlaying_ = true;
        emit changed(Field::isPlaying);
    }
    void pause() override {
        calls.push_back("pause");
        // Drops a pending start too, and the signal follows even if nothing was playing.
        isPlaying_ = isStarting_ = false;
        emit changed(Field::isPlaying);
    }
    void unload() override {
        calls.push_back("unload");
        // Position, duration and the model sets survive an unload; a test that needs them empty
        // resets them.
        ready_ = isPlaying_ = isStarting_ = false;
        emit changed(Field::ready);
    }
    // std::to_string prints six decimals, so seek(2.5) is recorded as "seek 2.500000". No signal
    // follows.
    void seek(double seconds) override { calls.push_back("seek " + std::to_string(seconds)); position_ = seconds; }
    void setOnAudition(std::function<void()> f) override { onAudition_ = std::move(f); }
    void setFrameSink(std::shared_ptr<playback::FrameSink> sink) override { sink_ = std::move(sink); }
};

class FakeDownloads : public models::DownloadState {
public:
    Phase phase_;
    std::int64_t received_ = 0, total_ = 584'543'401;
    bool connecting_ = false;
    std::vector<std::string> calls;
    std::function<void()> onInstalled_;

    void setPhase(Phase::Kind kind) {
        // Only the kind changes; anything else a test stored in phase_ stays.
        phase_.kind = kind;
        emit changed(Field::phase);
    }
    Phase phase() const override { return phase_; }
    std::int64_t received() const override { return received_; }
    std::int64_t total() const override { return total_; }
    bool connecting() const override { return connecting_; }
    // Empty in the installed phase too, so the phase alone never yields a folder here.
    std::optional<std::filesystem::path> installedDirectory() const override { return std::nullopt; }
    void setOnInstalled(std::function<void()> f) override { onInstalled_ = std::move(f); }
    // The phase does not move: a test that expects a download to begin calls setPhase after seeing
    // "start".
    void start() override { calls.push_back("start"); }
    void resumeIfWanted() override { calls.push_back("resumeIfWanted"); }
    void refresh() override { calls.push_back("refresh"); }
    void pause() override { calls.push_back("pause"); }
    Task<void> discardDownload() override {
        calls.push_back("discardDownload");
        co_return;
    }
    Task<void> remove() override {
        calls.push_back("remove");
        co_return;
    }
};

// Services that touch nothing outside the test: no media, no desktop, no
// model files; panels answer "cancelled" unless a test replaces them.
inline workspace::WorkspaceServices quietServices() {
    // Members not assigned below, clock and preferences among them, keep whatever
    // WorkspaceServices starts them with.
    workspace::WorkspaceServices s;
    // Together these answers describe a machine without models: no studio folder, no studio files
    // and no fast pack.
    s.models.studioFolder = [] { return std::optional<std::filesystem::path>(); };
    s.models.studioFilesPresent = [](const std::filesystem::path&) { return false; };
    s.models.fastPack = [] { return std::optional<std::filesystem::path>(); };
    s.preview.example = [] { return std::optional<std::filesystem::path>(); };
    s.desk.reveal = [](const std::vector<std::filesystem::path>&, std::function<void()>) {};
    s.housekeeping.notify = [](const std::string&, const std::string&) {};
    s.housekeeping.notificationPermission = [](const CancellationCheck&) { return housekeeping::NotificationPermission::refused; };
    // The handler is dropped, so sleep is never reported, and the empty pointer gives the caller
    // nothing to release.
    s.housekeeping.watchSleep = [](std::function<void()>) { return std::shared_ptr<void>(); };
    s.housekeeping.processorName = [] { return std::string("Test CPU"); };
    // The cast comes before the shift because 8 << 30 does not fit a 32-bit int; the result is
    // 8,589,934,592 bytes, or 8 GiB.
    s.housekeeping.memoryBytes = [] { return std::uint64_t(8) << 30; };
    s.housekeeping.osVersion = [] { return std::string("Test OS"); };
    s.housekeeping.architecture = [] { return std::string("x86_64"); };
    s.housekeeping.studioLastStatus = [] { return std::string("none"); };
    s.sweepTemporaryFolders = [] {};
    s.housekeeping.releaseModels = [](const CancellationCheck&) {};
    s.housekeeping.clearCache = [](const CancellationCheck&) {};
    s.exports.beginActivity = [](std::string_view) { return std::unique_ptr<ActivityToken>(); };
    return s;
}

}  // namespace bc::testing
