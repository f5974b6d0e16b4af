#pragma once
// The engine of the `studio` model: the speech network at 24 kHz joined to
// the band extender at 48 kHz by the band-split chain. One engine per model
// folder; it cleans one range of one 48 kHz channel per call.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/BandExtension/BandExtender.h"
#include "engines/HostRuntime/SampleReader.h"
#include "engines/Studio/StudioFailure.h"
#include "engines/StudioNetwork/ReuseEngine.h"
#include "engines/StudioNetwork/StudioDigests.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

namespace StudioModel {

// In the order the file check tests them.
inline constexpr std::array<std::string_view, 4> kFiles = {"studio-a.pack", "studio-c.mlmodelc", "studio-d.mlmodelc",
                                                          "studio-b.pack"};
// The shipped folder: Models/Studio in the resources.
std::filesystem::path resourceFolder();
// True when all four files exist under `folder` (stops at the first missing one).
bool filesPresent(const std::filesystem::path& folder);
// "studio-v4-reuse24-" + 8 digest characters of studio-a + "-bwe-" + 8 of studio-b.
std::string identity(std::string_view networkDigest = studioNetworkPackDigest(),
                     std::string_view extenderDigest = studioExtenderPackDigest());

}  // namespace StudioModel

namespace StudioDiagnostics {

// The last start status of the process: none after a successful start (or
// before any), else "files missing", the file report, or the cleaned error.
std::optional<std::string> lastStatus();
// One line per pack ("; " between them), then "; app at " and the program's folder.
std::string report(const std::filesystem::path& folder, std::string_view networkDigest = studioNetworkPackDigest(),
                   std::string_view extenderDigest = studioExtenderPackDigest());
// The text of an error with the library's source locations removed.
std::string cleanedErrorText(std::string_view text);

}  // namespace StudioDiagnostics

class StudioEngine {
public:
    struct Options {
        std::string networkDigest = std::string(studioNetworkPackDigest());
        std::string extenderDigest = std::string(studioExtenderPackDigest());
        reuse::HalfModelLoader loader = reuse::compiledModelLoader();
        int blocks = reuse::kStudioBlocks;
        // Full pieces through the compiled halves (ReuseEngine::setPreferHalves).
        // Off by default on this platform: the halves run on the same CPU as
        // library graphs, several times slower than in-process, overlapping nothing.
        bool preferHalves = false;
        // Called at the start of each start-up attempt (1, 2); tests throw from it.
        std::function<void(int attempt)> beforeAttempt;
    };

    // Throws StudioFailure only. The caller sets the library's cache limit.
    explicit StudioEngine(const std::filesystem::path& folder) : StudioEngine(folder, Options{}) {}
    StudioEngine(const std::filesystem::path& folder, Options options);
    ~StudioEngine();

    // Exactly end − start finite samples of the range; throws StudioFailure,
    // CancellationError or the reader's own error.
    std::vector<float> process(std::int64_t start, std::int64_t end, std::int64_t channelLength,
                               const std::optional<std::string>& key, const SampleReader& read,
                               const CancellationCheck& check);

    int precisionFallbacks() const;
    int neuralEngineWindows() const;
    bool halvesAvailable() const;
    std::optional<std::string> halvesLastFailure() const;

private:
    std::unique_ptr<reuse::ReuseEngine> reuse_;
    std::unique_ptr<BandExtender> band_;
};

}  // namespace bc
