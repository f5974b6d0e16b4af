#pragma once
// Everything the workspace needs of the layers below it and of the desktop,
// grouped by the part of the workspace that calls it: the real services by
// default (realWorkspaceServices), fakes in tests.

#include <filesystem>
#include <chrono>
#include <functional>
#include <string>

#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Housekeeping/HousekeepingServices.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Preview/PreviewServices.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "platform/concurrency/Clock.h"

namespace bc {
class Preferences;
}  // namespace bc

namespace bc::workspace {

struct WorkspaceServices {
    models::ModelFiles models;
    preview::PreviewServices preview;
    exporting::ExportDeskServices desk;
    housekeeping::HousekeepingServices housekeeping;
    // The export queue's own services (media export, sleep inhibitor).
    ExportServices exports;

    // Removes this user's stale "Vesk…-" temporary folders that no live
    // process holds (run once at start-up).
    std::function<void()> sweepTemporaryFolders;
    // The short version ("0" when unknown), for the review record and the
    // diagnostics.
    std::string appVersion = "0";

    // Time, and where preferences are kept (null: Preferences::shared()).
    Clock* clock = nullptr;
    Preferences* preferences = nullptr;
};

// Runs `work` once, on a thread of its own, at the first call of the
// function it gives. When that function goes, `stopped` turns true (the
// work ends at its next look) and the thread is waited for `bound` at most,
// then left to end by itself: work on a hung volume never holds the exit.
std::function<void()> backgroundOnce(std::function<void(const std::function<bool()>& stopped)> work,
                                     std::chrono::milliseconds bound);
// How long the program's end waits for its start-up sweep.
inline constexpr std::chrono::milliseconds kSweepExitBound{1500};

// The program's services: MediaService::shared(), EnhancementService::shared(),
// the build's resources, the desktop layer, the steady clock. `openFolder`
// shows a folder when no file manager takes the reveal (the window's opener).
// `openFolder` answers false when it cannot try, and calls `failed` when its
// try did not open the folder.
WorkspaceServices realWorkspaceServices(
    std::function<bool(const std::filesystem::path& folder, std::function<void()> failed)> openFolder = {});

}  // namespace bc::workspace
