#pragma once
// The blocking stretch of one preview: a prepared recording's source
// checked, cleaned with a model, its store opened, and the cleaned audio
// polished. Each step runs on the worker pool under the awaiting task's
// cancellation; the session decides what the status line says between them.
// Each takes the services by value: a task outlives the call that made it.

#include <filesystem>
#include <functional>
#include <memory>

#include "BrindlecoveDirect/Preview/PreviewServices.h"

namespace bc::preview {

// Cleaned or polished audio for the player, with its preview energy against
// the original (and, polished, the plan's report).
struct CleanedAudio {
    std::shared_ptr<AudioBlockSource> source;
    MediaService::PreviewEnergy energy;
};
struct PolishedAudio {
    std::shared_ptr<AudioBlockSource> source;
    MediaService::PreviewEnergy energy;
    PolishReport report;
};

// What a cleaning tells the session as it goes: the source was checked and
// cleaning begins (the session answers with the model's weights, so a
// missing model is found after a changed source, and with where the
// cleaning's progress goes, from the pool), and the cleaned store is checked.
struct CleaningStart {
    std::filesystem::path weights;
    ProcessingProgressCallback progress;
};
struct CleaningSteps {
    std::function<CleaningStart()> begins;
    std::function<void()> checking;
};

Task<CleanedAudio> cleanPrepared(PreviewServices services, std::shared_ptr<PreparedMedia> prepared,
                                 SpeechModel model, CleaningSteps steps);
// The plan and its rendering for cleaned audio; `progress` reports from the pool.
Task<PolishedAudio> polishCleaned(PreviewServices services, std::shared_ptr<PreparedMedia> prepared,
                                  SpeechModel model, std::shared_ptr<AudioBlockSource> cleaned,
                                  PolishSettings settings, ProgressCallback progress);
// The source checked, then the model's finished store, unmeasured.
Task<std::shared_ptr<AudioBlockSource>> loadCleaned(PreviewServices services,
                                                    std::shared_ptr<PreparedMedia> prepared, SpeechModel model);
Task<std::shared_ptr<AudioBlockSource>> openOriginal(PreviewServices services,
                                                     std::shared_ptr<PreparedMedia> prepared);

}  // namespace bc::preview
