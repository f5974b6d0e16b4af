#pragma once
// The seam between the enhancement service and an engine that cleans one
// channel of a whole window at a time (the fast model). The service owns the
// engine; tests put fake engines behind it.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/concurrency/Cancellation.h"

namespace bc {

class ChannelEngine {
public:
    virtual ~ChannelEngine() = default;
    // One 48 kHz channel in; exactly as many cleaned samples out (the service
    // checks). Calls `cancelled` during long work.
    virtual std::vector<float> process(std::span<const float> samples, const CancellationCheck& cancelled) = 0;
};

// Loads the fast engine from its weight pack. A missing pack is
// AudioFailure::missingModel, a damaged one AudioFailure::invalidModel.
using ChannelEngineLoader =
    std::function<std::unique_ptr<ChannelEngine>(const std::filesystem::path& pack, const CancellationCheck& cancelled)>;

// The real fast engine (DeepFilterNet3) of this build.
ChannelEngineLoader fastEngineLoader();

}  // namespace bc
