#pragma once
// The seam between the enhancement service and an engine that cleans the
// channels of a whole window (the fast model). The service owns the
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
    // All channels of one window in one call, one result per channel. An
    // engine that can share work between channels overrides this; the
    // default cleans them one after the other.
    virtual std::vector<std::vector<float>> processChannels(std::span<const std::span<const float>> channels,
                                                            const CancellationCheck& cancelled) {
        std::vector<std::vector<float>> out;
        for (const std::span<const float> channel : channels) {
            cancelled();
            out.push_back(process(channel, cancelled));
        }
        return out;
    }
};

// Loads the fast engine from its weight pack. A missing pack is
// AudioFailure::missingModel, a damaged one AudioFailure::invalidModel.
using ChannelEngineLoader =
    std::function<std::unique_ptr<ChannelEngine>(const std::filesystem::path& pack, const CancellationCheck& cancelled)>;

// The real fast engine (DeepFilterNet3) of this build.
ChannelEngineLoader fastEngineLoader();

}  // namespace bc
