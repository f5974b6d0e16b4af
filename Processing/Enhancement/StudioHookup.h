#pragma once
// The `studio` model in the enhancement service: its engine loaded from the
// studio resource folder and kept while the folder stays the same. Each
// channel is cleaned with the key "<source identity>|ch<c>", under which the
// engine may keep intermediate results. Called with the service's actor lock
// held.

#include <filesystem>
#include <memory>
#include <optional>

#include "Processing/Enhancement/ReaderEngineHookup.h"
#include "Processing/Enhancement/ReaderEngines.h"

namespace bc {

class StudioHookup final : public ReaderEngineHookup {
public:
    // Buffer-cache limit of the array library while the studio engine is in use.
    static constexpr std::size_t kCacheLimit = 268'435'456;

    explicit StudioHookup(StudioEngineFactory factory);

    // A folder without the studio files drops the engine and throws the
    // factory's "unavailable" failure; another folder replaces the engine.
    void loadEngine(const std::filesystem::path& folder, const CancellationCheck& cancelled) override;
    void processChunk(const ChunkJob& job) override;
    void release() noexcept override;

    bool isLoaded() const noexcept { return engine_ != nullptr; }

private:
    StudioEngineFactory factory_;
    std::unique_ptr<StudioChannelEngine> engine_;
    std::optional<std::filesystem::path> folder_;
};

}  // namespace bc
