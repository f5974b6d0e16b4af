#pragma once
// The preview session's work: the coroutines that take a prepared recording
// to what the user hears. Loading its preview with the active model,
// cleaning it with another model to compare, applying voice polish; each
// cleans and polishes through PreviewRoad and puts the result in the player.
//
// Owned by the session, it works through PreviewWorkHost alone: as the work
// goes it asks the session to write its fields (status, progress, preparing,
// polish reports), and every result of work that is no longer current is
// dropped.

#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BrindlecoveDirect/Preview/PreviewRoad.h"
#include "BrindlecoveDirect/Preview/PreviewWorkHost.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"

namespace bc {
class ExportQueue;
}  // namespace bc
namespace bc::models {
class ModelCatalog;
}  // namespace bc::models
namespace bc::playback {
class PreviewPlayback;
}  // namespace bc::playback

namespace bc::preview {

class PreviewWork {
public:
    // What the work uses beside its host; all of them outlive it.
    struct Parts {
        MainExecutor& executor;
        const PreviewServices& services;
        Clock& clock;
        playback::PreviewPlayback& playback;
        models::ModelCatalog& models;
        const ExportQueue& queue;
    };

    PreviewWork(PreviewWorkHost& host, Parts parts);
    ~PreviewWork();
    PreviewWork(const PreviewWork&) = delete;
    PreviewWork& operator=(const PreviewWork&) = delete;

    // Starts one piece of preview work under a new generation, the running
    // one cancelled: a cancellation or failure of current work puts back the
    // `fallback` model and says so (`failureText`).
    void start(std::string failureText, std::optional<SpeechModel> fallback,
               std::function<Task<void>(QUuid)> operation);
    // The session's running work is now `task` (preparing a selection, or
    // what start runs).
    void hold(TaskHandle<void> task);
    Task<void> loadPrepared(std::shared_ptr<PreparedMedia> prepared, QUuid generation);
    // Another model's result beside the loaded ones, for Listen to compare.
    void cleanForPreview(SpeechModel model, std::shared_ptr<PreparedMedia> prepared,
                         std::optional<SpeechModel> fallback);
    // The active model's polished rendition, after polish was switched on
    // or its settings changed.
    void applyPolish(std::shared_ptr<PreparedMedia> prepared);

private:
    // One model's preview result for the selected recording.
    struct PreparedModel {
        CleanedAudio cleaned;
        std::optional<PolishedAudio> polished;
    };

    static PreviewWork* workOf(const std::weak_ptr<PreviewWork*>& weak);
    bool current(const QUuid& generation) const { return host_.generation() == generation; }
    Task<void> run(std::string failureText, std::optional<SpeechModel> fallback,
                   std::function<Task<void>(QUuid)> operation, QUuid generation);
    Task<PreparedModel> prepareModel(std::shared_ptr<PreparedMedia> prepared, SpeechModel model, QUuid generation);
    Task<std::optional<PolishedAudio>> polish(std::shared_ptr<PreparedMedia> prepared, SpeechModel model,
                                              std::shared_ptr<AudioBlockSource> cleaned, QUuid generation);
    Task<void> install(PreparedModel result, SpeechModel model);
    // Ends a polish request that found voice polish switched off.
    void closeUnpolished(const QUuid& generation, bool wasPlaying);
    // Progress from the pool, posted here; only the current work reports.
    void reportCleaning(const QUuid& generation, SpeechModel model, Clock::Duration start, ProcessingProgress report);
    void reportPolishing(const QUuid& generation, Clock::Duration start, double fraction);

    PreviewWorkHost& host_;
    Parts parts_;
    // Bumped by every load this work makes of the player, so a superseded
    // load can tell whether the player still holds it.
    std::uint64_t playerLoads_ = 0;
    // Weak handle for progress posted from the pool after the work went.
    std::shared_ptr<PreviewWork*> self_;
};

}  // namespace bc::preview
