/*
 * Reads ranges of planar float samples back from a finished store folder. Construction compares
 * the folder's recorded state with the caller's frames, channels and model, then opens the sample
 * file and checks its size. Each read first checks the chunks its range touches against their
 * recorded digests, and remembers the ones that matched so that later reads need not hash them
 * again. A mismatch surfaces as an invalidOutput failure, a bad range as invalidSettings.
 */
#include "Processing/Store/CleanedAudioSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/ChunkPlan.h"
#include "Processing/Store/EnhancedStore.h"
#include "Processing/Store/SampleFile.h"
#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

[[noreturn]] void invalidOutput() { throw AudioFailure(AudioFailure::Kind::invalidOutput); }

}  // namespace

CleanedAudioSource::CleanedAudioSource(std::string_view cacheKey, SpeechModel model, std::int64_t frames,
                                       int channels)
    : CleanedAudioSource(cacheKey, model, frames, channels, EnhancedStore::standardRoot()) {}

CleanedAudioSource::CleanedAudioSource(std::string_view cacheKey, SpeechModel model, std::int64_t frames,
                                       int channels, const std::filesystem::path& root) {
    const std::filesystem::path folder =
        EnhancedStore::folder(std::string(cacheKey) + std::string(model.cacheSuffix()), root);
    // Recomputed from the arguments, so a store cut with another window or stride fails the
    // comparison below.
    const ChunkPlan plan(frames, model);

    const std::optional<EnhancedStore::State> state = EnhancedStore::readState(folder);
    if (!state || state->version != EnhancedStore::kVersion || state->frames != frames ||
        state->channels != channels || state->chunks != plan.count || state->window != plan.window ||
        state->stride != plan.stride || state->model != model.storeIdentity())
        invalidOutput();
    // Distinct indices, as many as there are chunks, with 0 the lowest and count - 1 the highest,
    // can only be the full run. With 4 chunks, {0, 1, 3} fails on size and {0, 1, 2, 4} on its
    // last element.
    const std::set<std::int64_t> done(state->done.begin(), state->done.end());
    if (static_cast<std::int64_t>(done.size()) != plan.count ||
        (!done.empty() && (*done.begin() != 0 || *done.rbegin() != plan.count - 1)))
        invalidOutput();

    const std::filesystem::path samples = folder / EnhancedStore::kSamplesFile;
    // The store's own rule: a regular file, no link (a link is refused as a
    // damaged store would be).
    try {
        file_ = fs::openRegularFile(samples, O_RDONLY);
    } catch (const SystemFailure& failure) {
        // Only these two codes count as a damaged store; other system failures reach the caller
        // unchanged.
        if (failure.code() == ELOOP || failure.code() == EINVAL) invalidOutput();
        throw;
    }
    struct stat info {};
    // Four bytes per sample: 1000 frames in 2 channels need exactly 8000 bytes. The negative tests
    // must come before the unsigned casts, which would turn -1 into a huge count.
    if (::fstat(file_.get(), &info) != 0 || !S_ISREG(info.st_mode) || frames < 0 || channels < 0 ||
        static_cast<std::uint64_t>(info.st_size) !=
            static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels) * 4u) {
        file_.reset();
        invalidOutput();
    }
    frames_ = frames;
    channels_ = channels;
    plan_ = plan;
    digests_ = state->digests;
    verified_.assign(static_cast<std::size_t>(std::max<std::int64_t>(plan.count, 0)), false);
}

void CleanedAudioSource::requireIntact(std::int64_t start, std::int64_t end) {
    if (digests_.empty()) return;  // a record of an earlier version: trusted as it is
    // `end` is exclusive, so the last chunk is the one holding frame end - 1; the caller must pass
    // a non-empty range.
    const std::int64_t last = samplefile::chunkOfFrame(plan_, end - 1);
    for (std::int64_t chunk = samplefile::chunkOfFrame(plan_, start); chunk <= last; ++chunk) {
        const auto recorded = digests_.find(chunk);
        if (recorded == digests_.end()) continue;
        {
            const std::lock_guard guard(verifiedLock_);
            if (verified_[static_cast<std::size_t>(chunk)]) continue;
        }
        // Outside the lock: two readers may check one chunk at once, harmlessly.
        const auto digest = samplefile::chunkDigest(file_.get(), plan_, chunk, frames_, channels_,
                                                    EnhancedStore::kSamplesFile);
        if (!digest || *digest != recorded->second) invalidOutput();
        // Marked only after a match, so a chunk that failed is hashed again on the next read.
        const std::lock_guard guard(verifiedLock_);
        verified_[static_cast<std::size_t>(chunk)] = true;
    }
}

PlanarAudio CleanedAudioSource::read(std::int64_t start, std::int64_t end) {
    if (start < 0 || start >= end || end > frames_) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    requireIntact(start, end);
    PlanarAudio planar;
    planar.reserve(static_cast<std::size_t>(channels_));
    const auto count = static_cast<std::size_t>(end - start);
    for (int c = 0; c < channels_; ++c) {
        std::vector<float> samples(count);
        // Channels lie one after another, each frames_ long. With 1000 frames, frame 100 of
        // channel 1 starts at byte (100 + 1000) * 4 = 4400.
        const auto offset = static_cast<off_t>((start + static_cast<std::int64_t>(c) * frames_) * 4);
        if (!samplefile::readAt(file_.get(), samples, offset, EnhancedStore::kSamplesFile)) invalidOutput();
        // A matching digest shows only unchanged bytes, so NaN and infinity are refused
        // separately.
        for (const float value : samples)
            if (!std::isfinite(value)) invalidOutput();
        planar.push_back(std::move(samples));
    }
    return planar;
}

}  // namespace bc
