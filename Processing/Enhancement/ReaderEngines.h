#pragma once
// The call shapes of the two engines that pull their input through a reader,
// as the service's hook-ups use them; the real engines and test fakes sit
// behind them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engines/Enhance/EnhanceFrontEnd.h"
#include "engines/Studio/StudioEngine.h"
#include "engines/HostRuntime/SampleReader.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

// The Enhance engine: an analysis per channel, then any range of it.
class EnhanceChannelEngine {
public:
    virtual ~EnhanceChannelEngine() = default;
    virtual EnhanceAnalysis analyze(std::int64_t frames, const SampleReader& read, const CancellationCheck& check) = 0;
    // Exactly end − start samples.
    virtual std::vector<float> process(std::int64_t start, std::int64_t end, const EnhanceAnalysis& analysis,
                                       const SampleReader& read, const CancellationCheck& check) = 0;
};

// Builds the engine from the two compiled models; its failures pass unchanged.
using EnhanceEngineFactory = std::function<std::unique_ptr<EnhanceChannelEngine>(
    const std::filesystem::path& encoder, const std::filesystem::path& decoder)>;

// The real EnhanceEngine on the model runtime.
EnhanceEngineFactory enhanceEngineFactory();

// The studio engine: any range of one channel, with the channel's cache key.
class StudioChannelEngine {
public:
    virtual ~StudioChannelEngine() = default;
    virtual std::vector<float> process(std::int64_t start, std::int64_t end, std::int64_t channelLength,
                                       const std::string& key, const SampleReader& read,
                                       const CancellationCheck& check) = 0;
};

struct StudioEngineFactory {
    // Whether the folder holds the studio model's files.
    std::function<bool(const std::filesystem::path& folder)> filesPresent;
    // Builds the engine from the folder; its failures pass unchanged.
    std::function<std::unique_ptr<StudioChannelEngine>(const std::filesystem::path& folder)> make;
    // Throws the studio model's "files missing" failure.
    std::function<void()> unavailable;
};

// The real StudioEngine (StudioModel::filesPresent, StudioFailure::modelUnavailable);
// `options` as StudioEngine takes them (the build's pack digests by default).
StudioEngineFactory studioEngineFactory(const StudioEngine::Options& options = {});

}  // namespace bc
