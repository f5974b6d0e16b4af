#pragma once
// What the workspace and the window use of the preview player: one recording
// with its cleaned and polished renditions, played in lock-step and switched
// by volume. Observable and confined to the main thread; every observed
// property emits changed(Field) when a write changes it (the re-applying
// setters named below act on every write all the same).
//
// SpeechPlayback implements it; tests of the layers above use fakes.

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/SpeechModel.h"
#include "platform/concurrency/Task.h"

namespace bc::playback {

class FrameSink;

// One cleaned rendition: a model's plain or voice-polished audio.
struct PlaybackVariant {
    SpeechModel model = SpeechModel::studio;
    bool polished = false;
    // Polished: the gain (dB) the export gives the blend with the original at
    // an amount (0 at 1); none plays the blend as it is.
    std::function<double(float amount)> mixGainDB;
    bool operator==(const PlaybackVariant& other) const {
        return model == other.model && polished == other.polished;
    }
};

class PreviewPlayback : public QObject {
    Q_OBJECT

public:
    enum class Field {
        ready,
        isPlaying,
        isStarting,
        activeModel,
        loadedModels,
        polishedModels,
        cleaned,
        amount,
        polish,
        matchLoudness,
        loop,
        failure,
        position,
        duration,
    };
    Q_ENUM(Field)

    using ModelSet = std::set<SpeechModel::Value>;

    explicit PreviewPlayback(QObject* parent = nullptr) : QObject(parent) {}
    ~PreviewPlayback() override = default;

    // A recording is loaded and playable.
    virtual bool ready() const = 0;
    virtual bool isPlaying() const = 0;
    // A start is under way (picture readiness, preroll) before the audio runs.
    virtual bool isStarting() const = 0;
    // The model whose cleaned variant plays while cleaned() is true.
    virtual SpeechModel activeModel() const = 0;
    // Models with a plain, and with a polished, variant loaded.
    virtual ModelSet loadedModels() const = 0;
    virtual ModelSet polishedModels() const = 0;
    // Cleaned audio (true) or the original (false).
    virtual bool cleaned() const = 0;
    // Share of cleaned audio heard, 0 ... 1; only the fast model uses it.
    virtual float amount() const = 0;
    // Prefer the polished variant of the active model.
    virtual bool polish() const = 0;
    virtual bool matchLoudness() const = 0;
    virtual bool loop() const = 0;
    // The user-facing playback error; cleared when playback starts again.
    virtual std::optional<std::string> failure() const = 0;
    // Playhead and length in seconds.
    virtual double position() const = 0;
    virtual double duration() const = 0;

    // Each re-applies the volumes on every write, changed or not.
    virtual void setCleaned(bool cleaned) = 0;
    virtual void setAmount(float amount) = 0;
    virtual void setPolish(bool polish) = 0;
    virtual void setMatchLoudness(bool match) = 0;
    virtual void setLoop(bool loop) = 0;

    // Unloads everything first. AudioFailure::invalidOutput unless the
    // original has a frame and `cleaned` has its frames and channels; the
    // driver's failure when it refuses the sources. Then: duration, energy,
    // original and the model's plain variant loaded, the picture of `video`
    // (when given) at time zero, the model loaded and active, ready, volumes.
    virtual Task<void> load(std::shared_ptr<AudioBlockSource> original, std::shared_ptr<AudioBlockSource> cleaned,
                            SpeechModel model, MediaService::PreviewEnergy energy,
                            std::optional<std::filesystem::path> video) = 0;
    // AudioFailure::invalidOutput unless ready and the source's length equals
    // the duration. Pauses, stores the source under the variant (replacing
    // one there), records the energy, marks the model loaded or polished.
    virtual Task<void> add(PlaybackVariant variant, std::shared_ptr<AudioBlockSource> source,
                           MediaService::PreviewEnergy energy) = 0;
    // A loaded model becomes active; volumes re-applied.
    virtual void selectModel(SpeechModel model) = 0;
    // Forgets the model's polished variant and its energy.
    virtual void dropPolished(SpeechModel model) = 0;
    virtual void applyVolumes() = 0;
    // When ready and neither playing nor starting: clears failure, rewinds at
    // the end, starts (with a picture: once it is ready and prerolled).
    virtual void play() = 0;
    // Ends a start and playback; keeps the position and the sources.
    virtual void pause() = 0;
    // Pauses and forgets every source, energy and model; clears ready,
    // failure, position, duration and the picture.
    virtual void unload() = 0;
    // Moves the playhead (seconds, within 0 ... duration).
    virtual void seek(double seconds) = 0;

    // Called on the main thread the first time the user hears cleaned audio
    // of a loaded recording.
    virtual void setOnAudition(std::function<void()> onAudition) = 0;
    // Where the picture of a video goes; none for no picture output.
    virtual void setFrameSink(std::shared_ptr<FrameSink> sink) = 0;

signals:
    void changed(bc::playback::PreviewPlayback::Field field);
};

}  // namespace bc::playback
