#pragma once
// Another process holds the store folder (a second instance cleaning the same
// recording with the same model).

#include "Processing/Store/StoreStrings.h"
#include "platform/errors/Failure.h"

#include <string>

namespace bc {

class StoreInUseFailure : public Failure {
public:
    StoreInUseFailure() : Failure(std::string(storestrings::kStoreInUse)) {}
};

}  // namespace bc
