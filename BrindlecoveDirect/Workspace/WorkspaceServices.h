#pragma once
// Everything the workspace model needs of the layers below it and of the
// desktop, as replaceable functions: the real services by default
// (realWorkspaceServices), fakes in tests. Blocking functions run on the
// worker pool with the awaiting task's cancellation; the panel and alert
// requests are awaited on the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/MediaTypes.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishPlan.h"
#include "Processing/Polish/PolishSettings.h"
#include "Processing/Store/ProcessingProgress.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Task.h"

namespace bc {

class Preferences;

// A modal alert: message, informative text, button titles (first = default).
struct AlertRequest {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};

// The answer of the notification server's permission probe.
enum class NotificationPermission { granted, refused };

struct WorkspaceServices {
    // Media service.
    std::function<MediaDescription(const std::filesystem::path&, const CancellationCheck&)> describe;
    std::function<std::shared_ptr<PreparedMedia>(const std::filesystem::path&, std::optional<std::int32_t>,
                                                 const CancellationCheck&)>
        prepare;
    std::function<void(const PreparedMedia&)> checkSource;

    // Enhancement service.
    std::function<void(const std::filesystem::path& pcm, const std::filesystem::path& weights, SpeechModel,
                       const std::string& cacheKey, const ProcessingProgressCallback&, const CancellationCheck&)>
        prepareEnhanced;
    std::function<void(const CancellationCheck&)> releaseModels;
    std::function<void(const CancellationCheck&)> clearCache;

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

    // The exports' own services (media export, sleep inhibitor).
    ExportServices exports;

    // Model files: the shipped studio folder and fast pack (none when the
    // build has none), whether a studio folder is complete, the Enhance
    // install on disk, its legacy-folder move and its download size.
    std::function<std::optional<std::filesystem::path>()> studioFolder;
    std::function<bool(const std::filesystem::path&)> studioFilesPresent;
    std::function<std::optional<std::filesystem::path>()> fastPack;
    std::function<bool()> enhanceInstalled;
    std::function<void()> migrateLegacyEnhanceInstall;
    std::int64_t enhanceDownloadBytes = 584'543'401;
    // What this build was made with: false for a model whose files it never
    // had (no studio pack digests, no fast pack). And whether files this
    // build shipped and that went missing come back by reinstalling (an
    // installed copy) rather than by building again (the build tree).
    bool studioInBuild = true;
    bool fastInBuild = true;
    bool reinstallRestores = true;
    // The example recording shipped with the program, when there is one.
    std::function<std::optional<std::filesystem::path>()> example;

    // Desktop: reveal files in the file manager, post a notification (reply
    // ignored), probe notification permission (throws a failure with its
    // sentence when the probe fails), and watch sleep and wake (the handler
    // runs on the main thread; the token ends the watch).
    std::function<void(const std::vector<std::filesystem::path>&)> reveal;
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<NotificationPermission(const CancellationCheck&)> notificationPermission;
    std::function<std::shared_ptr<void>(std::function<void()> onSleepOrWake)> watchSleep;

    // Panels and alerts of the window, awaited.
    std::function<Task<std::vector<std::filesystem::path>>()> openPanel;
    // Proposed name, extension and the folder the panel starts in; the
    // chosen destination or none.
    std::function<Task<std::optional<std::filesystem::path>>(std::string proposedName, std::string extension,
                                                             std::filesystem::path folder)>
        exportPanel;
    // The folder the panel starts in; the chosen folder or none.
    std::function<Task<std::optional<std::filesystem::path>>(std::filesystem::path folder)> folderPanel;
    std::function<Task<std::optional<std::filesystem::path>>(std::string proposedName)> diagnosticsPanel;
    // The index of the button chosen.
    std::function<Task<int>(AlertRequest)> alert;

    // Facts for the diagnostics and the review record.
    std::function<std::string()> processorName;
    std::function<std::uint64_t()> memoryBytes;
    std::function<std::string()> osVersion;
    std::function<std::string()> architecture;
    std::function<std::string()> studioLastStatus;  // "none" when there is none
    std::string appVersion = "0";  // the short version ("0" when unknown)
    std::string buildVersion = "development";

    // Removes this user's stale "Vesk…-" temporary folders that no live
    // process holds (run once at start-up).
    std::function<void()> sweepTemporaryFolders;

    // Time, and where preferences are kept (null: Preferences::shared()).
    Clock* clock = nullptr;
    Preferences* preferences = nullptr;
};

// The program's services: MediaService::shared(), EnhancementService::shared(),
// the build's resources, the desktop layer, the steady clock. `openFolder`
// shows a folder when no file manager takes the reveal (the window's opener).
WorkspaceServices realWorkspaceServices(std::function<void(const std::filesystem::path& folder)> openFolder = {});

}  // namespace bc
