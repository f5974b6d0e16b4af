#include "BrindlecoveDirect/App/Components.h"

#include "BrindlecoveDirect/EnhanceDownloads/DownloadState.h"
#include "BrindlecoveDirect/Playback/SpeechPlayback.h"

namespace bc::app {

namespace {

// Until the Enhance download is part of the build: not installed.
class NoDownloads final : public DownloadState {
public:
    Phase phase() const override { return {}; }
    std::int64_t received() const override { return 0; }
    std::int64_t total() const override { return 0; }
    bool connecting() const override { return false; }
    std::optional<std::filesystem::path> installedDirectory() const override { return std::nullopt; }
    void setOnInstalled(std::function<void()>) override {}
    void start() override {}
    void resumeIfWanted() override {}
    void refresh() override {}
    void pause() override {}
    Task<void> discardDownload() override { co_return; }
    Task<void> remove() override { co_return; }
};

}  // namespace

std::unique_ptr<PreviewPlayback> makePreviewPlayback(MainExecutor& executor) {
    return std::make_unique<SpeechPlayback>(executor);
}
std::unique_ptr<DownloadState> makeEnhanceDownloads(MainExecutor&) { return std::make_unique<NoDownloads>(); }

}  // namespace bc::app
