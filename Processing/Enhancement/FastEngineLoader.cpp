#include "Processing/Enhancement/ChannelEngine.h"

#include "Processing/Audio/AudioFailure.h"

namespace bc {

// The fast engine is not part of this build yet: the model reports missing.
ChannelEngineLoader fastEngineLoader() {
    return [](const std::filesystem::path&, const CancellationCheck&) -> std::unique_ptr<ChannelEngine> {
        throw AudioFailure(AudioFailure::Kind::missingModel);
    };
}

}  // namespace bc
