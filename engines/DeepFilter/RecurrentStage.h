#pragma once
// The fast network's recurrent stage over whole channels: the encoder's
// recurrent layers, then the ERB-mask and the deep-filter decoders' stacks.
// Each layer depends on the one before it frame by frame only, so the layers
// run as a wavefront on the compute pool, each a chunk of frames behind its
// input layer. Channels of one length advance together (one product per
// step).

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engines/DeepFilter/GRU.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::dfn {

struct RecurrentOutputs {
    std::vector<HostRows> encoded;       // [F, 512] per channel: the encoder's stack
    std::vector<HostRows> masks;         // the ERB decoder's stack
    std::vector<HostRows> filterHidden;  // the filter decoder's stack
};

// The stage as pieces that a caller's own pool job runs among its other
// work: the layers in an order where each reads only an earlier layer or the
// embeddings, every layer in chunks of frames. A layer's output rows are
// readable up to the chunks it has stepped, while the layers behind are
// still running.
class RecurrentWave {
public:
    RecurrentWave(const SqueezedGRU& encoder, const SqueezedGRU& erbDecoder, const SqueezedGRU& filterDecoder,
                  int frames);
    ~RecurrentWave();
    RecurrentWave(const RecurrentWave&) = delete;
    RecurrentWave& operator=(const RecurrentWave&) = delete;

    std::size_t layers() const noexcept;
    int frames() const noexcept { return frames_; }

    // Runs layer `index` over all frames, for as many channels as there are
    // `embeddings` (whole rows [F, 512]), sleeping while the layer before it
    // is behind; false when the work stopped first. Calls `check` every
    // 1,024 frames (whatever it throws propagates).
    bool runLayer(std::size_t index, std::span<const float* const> embeddings, const std::function<void()>& check);

    // The same work a chunk of frames at a time, for callers that schedule
    // the layers themselves: every layer hands on `chunks()` chunks, chunk k
    // ending at frame chunkEnd(k), in two steps. projectChunk(layer, k) may
    // run once projectChunk(layer, k - 1) and stepChunk(layer, k - 2) have
    // ended and the layer's input holds chunkEnd(k) frames: the
    // `source(layer)`'s output, or the embeddings where that is -1.
    // stepChunk(layer, k) may run once projectChunk(layer, k) and
    // stepChunk(layer, k - 1) have ended; it hands the chunk's frames on.
    std::size_t chunks() const noexcept;
    int chunkEnd(std::size_t chunk) const noexcept;
    int source(std::size_t layer) const;
    // The layers of encoded, masks and filterHidden.
    std::array<std::size_t, 3> outputLayers() const noexcept;
    void projectChunk(std::size_t layer, std::size_t chunk, std::span<const float* const> embeddings);
    void stepChunk(std::size_t layer, std::size_t chunk, const std::function<void()>& check);

    // Wakes every waiting layer: the work has failed.
    void stop();

    // The rows [F, 512], [F, 256] and [F, 256] of a channel, readable up to
    // the frames their layers have stepped.
    const float* encoded(std::size_t channel) const;
    const float* masks(std::size_t channel) const;
    const float* filterHidden(std::size_t channel) const;
    // Copies of the outputs, once every layer has run.
    RecurrentOutputs take();

private:
    struct State;
    std::unique_ptr<State> state_;
    int frames_;
};

// The results equal running the three stacks one after the other within
// float rounding, and are the same for any pool size. Every layer calls the
// check every 1,024 frames (the calls are serialised, and once one has
// thrown no other runs); whatever it throws propagates.
RecurrentOutputs recurrentStage(const SqueezedGRU& encoder, const SqueezedGRU& erbDecoder,
                                const SqueezedGRU& filterDecoder, const std::vector<HostRows>& embeddings,
                                int frames, const CancellationCheck& check);

}  // namespace bc::dfn
