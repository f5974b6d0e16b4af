#pragma once
// The preview player and the Enhance download state of a run.

#include <memory>

namespace bc::models {
class DownloadState;
}  // namespace bc::models
namespace bc::playback {
class PreviewPlayback;
}  // namespace bc::playback

namespace bc {
class MainExecutor;
}  // namespace bc

namespace bc::app {

std::unique_ptr<playback::PreviewPlayback> makePreviewPlayback(MainExecutor& executor);
std::unique_ptr<models::DownloadState> makeEnhanceDownloads(MainExecutor& executor);

}  // namespace bc::app
