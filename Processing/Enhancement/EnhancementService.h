#pragma once
// The one service that owns everything costly about speech cleanup: the
// loaded engines, per-recording caches and the enhanced stores now open.
//
// It behaves as an actor: every operation holds its fair FIFO lock, and a
// chunk loop yields the lock after every chunk, so previews, exports, store
// closing and engine release of other callers run between chunks. Lock
// waits are cancellable. Progress callbacks run with the lock held and may
// only post elsewhere. Lock order: this lock, then the MLX lock; never call
// the service while holding the MLX lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Audio/ChunkPlan.h"
#include "Processing/Enhancement/ChannelEngine.h"
#include "Processing/Enhancement/ReaderEngineHookup.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Store/EnhancedCache.h"
#include "Processing/Store/EnhancedStore.h"
#include "Processing/Store/ProcessingProgress.h"
#include "platform/concurrency/ActorLock.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

class EnhancementService {
public:
    struct Configuration {
        // Where the persistent stores live, and the probe of the disk.
        EnhancedCache::Location stores = EnhancedCache::Location::standard();
        // Loads the fast engine (the build's DeepFilterNet3 by default).
        ChannelEngineLoader loadFastEngine = fastEngineLoader();
        // The studio and enhance engines, when hooked in.
        std::shared_ptr<ReaderEngineHookup> studio;
        std::shared_ptr<ReaderEngineHookup> enhance;
        // Buffer-cache limit of the array library while the fast engine is in use.
        std::size_t fastCacheLimit = 134'217'728;
    };

    struct MemoryStats {
        std::size_t active = 0;
        std::size_t cache = 0;
        std::size_t peak = 0;
    };

    class Isolated;

    // The program's instance, made on first use and never destroyed, with
    // standardConfiguration(): the build's fast, studio and enhance engines.
    static EnhancementService& shared();
    static Configuration standardConfiguration();

    explicit EnhancementService(Configuration configuration);
    EnhancementService(const EnhancementService&) = delete;
    EnhancementService& operator=(const EnhancementService&) = delete;

    // Sample rate, channels and frames of a file (AudioMedia::info).
    AudioInfo audioInfo(const std::filesystem::path& url) const;

    // Drops every engine and per-recording cache and returns the array
    // library's buffer cache; open stores stay open. No failure except a
    // cancelled wait for the lock.
    void releaseModels(const CancellationCheck& cancelled = neverCancelled);

    // Deletes every persistent store that is not open.
    void clearCache(const CancellationCheck& cancelled = neverCancelled);

    // Makes the persistent store of one prepared recording complete, so that
    // CleanedAudioSource can read it: only chunks not yet done are cleaned,
    // so an interrupted call resumes where it stopped. `source` is the
    // prepared 48 kHz file, `weights` the model's files (the fast pack),
    // `cacheKey` the recording's cache key. A source that is not 48 kHz or
    // has no frames is AudioFailure::invalidSettings before anything is made.
    void prepareEnhanced(const std::filesystem::path& source, const std::filesystem::path& weights, SpeechModel model,
                         const std::string& cacheKey, const ProcessingProgressCallback& progress,
                         const CancellationCheck& cancelled = neverCancelled);

    MemoryStats memoryStats(const CancellationCheck& cancelled = neverCancelled);

    // Runs `work(Isolated&)` with the actor lock held (waiting in arrival
    // order, cancellably): the way an operation built on the service (the
    // export rendering, MediaExport::render) opens stores, processes chunks
    // and yields between them.
    template <class F>
    decltype(auto) isolated(const CancellationCheck& cancelled, F&& work);

private:
    friend class Isolated;
    struct OpenStore {
        std::shared_ptr<EnhancedStore> store;
        int users = 0;
    };

    std::shared_ptr<EnhancedStore> openStoreLocked(const std::optional<std::string>& key,
                                                   const std::filesystem::path& folder, std::int64_t frames,
                                                   int channels, const ChunkPlan& plan, SpeechModel model);
    void closeStoreLocked(const std::shared_ptr<EnhancedStore>& store, const std::optional<std::string>& key) noexcept;
    void processChunkLocked(const ChunkJob& job);
    void loadEngineLocked(const std::filesystem::path& folder, SpeechModel model, const CancellationCheck& cancelled);
    bool hasIdenticalChannelsLocked(const std::filesystem::path& source, AudioBlockSource& reader,
                                    const CancellationCheck& cancelled);
    void releaseModelsLocked() noexcept;
    ReaderEngineHookup* hookup(SpeechModel model) const;

    Configuration configuration_;
    ActorLock actor_;

    std::unique_ptr<ChannelEngine> deepFilter_;
    std::unordered_map<std::string, bool> identicalChannels_;
    std::deque<std::string> identicalOrder_;
    std::map<std::string, OpenStore> openStores_;
};

// The service's isolated operations, reachable only while its lock is held.
class EnhancementService::Isolated {
public:
    // With a key: the shared persistent store of that key (users + 1, or
    // made after the cache has made room, with one delete-and-retry).
    // Without: a temporary store in `folder`, after a free-space check of
    // the temporary directory. `plan` is the chunk plan of the whole file.
    std::shared_ptr<EnhancedStore> openStore(const std::optional<std::string>& key,
                                             const std::filesystem::path& folder, std::int64_t frames, int channels,
                                             const ChunkPlan& plan, SpeechModel model) {
        return service_.openStoreLocked(key, folder, frames, channels, plan, model);
    }
    // Users − 1; the last user closes the store. Never throws.
    void closeStore(const std::shared_ptr<EnhancedStore>& store, const std::optional<std::string>& key) noexcept {
        service_.closeStoreLocked(store, key);
    }
    // Cleans chunk `index` of every channel into the store and marks it done;
    // loads the engine when needed.
    void processChunk(std::int64_t index, const ChunkPlan& plan, const std::filesystem::path& source,
                      std::int64_t frames, int channels, const std::filesystem::path& modelFolder, SpeechModel model,
                      EnhancedStore& store, const CancellationCheck& cancelled) {
        service_.processChunkLocked(
            ChunkJob{index, &plan, source, frames, channels, modelFolder, model, &store, cancelled, {}});
    }
    void loadEngine(const std::filesystem::path& folder, SpeechModel model, const CancellationCheck& cancelled) {
        service_.loadEngineLocked(folder, model, cancelled);
    }
    // Whether every channel equals channel 0 sample for sample; the answer is
    // cached for the four most recently compared source files.
    bool hasIdenticalChannels(const std::filesystem::path& source, AudioBlockSource& reader,
                              const CancellationCheck& cancelled) {
        return service_.hasIdenticalChannelsLocked(source, reader, cancelled);
    }
    // Lets the callers queued now run once, then continues.
    void yield(const CancellationCheck& cancelled) { service_.actor_.yield(cancelled); }
    // Runs work off the actor (lock released), e.g. voice-polish planning.
    template <class F>
    decltype(auto) suspendWhile(F&& work) {
        return service_.actor_.suspendWhile(std::forward<F>(work));
    }

private:
    friend class EnhancementService;
    explicit Isolated(EnhancementService& service) : service_(service) {}
    EnhancementService& service_;
};

template <class F>
decltype(auto) EnhancementService::isolated(const CancellationCheck& cancelled, F&& work) {
    ActorLock::Guard guard(actor_, cancelled);
    Isolated actor(*this);
    return std::forward<F>(work)(actor);
}

}  // namespace bc
