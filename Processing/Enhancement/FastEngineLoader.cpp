/*
 * Adapts DeepFilterNet3 to the ChannelEngine interface and supplies the loader that builds it. The
 * returned loader reads the weights from the pack, turns vault failures into AudioFailure, checks
 * for cancellation and then constructs the engine, whose two processing calls go straight through.
 */
#include <memory>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Enhancement/ChannelEngine.h"
#include "Processing/Media/SpeechModel.h"
#include "engines/DeepFilter/DeepFilterNet3.h"
#include "engines/ModelVault/ModelVault.h"

namespace bc {
namespace {

// Slab length of the fast engine in 10 ms frames.
constexpr int kSlabFrames = 500;

class DeepFilterChannelEngine : public ChannelEngine {
public:
    explicit DeepFilterChannelEngine(const dfn::WeightMap& weights) : engine_(weights, kSlabFrames) {}
    std::vector<float> process(std::span<const float> samples, const CancellationCheck& cancelled) override {
        return engine_.process(samples, cancelled);
    }
    std::vector<std::vector<float>> processChannels(std::span<const std::span<const float>> channels,
                                                    const CancellationCheck& cancelled) override {
        return engine_.processChannels(channels, cancelled);
    }

private:
    DeepFilterNet3 engine_;
};

}  // namespace

ChannelEngineLoader fastEngineLoader() {
    return [](const std::filesystem::path& pack, const CancellationCheck& cancelled) -> std::unique_ptr<ChannelEngine> {
        dfn::WeightMap weights;
        try {
            weights = ModelVault::loadArrays(pack, SpeechModel::expectedDigest());
        } catch (const ModelVaultFailure& failure) {
            // Only the vault's `missing` kind becomes missingModel; its other kinds become
            // invalidModel. Exceptions of other types leave the loader unchanged.
            throw AudioFailure(failure.kind() == ModelVaultFailure::Kind::missing ? AudioFailure::Kind::missingModel
                                                                                  : AudioFailure::Kind::invalidModel);
        }
        // Loading may have taken a while, so a cancel that arrived meanwhile stops here, before
        // the engine is built.
        cancelled();
        return std::make_unique<DeepFilterChannelEngine>(weights);
    };
}

}  // namespace bc
