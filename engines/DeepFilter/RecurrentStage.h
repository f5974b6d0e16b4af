#pragma once
// The fast network's recurrent stage over whole channels: the encoder's
// recurrent layers, then the ERB-mask and the deep-filter decoders' stacks.
// Each layer depends on the one before it frame by frame only, so the layers
// run as a wavefront on the compute pool: every layer is one task that
// follows its input layer a group of frames behind, sleeping while it waits.
// Channels of one length advance together (one product per step).

#include <vector>

#include "engines/DeepFilter/GRU.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::dfn {

struct RecurrentOutputs {
    std::vector<HostRows> encoded;       // [F, 512] per channel: the encoder's stack
    std::vector<HostRows> masks;         // the ERB decoder's stack
    std::vector<HostRows> filterHidden;  // the filter decoder's stack
};

// The results equal running the three stacks one after the other within
// float rounding, and are the same for any pool size. Every layer calls the
// check every 1,024 frames (the calls are serialised, and once one has
// thrown no other runs); whatever it throws propagates.
RecurrentOutputs recurrentStage(const SqueezedGRU& encoder, const SqueezedGRU& erbDecoder,
                                const SqueezedGRU& filterDecoder, const std::vector<HostRows>& embeddings,
                                int frames, const CancellationCheck& check);

}  // namespace bc::dfn
