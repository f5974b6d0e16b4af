// The program's enhancement service and the engines it is built with.

#include "Processing/Enhancement/EnhanceHookup.h"
#include "Processing/Enhancement/EnhancementService.h"

namespace bc {

EnhancementService::Configuration EnhancementService::standardConfiguration() {
    Configuration configuration;
    configuration.enhance = std::make_shared<EnhanceHookup>();
    return configuration;
}

EnhancementService& EnhancementService::shared() {
    static EnhancementService* const instance = new EnhancementService(standardConfiguration());
    return *instance;
}

}  // namespace bc
