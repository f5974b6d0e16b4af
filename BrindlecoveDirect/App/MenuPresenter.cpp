/*
 * Works out the titles and the enabled, visible and checked flags of the menu items from a
 * snapshot alone, with no access to the workspace or to widgets, so equal snapshots give equal
 * menus. menuItems fills an array indexed by Command, and MenuBar copies the result onto its
 * actions position by position.
 */
#include "BrindlecoveDirect/App/MenuPresenter.h"

#include <fmt/format.h>

namespace bc::app {

// For example, phase paused, enhanceOffered true and the Enhance sheet up give "Resume Enhance
// Download", enabled and visible. With some other sheet up the item stays visible but is disabled;
// with enhanceOffered false it is hidden.
MenuItems menuItems(const MenuSnapshot& s) {
    using Phase = models::DownloadSnapshot::Phase;
    MenuItems items;
    // Returns the slot by reference so that a caller can change one more field, as the Enhance
    // download does with visible. Fields not written here keep MenuItem's defaults.
    auto set = [&](Command command, std::string title, bool enabled = true) -> MenuItem& {
        MenuItem& entry = items[static_cast<std::size_t>(command)];
        entry.title = std::move(title);
        entry.enabled = enabled;
        return entry;
    };
    // Makes the item checkable even when it is unchecked or disabled, so its mark can be shown
    // later without another rule.
    auto check = [&](Command command, std::string title, bool checked, bool enabled = true) {
        MenuItem& entry = set(command, std::move(title), enabled);
        entry.checkable = true;
        entry.checked = checked;
    };
    const bool exportable = s.prepared && !s.isPreparing;
    // Stricter than ready: Play and Voice Polish are disabled during a preparation, while Compare
    // goes by ready alone.
    const bool playable = s.ready && !s.isPreparing;

    set(Command::open, "Open Audio or Video…");
    set(Command::clearRecents, "Clear Recents", s.hasRecents);
    set(Command::exportRecording, "Export Cleaned Recording…", exportable);
    set(Command::quit, "Quit");
    set(Command::settings, "Settings…");
    check(Command::showInspector, "Show Inspector", s.showInspector);

    set(Command::batchExport, "Batch Export Session…", s.hasFiles && !s.isAddingBatch);
    set(Command::cancelCurrentExport, "Cancel Current Export", s.hasCurrentJob);
    set(Command::cancelRemainingExports, "Cancel Remaining Exports", s.hasPendingWork);
    set(Command::retryFailedExports, "Retry Failed Exports", s.failedJobs > 0);
    check(Command::expandQueue, "Expand Export Queue", s.showQueue);

    set(Command::playPause, s.isPlaying || s.isStarting ? "Pause" : "Play", playable);
    set(Command::compare, "Compare Original / Cleaned", s.ready);
    check(Command::loop, "Loop Preview", s.loop);
    check(Command::voicePolish, "Voice Polish", s.polishEnabled, playable);
    // A model that isn't offered stays listed but disabled: with offered false, Enhance reads
    // "Enhance · Not in this build".
    const auto modelTitle = [](bool offered, const char* label, const char* name) {
        return offered ? std::string(label) : fmt::format("{} · Not in this build", name);
    };
    check(Command::modelStudio, modelTitle(s.studioOffered, "Studio · Recommended", "Studio"),
          s.activeModel == SpeechModel::studio, s.studioOffered);
    check(Command::modelEnhance, modelTitle(s.enhanceOffered, "Enhance · For light noise", "Enhance"),
          s.activeModel == SpeechModel::enhance, s.enhanceOffered);
    check(Command::modelFast, modelTitle(s.fastOffered, "Fast", "Fast"), s.activeModel == SpeechModel::fast,
          s.fastOffered);
    set(Command::listenStudio, "Listen to Studio", s.ready && s.studioOffered);
    set(Command::listenFast, "Listen to Fast", s.ready && s.fastOffered);
    set(Command::listenEnhance, "Listen to Enhance", s.ready && s.enhanceOffered);

    // Offered while nothing runs and the model is missing, paused or failed,
    // and only when no other sheet is up.
    const bool idle = s.phase == Phase::notInstalled || s.phase == Phase::paused || s.phase == Phase::failed;
    set(Command::enhanceDownload, s.phase == Phase::paused ? "Resume Enhance Download" : "Download Enhance…",
        idle && (!s.anySheet || s.enhanceSheet) && s.enhanceOffered)
        .visible = s.enhanceOffered;  // a build with nothing to download offers no download

    set(Command::showMainWindow, "Brindlecove");
    set(Command::help, "Brindlecove Help");
    set(Command::privacy, "Privacy…");
    set(Command::notices, "Third-Party Notices…");
    set(Command::diagnostics, "View Diagnostics…");
    // Both branches fill the same slot; without a service the item is disabled whatever isChecking
    // says.
    if (s.updateService)
        set(Command::checkForUpdates, "Check for Updates…", !s.isChecking);
    else  // says why there is nothing to check, never that the network failed
        set(Command::checkForUpdates, "No Update Service in This Build", false);
    return items;
}

}  // namespace bc::app
