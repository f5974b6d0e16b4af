/*
 * Keeps one studio engine for the folder it was built from and cleans chunks with it. processChunk
 * goes through loadEngine first, so it also works after release(). It then opens a reader on the
 * job's source and gives cleanChannels a callback that runs the engine for one channel.
 */
#include "Processing/Enhancement/StudioHookup.h"

#include <string>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Enhancement/ReaderChannels.h"
#include "Processing/Enhancement/SourceIdentity.h"
#include "Processing/Enhancement/StudioSource.h"
#include "Processing/Store/EnhancedStore.h"
#include "engines/HostRuntime/MlxMemory.h"

namespace bc {

StudioHookup::StudioHookup(StudioEngineFactory factory) : factory_(std::move(factory)) {}

void StudioHookup::loadEngine(const std::filesystem::path& folder, const CancellationCheck&) {
    const std::filesystem::path base = std::filesystem::absolute(folder);
    const std::filesystem::path where = base.lexically_normal();
    // Checked on every call, even with an engine loaded. The AudioFailure below is reached only if
    // `unavailable` is empty or returns.
    if (!factory_.filesPresent || !factory_.filesPresent(base)) {
        engine_.reset();
        folder_.reset();
        if (factory_.unavailable) factory_.unavailable();
        throw AudioFailure(AudioFailure::Kind::missingModel);
    }
    mlxrt::setCacheLimit(kCacheLimit);
    if (engine_ && folder_ == where) return;
    // Cleared first, so the old engine is gone before the new one is built and a throw from `make`
    // leaves nothing loaded.
    engine_.reset();
    folder_.reset();
    engine_ = factory_.make(base);
    folder_ = where;
}

void StudioHookup::processChunk(const ChunkJob& job) {
    loadEngine(job.modelFolder, job.cancelled);
    if (!engine_) {
        if (factory_.unavailable) factory_.unavailable();
        throw AudioFailure(AudioFailure::Kind::missingModel);
    }
    const FrameRange kept = job.plan->keptRange(job.index);
    // Nothing to write, but the chunk must still be marked done.
    if (kept.start == kept.end) {
        job.store->markDone(job.index);
        return;
    }
    StudioSource reader(job.source, job.frames, job.channels);
    const bool identical = job.identicalChannels ? job.identicalChannels(reader) : job.channels < 2;
    const std::string key = sourceIdentityKey(job.source);
    cleanChannels(job, kept, identical, [&](int c) {
        // All channels share one reader, so a window read for channel 0 can also serve channel 1.
        const SampleReader read = [&reader, c](std::int64_t from, std::int64_t to) {
            return reader.samples(c, from, to);
        };
        return engine_->process(kept.start, kept.end, job.frames, key + "|ch" + std::to_string(c), read,
                                job.cancelled);
    });
}

void StudioHookup::release() noexcept {
    engine_.reset();
    folder_.reset();
}

}  // namespace bc
