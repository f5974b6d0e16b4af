#pragma once
// Where the models whose engines pull their input through a reader (studio,
// enhance) plug into the enhancement service. The service calls these with
// its actor lock held; an implementation keeps its engine and per-recording
// caches itself and drops them in release().

#include <cstdint>
#include <filesystem>
#include <functional>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Audio/ChunkPlan.h"
#include "Processing/Media/SpeechModel.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

class EnhancedStore;

struct ChunkJob {
    std::int64_t index = 0;
    const ChunkPlan* plan = nullptr;
    std::filesystem::path source;  // the prepared 48 kHz file
    std::int64_t frames = 0;
    int channels = 0;
    std::filesystem::path modelFolder;
    SpeechModel model = SpeechModel::studio;
    EnhancedStore* store = nullptr;
    CancellationCheck cancelled = neverCancelled;
    // The service's cached answer whether every channel of the source equals
    // channel 0 (set by the service for the hook-ups; reads through `reader`).
    std::function<bool(AudioBlockSource& reader)> identicalChannels;
};

class ReaderEngineHookup {
public:
    virtual ~ReaderEngineHookup() = default;
    // Makes sure the engine is loaded from `folder`.
    virtual void loadEngine(const std::filesystem::path& folder, const CancellationCheck& cancelled) = 0;
    // Cleans the chunk's kept range for every channel, writes it into the
    // store and marks the chunk done.
    virtual void processChunk(const ChunkJob& job) = 0;
    // Drops the engine and the per-recording caches. Never throws.
    virtual void release() noexcept = 0;
};

}  // namespace bc
