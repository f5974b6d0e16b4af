#pragma once
// What the preview session needs of the layers below it and of the desktop,
// as replaceable functions: the media and enhancement services, the audio
// readers, voice polish, the open panel and the example recording. Blocking
// functions run on the worker pool with the awaiting task's cancellation;
// the panel is awaited on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishPlan.h"
#include "Processing/Polish/PolishSettings.h"
#include "Processing/Store/ProcessingProgress.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

namespace bc::preview {

struct PreviewServices {
    // Media service: the decoded copy of a recording's track, and the check
    // that its source is still the file that was opened.
    std::function<std::shared_ptr<PreparedMedia>(const std::filesystem::path&, std::optional<std::int32_t>,
                                                 const CancellationCheck&)>
        prepare;
    std::function<void(const PreparedMedia&)> checkSource;

    // Enhancement service: cleans a decoded copy into the model's store.
    std::function<void(const std::filesystem::path& pcm, const std::filesystem::path& weights, SpeechModel,
                       const std::string& cacheKey, const ProcessingProgressCallback&, const CancellationCheck&)>
        prepareEnhanced;

    // Audio readers: the decoded original, the finished cleaned store with
    // its preview energy against the original, or without measuring.
    std::function<std::shared_ptr<AudioBlockSource>(const std::filesystem::path& pcm)> openOriginal;
    std::function<std::pair<std::shared_ptr<AudioBlockSource>, MediaService::PreviewEnergy>(
        const std::filesystem::path& pcm, const std::string& cacheKey, SpeechModel, const CancellationCheck&)>
        openCleaned;
    std::function<std::shared_ptr<AudioBlockSource>(const std::filesystem::path& pcm, const std::string& cacheKey,
                                                    SpeechModel)>
        loadCleanedSource;

    // Voice polish: the plan for the cleaned audio (cached beside its store)
    // and the polished source rendering it.
    struct PolishResult {
        std::shared_ptr<AudioBlockSource> source;
        PolishReport report;
    };
    std::function<PolishResult(std::shared_ptr<AudioBlockSource> cleaned, const std::filesystem::path& pcm,
                               const std::string& cacheKey, SpeechModel, const PolishSettings&,
                               const ProgressCallback&, const CancellationCheck&)>
        polish;

    // The open panel of the window, awaited: the chosen files.
    std::function<Task<std::vector<std::filesystem::path>>()> openPanel;
    // The example recording shipped with the program, when there is one.
    std::function<std::optional<std::filesystem::path>()> example;
};

}  // namespace bc::preview
