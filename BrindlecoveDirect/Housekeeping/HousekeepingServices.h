#pragma once
// What housekeeping needs of the layers below it and of the desktop, as
// replaceable functions: the engines' release, the desktop's notifications
// and sleep watch, the window's alert and save panel, and the facts the
// diagnostics report. Blocking functions run on the worker pool with the
// awaiting task's cancellation; the panel and the alert are awaited on the
// main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

namespace bc::housekeeping {

// A modal alert: message, informative text, button titles (first = default).
struct AlertRequest {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};

// The answer of the notification server's permission probe.
enum class NotificationPermission { granted, refused };

struct HousekeepingServices {
    // Enhancement service: lets the engines go, and empties the cache of
    // cleaned audio.
    std::function<void(const CancellationCheck&)> releaseModels;
    std::function<void(const CancellationCheck&)> clearCache;
    // Bytes the cache of cleaned audio takes on disk.
    std::function<std::uint64_t(const CancellationCheck&)> cacheBytes;

    // Desktop: post a notification (reply ignored), probe notification
    // permission (throws a failure with its sentence when the probe fails),
    // and watch sleep and wake (the handler runs on the main thread; the
    // token ends the watch).
    std::function<void(const std::string& title, const std::string& body)> notify;
    std::function<NotificationPermission(const CancellationCheck&)> notificationPermission;
    std::function<std::shared_ptr<void>(std::function<void()> onSleepOrWake)> watchSleep;

    // The window's diagnostics save panel and alert, awaited: the chosen
    // destination or none; the index of the button chosen.
    std::function<Task<std::optional<std::filesystem::path>>(std::string proposedName)> diagnosticsPanel;
    std::function<Task<int>(AlertRequest)> alert;

    // Facts for the diagnostics and the Help text.
    std::function<std::string()> processorName;
    std::function<std::uint64_t()> memoryBytes;
    std::function<std::string()> osVersion;
    std::function<std::string()> architecture;
    std::function<std::string()> studioLastStatus;  // "none" when there is none
    std::string buildVersion = "development";
    std::int64_t enhanceDownloadBytes = 584'543'401;
};

}  // namespace bc::housekeeping
