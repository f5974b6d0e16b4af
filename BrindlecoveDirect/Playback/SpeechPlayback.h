#pragma once
// The preview player model of the main window: one recording's original and
// its cleaned and polished renditions, played in lock-step by the audio
// driver and switched by volume, and the picture of a video started with the
// first audible sample. Lives on the main thread; its tasks run on the main
// executor and every callback of the driver or the picture is moved there.

#include "BrindlecoveDirect/Playback/PreviewAudio.h"
#include "BrindlecoveDirect/Playback/PreviewPicture.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace bc::playback {

class SpeechPlayback final : public PreviewPlayback {
    Q_OBJECT

public:
    struct Parts {
        std::unique_ptr<PreviewAudio> audio;
        std::unique_ptr<PreviewPicture> video;
        Clock* clock = nullptr;  // sleeps of the tick, the fade and the picture's readiness wait
    };

    // The real driver (system output, silent fallback) and picture player.
    explicit SpeechPlayback(MainExecutor& executor, QObject* parent = nullptr);
    SpeechPlayback(MainExecutor& executor, Parts parts, QObject* parent = nullptr);
    ~SpeechPlayback() override;

    bool ready() const override { return ready_; }
    bool isPlaying() const override { return isPlaying_; }
    bool isStarting() const override { return isStarting_; }
    SpeechModel activeModel() const override { return activeModel_; }
    ModelSet loadedModels() const override { return loadedModels_; }
    ModelSet polishedModels() const override { return polishedModels_; }
    bool cleaned() const override { return cleaned_; }
    float amount() const override { return amount_; }
    bool polish() const override { return polish_; }
    bool matchLoudness() const override { return matchLoudness_; }
    bool loop() const override { return loop_; }
    std::optional<std::string> failure() const override { return failure_; }
    double position() const override { return position_; }
    double duration() const override { return duration_; }

    void setCleaned(bool cleaned) override;
    void setAmount(float amount) override;
    void setPolish(bool polish) override;
    void setMatchLoudness(bool match) override;
    void setLoop(bool loop) override;

    Task<void> load(std::shared_ptr<AudioBlockSource> original, std::shared_ptr<AudioBlockSource> cleaned,
                    SpeechModel model, MediaService::PreviewEnergy energy,
                    std::optional<std::filesystem::path> video) override;
    Task<void> add(PlaybackVariant variant, std::shared_ptr<AudioBlockSource> source,
                   MediaService::PreviewEnergy energy) override;
    void selectModel(SpeechModel model) override;
    void dropPolished(SpeechModel model) override;
    void applyVolumes() override;
    void play() override;
    void pause() override;
    void unload() override;
    void seek(double seconds) override;
    void setOnAudition(std::function<void()> onAudition) override { onAudition_ = std::move(onAudition); }
    void setFrameSink(std::shared_ptr<FrameSink> sink) override;

    // The volumes last sent to the driver (for the views and tests).
    float originalVolume() const { return originalVolume_; }
    const std::map<int, float>& cleanedVolumes() const { return cleanedVolumes_; }

private:
    // Set once the model is gone; callbacks and tasks test it first.
    using Life = std::shared_ptr<bool>;
    using WeakLife = std::weak_ptr<bool>;

    template <class T>
    void assign(T& field, const T& value, Field which) {
        if (field == value) return;
        field = value;
        emit changed(which);
    }
    void setFailure(std::optional<std::string> failure) { assign(failure_, failure, Field::failure); }
    void setPosition(double seconds) { assign(position_, seconds, Field::position); }
    bool playsPolished() const;
    std::uint64_t freshToken() { return ++lastToken_; }

    Task<void> startSequence(WeakLife life);
    Task<void> startAudio(WeakLife life);
    Task<void> tick(WeakLife life, std::uint64_t token);
    Task<void> fade(WeakLife life, float fromOriginal, std::map<int, float> fromRenditions, float toOriginal,
                    std::map<int, float> toRenditions);
    void endOfPlayback();
    // Runs an action on the main thread later, unless the model is gone by then.
    std::function<void(std::function<void()>)> mainPoster() const;

    MainExecutor& executor_;
    std::unique_ptr<PreviewAudio> audio_;
    std::unique_ptr<PreviewPicture> video_;
    Clock& clock_;
    Life life_ = std::make_shared<bool>(true);
    std::shared_ptr<FrameSink> sink_;

    double position_ = 0;
    double duration_ = 0;
    bool isPlaying_ = false;
    bool isStarting_ = false;
    std::optional<std::string> failure_;
    std::optional<TaskHandle<void>> startTask_;
    bool cleaned_ = true;
    float amount_ = 1.0f;
    bool matchLoudness_ = false;
    bool loop_ = false;
    std::function<void()> onAudition_;
    bool reportedAudition_ = false;
    bool ready_ = false;
    float originalVolume_ = 1.0f;
    std::map<int, float> cleanedVolumes_;
    SpeechModel activeModel_ = SpeechModel::studio;
    ModelSet loadedModels_;
    ModelSet polishedModels_;
    bool polish_ = true;
    std::uint64_t lastToken_ = 0;
    std::uint64_t playbackID_ = freshToken();
    std::optional<TaskHandle<void>> tickTask_;
    std::optional<TaskHandle<void>> fadeTask_;
    double originalEnergy_ = 0;
    std::map<int, MediaService::PreviewEnergy> energies_;
    // By model: the export's gain on the polished blend at an amount.
    std::map<SpeechModel, std::function<double(float)>> mixGains_;
};

}  // namespace bc::playback
