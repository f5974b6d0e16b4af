/*
 * Chooses the concrete classes behind two interfaces: callers get a base-class pointer that they
 * own, and the executor passed in goes to the new object.
 */
#include "BrindlecoveDirect/App/Components.h"

#include "BrindlecoveDirect/Models/EnhanceDownloads.h"
#include "BrindlecoveDirect/Playback/SpeechPlayback.h"

namespace bc::app {

std::unique_ptr<playback::PreviewPlayback> makePreviewPlayback(MainExecutor& executor) {
    return std::make_unique<playback::SpeechPlayback>(executor);
}
std::unique_ptr<models::DownloadState> makeEnhanceDownloads(MainExecutor& executor) {
    return std::make_unique<models::EnhanceDownloads>(executor);
}

}  // namespace bc::app
