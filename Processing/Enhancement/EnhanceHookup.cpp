/*
 * Cleans single chunks of a recording with a model made of an encoder and a decoder. Each chunk
 * first makes sure the engine fits the job's folder, then gets an analysis of the whole recording
 * for each channel, and only then cleans its kept range. The analyses cover all frames, so the
 * chunks of one recording share them through a small cache. A new engine starts with an empty
 * cache, so no analysis reaches an engine other than the one that made it.
 */
#include "Processing/Enhancement/EnhanceHookup.h"

#include <algorithm>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Enhancement/ReaderChannels.h"
#include "Processing/Enhancement/SourceIdentity.h"
#include "Processing/Enhancement/StudioSource.h"
#include "Processing/Store/EnhancedStore.h"
#include "engines/Enhance/EnhanceEngine.h"
#include "engines/Enhance/EnhanceFailure.h"

namespace bc {
namespace {

constexpr std::size_t kAnalysesRemembered = 4;

class RealEnhanceEngine final : public EnhanceChannelEngine {
public:
    RealEnhanceEngine(const std::filesystem::path& encoder, const std::filesystem::path& decoder)
        : engine_(encoder, decoder) {}
    EnhanceAnalysis analyze(std::int64_t frames, const SampleReader& read, const CancellationCheck& check) override {
        return engine_.analyze(frames, read, check);
    }
    std::vector<float> process(std::int64_t start, std::int64_t end, const EnhanceAnalysis& analysis,
                               const SampleReader& read, const CancellationCheck& check) override {
        return engine_.process(start, end, analysis, read, check);
    }

private:
    EnhanceEngine engine_;
};

// The returned function borrows the StudioSource and must not outlive it.
SampleReader channelReader(StudioSource& reader, int channel) {
    return [&reader, channel](std::int64_t from, std::int64_t to) { return reader.samples(channel, from, to); };
}

}  // namespace

EnhanceEngineFactory enhanceEngineFactory() {
    return [](const std::filesystem::path& encoder, const std::filesystem::path& decoder) {
        return std::make_unique<RealEnhanceEngine>(encoder, decoder);
    };
}

EnhanceHookup::EnhanceHookup(EnhanceEngineFactory factory) : factory_(std::move(factory)) {}

void EnhanceHookup::loadEngine(const std::filesystem::path& folder, const CancellationCheck&) {
    const std::filesystem::path base = std::filesystem::absolute(folder);
    // The normalised absolute path is what gets compared, so "models/x/../enhance" and
    // "models/enhance" keep the same engine.
    const std::filesystem::path where = base.lexically_normal();
    const std::filesystem::path encoder = base / "encoder.mlmodelc";
    const std::filesystem::path decoder = base / "decoder.mlmodelc";
    std::error_code error;
    // Checked even when an engine is loaded; a failed lookup counts as a missing model, since
    // exists then returns false.
    if (!std::filesystem::exists(encoder, error) || !std::filesystem::exists(decoder, error)) {
        engine_.reset();
        folder_.reset();
        throw EnhanceFailure::modelUnavailable();
    }
    if (engine_ && folder_ == where) return;
    // The old state goes before the factory runs and folder_ is set last, so if the factory
    // throws, the next chunk tries the load again.
    engine_.reset();
    folder_.reset();
    analyses_.clear();
    order_.clear();
    engine_ = factory_(encoder, decoder);
    folder_ = where;
}

EnhanceHookup::Preparation EnhanceHookup::preparation(const ChunkJob& job, StudioSource& reader) {
    const std::string key = sourceIdentityKey(job.source);
    // A remembered entry counts only with one analysis per channel of this reader. A hit leaves
    // order_ alone, so age is counted from the analysis, not from the last use.
    if (const auto known = analyses_.find(key);
        known != analyses_.end() && static_cast<int>(known->second.analyses.size()) == reader.channels())
        return known->second;
    Preparation prepared;
    prepared.identicalChannels = job.identicalChannels ? job.identicalChannels(reader) : reader.channels() < 2;
    // Equal channels need one analysis; copying it for each channel lets processChunk index by
    // channel either way.
    if (prepared.identicalChannels) {
        const EnhanceAnalysis analysis = engine_->analyze(job.frames, channelReader(reader, 0), job.cancelled);
        prepared.analyses.assign(static_cast<std::size_t>(reader.channels()), analysis);
    } else {
        for (int c = 0; c < reader.channels(); ++c)
            prepared.analyses.push_back(engine_->analyze(job.frames, channelReader(reader, c), job.cancelled));
    }
    analyses_[key] = prepared;
    // Removing the key first keeps it in order_ only once, in step with analyses_. A fifth
    // recording then pushes out the oldest.
    std::erase(order_, key);
    order_.push_back(key);
    while (order_.size() > kAnalysesRemembered) {
        analyses_.erase(order_.front());
        order_.pop_front();
    }
    return prepared;
}

void EnhanceHookup::processChunk(const ChunkJob& job) {
    loadEngine(job.modelFolder, job.cancelled);
    if (!engine_) throw EnhanceFailure::modelUnavailable();
    const FrameRange kept = job.plan->keptRange(job.index);
    // Nothing to keep still has to be marked done, or the chunk would stay pending.
    if (kept.start == kept.end) {
        job.store->markDone(job.index);
        return;
    }
    StudioSource reader(job.source, job.frames, job.channels);
    const Preparation prepared = preparation(job, reader);
    cleanChannels(job, kept, prepared.identicalChannels, [&](int c) {
        return engine_->process(kept.start, kept.end, prepared.analyses[static_cast<std::size_t>(c)],
                                channelReader(reader, c), job.cancelled);
    });
}

void EnhanceHookup::release() noexcept {
    engine_.reset();
    folder_.reset();
    analyses_.clear();
    order_.clear();
}

}  // namespace bc
