// The program's enhancement service and the engines it is built with.

#include "Processing/Enhancement/EnhanceHookup.h"
#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Enhancement/StudioHookup.h"

namespace bc {
namespace {

// Forwards the StudioChannelEngine interface to a StudioEngine held by value, so the engine lives
// exactly as long as this wrapper.
class RealStudioEngine final : public StudioChannelEngine {
public:
    RealStudioEngine(const std::filesystem::path& folder, const StudioEngine::Options& options)
        : engine_(folder, options) {}
    std::vector<float> process(std::int64_t start, std::int64_t end, std::int64_t channelLength,
                               const std::string& key, const SampleReader& read,
                               const CancellationCheck& check) override {
        return engine_.process(start, end, channelLength, key, read, check);
    }

private:
    StudioEngine engine_;
};

}  // namespace

// The initialisers are positional and must follow the member order of StudioEngineFactory:
// filesPresent, make, unavailable. `make` captures `options` by copy because the factory outlives
// this call; with the default argument, a captured reference would point at a destroyed temporary.
StudioEngineFactory studioEngineFactory(const StudioEngine::Options& options) {
    return StudioEngineFactory{
        [](const std::filesystem::path& folder) { return StudioModel::filesPresent(folder); },
        [options](const std::filesystem::path& folder) -> std::unique_ptr<StudioChannelEngine> {
            return std::make_unique<RealStudioEngine>(folder, options);
        },
        [] { throw StudioFailure::modelUnavailable(); },
    };
}

EnhancementService::Configuration EnhancementService::standardConfiguration() {
    Configuration configuration;
    configuration.studio = std::make_shared<StudioHookup>(studioEngineFactory());
    configuration.enhance = std::make_shared<EnhanceHookup>();
    return configuration;
}

EnhancementService& EnhancementService::shared() {
    // Built once, on the first call, even when several threads arrive together. It is held by a
    // plain pointer, so no destructor runs at program exit and code in other static destructors
    // can still use the reference.
    static EnhancementService* const instance = new EnhancementService(standardConfiguration());
    return *instance;
}

}  // namespace bc
