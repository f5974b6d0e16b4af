#pragma once
// The `enhance` model in the enhancement service: its engine loaded from an
// install folder ("encoder.mlmodelc", "decoder.mlmodelc"), kept while the
// folder stays the same, and the channel analyses of the four recordings
// analysed last. Called with the service's actor lock held.

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Processing/Enhancement/ReaderEngineHookup.h"
#include "Processing/Enhancement/ReaderEngines.h"

namespace bc {

class EnhanceHookup final : public ReaderEngineHookup {
public:
    struct Preparation {
        std::vector<EnhanceAnalysis> analyses;  // one per channel
        bool identicalChannels = false;
    };

    explicit EnhanceHookup(EnhanceEngineFactory factory = enhanceEngineFactory());

    // A folder without both models drops the engine and throws
    // EnhanceFailure::modelUnavailable; another folder replaces the engine
    // and forgets the analyses.
    void loadEngine(const std::filesystem::path& folder, const CancellationCheck& cancelled) override;
    void processChunk(const ChunkJob& job) override;
    void release() noexcept override;

    bool isLoaded() const noexcept { return engine_ != nullptr; }
    // Keys of the remembered analyses, oldest first.
    const std::deque<std::string>& analysisOrder() const noexcept { return order_; }

private:
    Preparation preparation(const ChunkJob& job, class StudioSource& reader);

    EnhanceEngineFactory factory_;
    std::unique_ptr<EnhanceChannelEngine> engine_;
    std::optional<std::filesystem::path> folder_;
    std::map<std::string, Preparation> analyses_;
    std::deque<std::string> order_;
};

}  // namespace bc
