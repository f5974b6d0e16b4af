#include "BrindlecoveDirect/App/Components.h"

#include "BrindlecoveDirect/EnhanceDownloads/DownloadState.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"

namespace bc::app {

namespace {

// Until the preview player is part of the build: never ready, so the window
// offers no listening.
class SilentPlayback final : public PreviewPlayback {
public:
    bool ready() const override { return false; }
    bool isPlaying() const override { return false; }
    bool isStarting() const override { return false; }
    SpeechModel activeModel() const override { return SpeechModel::studio; }
    ModelSet loadedModels() const override { return {}; }
    ModelSet polishedModels() const override { return {}; }
    bool cleaned() const override { return true; }
    float amount() const override { return amount_; }
    bool polish() const override { return false; }
    bool matchLoudness() const override { return match_; }
    bool loop() const override { return loop_; }
    std::optional<std::string> failure() const override { return std::nullopt; }
    double position() const override { return 0; }
    double duration() const override { return 0; }
    void setCleaned(bool) override {}
    void setAmount(float amount) override { amount_ = amount; }
    void setPolish(bool) override {}
    void setMatchLoudness(bool match) override { match_ = match; }
    void setLoop(bool loop) override {
        loop_ = loop;
        emit changed(Field::loop);
    }
    Task<void> load(std::shared_ptr<AudioBlockSource>, std::shared_ptr<AudioBlockSource>, SpeechModel,
                    MediaService::PreviewEnergy, std::optional<std::filesystem::path>) override {
        co_return;
    }
    Task<void> add(PlaybackVariant, std::shared_ptr<AudioBlockSource>, MediaService::PreviewEnergy) override {
        co_return;
    }
    void selectModel(SpeechModel) override {}
    void dropPolished(SpeechModel) override {}
    void applyVolumes() override {}
    void play() override {}
    void pause() override {}
    void unload() override {}
    void seek(double) override {}
    void setOnAudition(std::function<void()>) override {}
    void setFrameSink(std::shared_ptr<FrameSink>) override {}

private:
    float amount_ = 1.0f;
    bool match_ = false;
    bool loop_ = false;
};

// Until the download is part of the build: Enhance is not installed.
class NoDownloads final : public DownloadState {
public:
    Phase phase() const override { return {}; }
    std::int64_t received() const override { return 0; }
    std::int64_t total() const override { return 0; }
    bool connecting() const override { return false; }
    std::optional<std::filesystem::path> installedDirectory() const override { return std::nullopt; }
    void setOnInstalled(std::function<void()>) override {}
    void start() override {}
    void resumeIfWanted() override {}
    void refresh() override {}
    void pause() override {}
    Task<void> discardDownload() override { co_return; }
    Task<void> remove() override { co_return; }
};

}  // namespace

std::unique_ptr<PreviewPlayback> makePreviewPlayback(MainExecutor&) { return std::make_unique<SilentPlayback>(); }
std::unique_ptr<DownloadState> makeEnhanceDownloads(MainExecutor&) { return std::make_unique<NoDownloads>(); }

}  // namespace bc::app
