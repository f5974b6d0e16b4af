#pragma once
// The engine of the `fast` cleanup model: DeepFilterNet3 at 48 kHz. Built
// once from the fast pack's weight map, it cleans one whole channel per
// call and returns exactly as many samples as it was given. Processing
// changes nothing in the object. All of it runs on the host: the transforms
// and the network's convolution stages in blocks of frames side by side on
// the compute pool, the recurrent layers as a wavefront; the array library
// only loads the weights.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <mlx/array.h>

#include "engines/DeepFilter/DeepFilterFailure.h"
#include "engines/DeepFilter/HostNetwork.h"
#include "engines/DeepFilter/Networks.h"
#include "engines/DeepFilter/SpectralTransform.h"
#include "engines/DeepFilter/WeightReader.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

class DeepFilterNet3 {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int frameLength = 960;
    static constexpr int hop = 480;
    static constexpr int bins = 481;
    static constexpr int erbBands = 32;
    static constexpr int filterBins = 96;
    static constexpr int filterOrder = 5;
    static constexpr int lookahead = 2;
    static constexpr int contextFrames = 8;
    static constexpr int minimumSlabFrames = 8;

    // Throws DeepFilterFailure (missingWeight, unexpectedShape) for the first
    // faulty tensor, or bc::mlxrt::MlxError. Slabs shorter than 8 frames count as 8.
    DeepFilterNet3(const dfn::WeightMap& weights, int slabFrames);

    // Cleans one 48 kHz channel. `check` runs after the analysis, after every
    // slab of both passes, after the recurrent stage and every 1,024 frames
    // inside each recurrent layer; whatever it throws propagates. Throws
    // DeepFilterFailure::nonFiniteOutput when the result is not finite.
    std::vector<float> process(std::span<const float> samples, const CancellationCheck& check) const;

    // Cleans the channels of one window together: the passes over blocks of
    // frames of all of them run side by side with the recurrent stage, which
    // advances channels of equal length as one matrix product per step. Each result equals process() of
    // that channel within float rounding. The checks are those of process()
    // per channel, except that the recurrent layers check once per interval
    // for all channels of one length.
    std::vector<std::vector<float>> processChannels(std::span<const std::span<const float>> channels,
                                                    const CancellationCheck& check) const;

    int slabFrames() const noexcept { return slabFrames_; }

private:
    std::vector<float> window_;
    mlx::core::array erbFilter_;   // [481, 32]
    mlx::core::array erbInverse_;  // [32, 481]
    dfn::Encoder encoder_;
    dfn::ERBDecoder erbDecoder_;
    dfn::DFDecoder dfDecoder_;
    std::unique_ptr<const dfn::HostNetwork> host_;  // the same stages on the host, blocks side by side
    std::unique_ptr<const dfn::SpectralTransform> transform_;
    dfn::HostNetwork::Grouped filterSkip_, filterOut_;  // the filter decoder's output maps on the host
    float wnorm_;
    int slabFrames_;

    DeepFilterNet3(dfn::WeightReader&& reader, int slabFrames);

    struct Channel;
    struct Block {
        int context, start, end;
    };
    std::vector<std::vector<Block>> slabsOf(int frames) const;
    void analyse(Channel& channel, const CancellationCheck& check) const;
    struct Group;
    // `check` is called from pool threads: a dfn::SharedCheck.
    void clean(std::span<Channel* const> channels, const CancellationCheck& check) const;
    void embedBlock(Group& group, std::size_t block, std::size_t channel, const std::function<void()>& check) const;
    void filterBlock(Group& group, std::size_t block, std::size_t channel, const std::function<void()>& check) const;
    void filterOutputRows(Channel& channel, const float* encoded, const float* filterHidden, int start, int end) const;
    std::vector<float> synthesise(Channel& channel) const;
};

}  // namespace bc
