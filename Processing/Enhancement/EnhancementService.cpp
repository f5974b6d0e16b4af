/*
 * Turns a prepared recording into a store of cleaned chunks and keeps the engines, stores and
 * caches that this needs. A run opens or joins a store, finds the chunks still to do, cleans them
 * one at a time and closes the store again. The fast model is run here on whole windows, while the
 * studio and enhance models get the same ChunkJob through their hookups. Methods ending in Locked
 * expect the caller to hold actor_ already. Because that lock is given up between chunks, engines
 * may be released and chunks finished by others, so each step checks the state anew.
 */
#include "Processing/Enhancement/EnhancementService.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Enhancement/SourceIdentity.h"
#include "platform/fs/FolderLock.h"
#include "Processing/Store/StoreInUseFailure.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {
namespace {

// Room that must stay free in the temporary directory beyond the samples of a temporary store.
constexpr std::int64_t kTemporarySpareBytes = 32'000'000;
constexpr std::int64_t kComparisonBlock = 1'440'000;  // 30 s
constexpr std::size_t kIdenticalRemembered = 4;

[[noreturn]] void fail(AudioFailure::Kind kind) { throw AudioFailure(kind); }

// The callback is optional. resumedFrom stays 0 unless the run continues a partly finished store.
void report(const ProcessingProgressCallback& progress, ProcessingProgress::Stage stage, double fraction,
            double resumedFrom = 0) {
    if (!progress) return;
    ProcessingProgress reported{stage, fraction};
    reported.resumedFrom = resumedFrom;
    progress(reported);
}

// Four bytes for each float sample: 48,000 frames of stereo need 48,000 × 2 × 4 = 384,000 bytes.
// Negative counts become 0 first, as the unsigned cast would turn them into huge sizes.
std::uint64_t storeBytes(std::int64_t frames, int channels) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)) *
           static_cast<std::uint64_t>(std::max(channels, 0)) * 4u;
}

}  // namespace

EnhancementService::EnhancementService(Configuration configuration) : configuration_(std::move(configuration)) {}

AudioInfo EnhancementService::audioInfo(const std::filesystem::path& url) const { return AudioMedia::info(url); }

// Null means either the fast model, which runs through deepFilter_, or a model that was not hooked
// in. The configuration keeps ownership.
ReaderEngineHookup* EnhancementService::hookup(SpeechModel model) const {
    switch (model) {
    case SpeechModel::studio:
        return configuration_.studio.get();
    case SpeechModel::enhance:
        return configuration_.enhance.get();
    case SpeechModel::fast:
        break;
    }
    return nullptr;
}

// ---- lifecycle ----

void EnhancementService::releaseModels(const CancellationCheck& cancelled) {
    ActorLock::Guard guard(actor_, cancelled);
    releaseModelsLocked();
}

void EnhancementService::releaseModelsLocked() noexcept {
    if (configuration_.studio) configuration_.studio->release();
    if (configuration_.enhance) configuration_.enhance->release();
    identicalChannels_.clear();
    identicalOrder_.clear();
    // No queued array work may still use the engine's arrays when it goes.
    try {
        // The order matters: pending work ends first, then the engine drops its arrays, and the
        // second clearing returns the buffers which that has just put into the cache.
        std::lock_guard mlx(mlxrt::mlxLock());
        mlxrt::synchroniseAndClearCache();
        deepFilter_.reset();
        mlxrt::clearCache();
    } catch (...) {
        // This function is noexcept, so a failure of the array library ends here, and the engine
        // is dropped all the same.
        deepFilter_.reset();
    }
}

void EnhancementService::clearCache(const CancellationCheck& cancelled) {
    ActorLock::Guard guard(actor_, cancelled);
    std::set<std::string> open;
    // The keys in use are handed over so that the stores behind them are spared.
    for (const auto& [key, entry] : openStores_) open.insert(key);
    EnhancedCache::removeAll(configuration_.stores, open);
}

EnhancementService::MemoryStats EnhancementService::memoryStats(const CancellationCheck& cancelled) {
    ActorLock::Guard guard(actor_, cancelled);
    return MemoryStats{mlxrt::activeMemoryBytes(), mlxrt::cacheMemoryBytes(), mlxrt::peakMemoryBytes()};
}

// ---- preview cleaning ----

void EnhancementService::prepareEnhanced(const std::filesystem::path& source, const std::filesystem::path& weights,
                                         SpeechModel model, const std::string& cacheKey,
                                         const ProcessingProgressCallback& progress,
                                         const CancellationCheck& cancelled) {
    // Checked on both sides of the wait, so a call cancelled while queueing does not go on to open
    // the file.
    cancelled();
    ActorLock::Guard guard(actor_, cancelled);
    cancelled();
    const AudioInfo info = AudioMedia::info(source);
    if (info.sampleRate != kProcessingSampleRate || info.frames <= 0) fail(AudioFailure::Kind::invalidSettings);
    const ChunkPlan plan(info.frames, model);
    report(progress, ProcessingProgress::Stage::preparing, 0);

    // The suffix is part of the key, so the results of different models for one recording can lie
    // side by side.
    const std::string key = cacheKey + std::string(model.cacheSuffix());
    const std::shared_ptr<EnhancedStore> store =
        openStoreLocked(key, EnhancedStore::folder(key, configuration_.stores.root), info.frames, info.channels, plan,
                        model);
    try {
        // Finished chunks whose samples no longer match their digest (or
        // hold a NaN) are cleaned again, here, before a reader refuses them.
        std::vector<std::int64_t> all(static_cast<std::size_t>(plan.count));
        std::iota(all.begin(), all.end(), std::int64_t{0});
        // Must come before the pending list is built, since a dropped chunk has to be found there
        // as not done.
        store->dropDamaged(all, cancelled);
        std::vector<std::int64_t> pending;
        for (std::int64_t i = 0; i < plan.count; ++i)
            if (!store->isDone(i)) pending.push_back(i);
        // The share of the whole recording that is cleaned: a resumed store
        // starts at what it kept.
        const auto n = static_cast<double>(plan.count);
        auto handled = static_cast<std::size_t>(plan.count) - pending.size();
        // With 10 chunks of which 4 are done, the first report is 0.4 and the next 0.5, both with
        // resumedFrom 0.4. A store with nothing pending gives 0 here and goes straight to the
        // final report of 1.
        const double resumedFrom = pending.empty() ? 0 : static_cast<double>(handled) / n;
        if (handled > 0 && !pending.empty())
            report(progress, ProcessingProgress::Stage::enhancing, resumedFrom, resumedFrom);
        for (const std::int64_t index : pending) {
            cancelled();
            // Another caller sharing the store may have finished it while we yielded.
            if (!store->isDone(index))
                processChunkLocked(
                    ChunkJob{index, &plan, source, info.frames, info.channels, weights, model, store.get(), cancelled, {}});
            // Counted even if another caller cleaned the chunk, as the fraction is the share of
            // the recording that is ready.
            ++handled;
            report(progress, ProcessingProgress::Stage::enhancing, static_cast<double>(handled) / n, resumedFrom);
            // Other callers run here and may release the engine; processChunkLocked loads it again
            // for the next chunk.
            actor_.yield(cancelled);
        }
        if (!store->complete()) fail(AudioFailure::Kind::invalidOutput);
        report(progress, ProcessingProgress::Stage::enhancing, 1, resumedFrom);
    } catch (...) {
        // Gives back this call's use of the store on failure and cancellation too; otherwise its
        // user count would never reach the last user.
        closeStoreLocked(store, key);
        throw;
    }
    closeStoreLocked(store, key);
}

// ---- stores ----

std::shared_ptr<EnhancedStore> EnhancementService::openStoreLocked(const std::optional<std::string>& key,
                                                                   const std::filesystem::path& folder,
                                                                   std::int64_t frames, int channels,
                                                                   const ChunkPlan& plan, SpeechModel model) {
    // Without a key this makes a private temporary store that is not listed in openStores_. With a
    // key the store is shared, its place follows from the key, and the folder argument is not
    // used.
    const std::uint64_t needed = storeBytes(frames, channels);
    const std::string tag = model.storeIdentity();
    if (!key) {
        const auto available = configuration_.stores.probe.availableBytes(fs::temporaryRoot());
        // An unknown amount of free space does not refuse the store; only a known shortage does.
        if (available && *available < needed + kTemporarySpareBytes)
            throw MediaFailure::diskSpace(MediaFailure::Place::computer);
        return std::make_shared<EnhancedStore>(folder, frames, channels, plan, tag, false);
    }

    const auto open = openStores_.find(*key);
    // Sharing needs the same length and channel count. Each successful open adds one user and must
    // be matched by one closeStoreLocked with the same key.
    if (open != openStores_.end() && open->second.store->frames() == frames &&
        open->second.store->channels() == channels) {
        ++open->second.users;
        return open->second.store;
    }
    std::set<std::string> openKeys;
    for (const auto& [name, entry] : openStores_) openKeys.insert(name);
    EnhancedCache::prepare(configuration_.stores, needed, *key, openKeys);

    const std::filesystem::path place = EnhancedStore::folder(*key, configuration_.stores.root);
    std::shared_ptr<EnhancedStore> store;
    try {
        store = std::make_shared<EnhancedStore>(place, frames, channels, plan, tag, true);
    } catch (const StoreInUseFailure&) {
        throw;  // another process's store: never delete it
    } catch (const CancellationError&) {
        // Passed on separately because the handler below deletes the folder, and a mere
        // cancellation must not cost the chunks already finished there.
        throw;
    } catch (...) {
        // Any other failure is taken as an unusable folder: it is removed and the store made
        // afresh, once. A second failure reaches the caller.
        removeUnlockedFolder(place);
        store = std::make_shared<EnhancedStore>(place, frames, channels, plan, tag, true);
    }
    // Entered only after construction has succeeded, so a failed open leaves no entry behind.
    openStores_[*key] = OpenStore{store, 1};
    return store;
}

void EnhancementService::closeStoreLocked(const std::shared_ptr<EnhancedStore>& store,
                                          const std::optional<std::string>& key) noexcept {
    if (!store) return;
    if (key) {
        const auto open = openStores_.find(*key);
        // The pointer is compared as well as the key, so closing a store never lowers the user
        // count of a different store listed under that key. A store without a matching entry is
        // closed directly below.
        if (open != openStores_.end() && open->second.store == store) {
            if (open->second.users < 2) {
                // The caller's shared pointer keeps the store alive after its entry is erased.
                openStores_.erase(open);
                store->close();
            } else {
                --open->second.users;
            }
            return;
        }
    }
    store->close();
}

// ---- engines and chunks ----

void EnhancementService::loadEngineLocked(const std::filesystem::path& folder, SpeechModel model,
                                          const CancellationCheck& cancelled) {
    if (model != SpeechModel::fast) {
        ReaderEngineHookup* engine = hookup(model);
        if (!engine) fail(AudioFailure::Kind::missingModel);
        engine->loadEngine(folder, cancelled);
        return;
    }
    // The fast engine is loaded once and then stays until releaseModelsLocked drops it.
    if (!deepFilter_) {
        if (!configuration_.loadFastEngine) fail(AudioFailure::Kind::missingModel);
        std::unique_ptr<ChannelEngine> engine =
            configuration_.loadFastEngine(std::filesystem::absolute(folder).lexically_normal(), cancelled);
        if (!engine) fail(AudioFailure::Kind::missingModel);
        // The engine is still local here, so a cancellation during the load discards it and leaves
        // deepFilter_ empty.
        cancelled();
        deepFilter_ = std::move(engine);
    }
    mlxrt::setCacheLimit(configuration_.fastCacheLimit);
}

// Cleans one chunk for all channels. The kept samples are written channel by channel, and the
// chunk is marked done only at the end, so a failure halfway leaves it pending and a later run
// cleans it again.
void EnhancementService::processChunkLocked(const ChunkJob& job) {
    const ChunkPlan& plan = *job.plan;
    if (job.index < 0 || job.index >= plan.count) fail(AudioFailure::Kind::invalidSettings);
    if (job.model != SpeechModel::fast) {
        ReaderEngineHookup* engine = hookup(job.model);
        if (!engine) fail(AudioFailure::Kind::missingModel);
        ChunkJob withCaches = job;
        // Lends the hookup the cached channel comparison. The function refers to this job and may
        // be used only during the processChunk call below.
        withCaches.identicalChannels = [this, &job](AudioBlockSource& reader) {
            return hasIdenticalChannelsLocked(job.source, reader, job.cancelled);
        };
        engine->processChunk(withCaches);
        return;
    }

    loadEngineLocked(job.modelFolder, job.model, job.cancelled);
    const std::int64_t windowStart = job.index * plan.stride;
    // The window is cut at the end of the file: with a stride of 100, a window of 120 and 250
    // frames, chunk 2 starts at 200 and has 50 frames.
    const std::int64_t count = std::min(std::max<std::int64_t>(0, job.frames - windowStart), plan.window);
    const FrameRange kept = plan.keptRange(job.index);

    media::AudioFileReader file(job.source);
    const PlanarAudio input = AudioMedia::read(file, windowStart, count, job.cancelled);
    if (static_cast<int>(input.size()) != job.channels) fail(AudioFailure::Kind::invalidOutput);
    AudioMedia::requireFinite(input);

    if (!deepFilter_) fail(AudioFailure::Kind::invalidOutput);
    job.cancelled();
    // These spans point into input, which has to stay unchanged until the engine returns.
    std::vector<std::span<const float>> channels(input.begin(), input.end());
    const std::vector<std::vector<float>> cleaned = deepFilter_->processChannels(channels, job.cancelled);
    if (static_cast<int>(cleaned.size()) != job.channels) fail(AudioFailure::Kind::invalidOutput);
    for (int c = 0; c < job.channels; ++c) {
        const std::vector<float>& out = cleaned[static_cast<std::size_t>(c)];
        // Checked before the write, so a channel of the wrong length or with a NaN or infinity
        // never reaches the store.
        if (static_cast<std::int64_t>(out.size()) != count ||
            !std::all_of(out.begin(), out.end(), [](float value) { return std::isfinite(value); }))
            fail(AudioFailure::Kind::invalidOutput);
        // The kept range counts from the start of the file, the cleaned samples from the start of
        // the window. A window starting at 200 with 210 to 250 kept gives offset 10 and length 40.
        if (kept.start < kept.end)
            job.store->write(c, kept.start,
                             std::span<const float>(out).subspan(static_cast<std::size_t>(kept.start - windowStart),
                                                                 static_cast<std::size_t>(kept.end - kept.start)));
    }
    job.store->markDone(job.index);
}

bool EnhancementService::hasIdenticalChannelsLocked(const std::filesystem::path& source, AudioBlockSource& reader,
                                                    const CancellationCheck& cancelled) {
    // Mono is trivially identical and takes no place in the cache.
    if (reader.channels() < 2) return true;
    const std::string key = sourceIdentityKey(source);
    if (const auto known = identicalChannels_.find(key); known != identicalChannels_.end()) return known->second;

    bool identical = true;
    const std::int64_t frames = reader.frames();
    // Compares block by block and stops at the first difference. For 3,000,000 frames the blocks
    // end at 1,440,000, 2,880,000 and 3,000,000. If a read fails or the call is cancelled, no
    // answer is remembered.
    for (std::int64_t start = 0; identical && start < frames; start += kComparisonBlock) {
        cancelled();
        const PlanarAudio block = reader.read(start, std::min(start + kComparisonBlock, frames));
        for (std::size_t c = 1; identical && c < block.size(); ++c)
            identical = block[c] == block[0];  // exact equality, length included
    }
    identicalChannels_[key] = identical;
    // Keeps each key once, in step with identicalChannels_. Hits return earlier without moving
    // their key, so the answer worked out longest ago goes first.
    std::erase(identicalOrder_, key);
    identicalOrder_.push_back(key);
    while (identicalOrder_.size() > kIdenticalRemembered) {
        identicalChannels_.erase(identicalOrder_.front());
        identicalOrder_.pop_front();
    }
    return identical;
}

}  // namespace bc
