#pragma once
// Titles, enabling and check marks of every menu command, computed from the
// workspace's state: plain C++, so the rules are tested as tables. The menu
// bar re-applies them on every change, so a disabled shortcut never fires.

#include "BrindlecoveDirect/Models/EnhancePresenter.h"
#include "Processing/Media/SpeechModel.h"

#include <array>
#include <string>
#include <vector>

namespace bc::app {

enum class Command {
    open, clearRecents, exportRecording, quit,
    settings,
    showInspector,
    batchExport, cancelCurrentExport, cancelRemainingExports, retryFailedExports, expandQueue,
    playPause, compare, loop, voicePolish, modelStudio, modelEnhance, modelFast, listenStudio, listenFast,
    listenEnhance, enhanceDownload,
    showMainWindow,
    help, privacy, notices, diagnostics, checkForUpdates,
    count
};

struct MenuSnapshot {
    bool prepared = false;
    bool isPreparing = false;
    bool hasFiles = false;
    bool hasRecents = false;  // Open Recent lists something (never while recents are not remembered)
    bool isAddingBatch = false;
    bool hasCurrentJob = false;
    bool hasPendingWork = false;
    int failedJobs = 0;
    bool ready = false;
    bool isPlaying = false;
    bool isStarting = false;
    bool loop = false;
    bool polishEnabled = false;
    bool showInspector = true;
    bool showQueue = true;
    bool isChecking = false;
    SpeechModel activeModel = SpeechModel::studio;
    models::DownloadSnapshot::Phase phase = models::DownloadSnapshot::Phase::notInstalled;
    bool anySheet = false;
    bool enhanceSheet = false;
    // The models this build has (ModelCatalog::availability): one it
    // never had is shown as such and cannot be chosen or listened to.
    bool studioOffered = true;
    bool enhanceOffered = true;
    bool fastOffered = true;
    bool updateService = true;  // the build names an update service
};

struct MenuItem {
    std::string title;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    bool visible = true;
};

using MenuItems = std::array<MenuItem, static_cast<std::size_t>(Command::count)>;

MenuItems menuItems(const MenuSnapshot& state);

inline const MenuItem& item(const MenuItems& items, Command command) {
    return items[static_cast<std::size_t>(command)];
}

}  // namespace bc::app
