#include "BrindlecoveDirect/App/Components.h"

#include "BrindlecoveDirect/Models/EnhanceDownloads.h"
#include "BrindlecoveDirect/Playback/SpeechPlayback.h"

namespace bc::app {

std::unique_ptr<PreviewPlayback> makePreviewPlayback(MainExecutor& executor) {
    return std::make_unique<SpeechPlayback>(executor);
}
std::unique_ptr<DownloadState> makeEnhanceDownloads(MainExecutor& executor) {
    return std::make_unique<EnhanceDownloads>(executor);
}

}  // namespace bc::app
