#pragma once
// The preview player and the Enhance download state of a run.

#include <memory>

namespace bc {
class DownloadState;
class MainExecutor;
class PreviewPlayback;
}  // namespace bc

namespace bc::app {

std::unique_ptr<PreviewPlayback> makePreviewPlayback(MainExecutor& executor);
std::unique_ptr<DownloadState> makeEnhanceDownloads(MainExecutor& executor);

}  // namespace bc::app
