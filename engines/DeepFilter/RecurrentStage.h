#pragma once
// The fast network's recurrent stage over whole channels: the encoder's
// recurrent layers, then the ERB-mask and the deep-filter decoders' stacks.
// Each layer depends on the one before it frame by frame only, so the layers
// run as a wavefront on the compute pool: every layer is one task that
// follows its input layer a group of frames behind, sleeping while it waits.
// Channels of one length advance together (one product per step).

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

// The stage as tasks that a caller's own pool job runs among its other work:
// one per layer, in an order where each reads only an earlier layer or the
// embeddings. A layer's output rows are readable once awaitOutputs() says so,
// while the layers behind are still running.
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
    // `embeddings`. The first layer reads their rows [F, 512] up to a frame only once
    // `inputReady(frame)` has returned true; false means the work has
    // stopped, and so does the layer. A layer waiting for the one before it
    // calls `help` (when set: one piece of the caller's other work, false when
    // there is none left) rather than sleep. Calls `check` every 1,024 frames
    // (whatever it throws propagates). True when the layer ran to the end.
    bool runLayer(std::size_t index, std::span<const float* const> embeddings,
                  const std::function<bool(int frames)>& inputReady, const std::function<bool()>& help,
                  const std::function<void()>& check);

    // Waits until the three outputs hold their first `frames` frames; false
    // once stop() has been called.
    bool awaitOutputs(int frames);
    // Wakes every waiting layer and caller: the work has failed.
    void stop();

    // [F, 512], [F, 256] and [F, 256] per channel, once awaitOutputs() has
    // returned true.
    const HostRows& encoded(std::size_t channel) const;
    const HostRows& masks(std::size_t channel) const;
    const HostRows& filterHidden(std::size_t channel) const;
    // The outputs, moved out, once every layer has run.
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
