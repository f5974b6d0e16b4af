#pragma once
// Sentences of the enhanced stores shown to the user.

#include <string_view>

namespace bc::storestrings {

inline constexpr std::string_view kStoreInUse =
    "The cleaned audio of this recording is being written by another Brindlecove window. "
    "Try again when it has finished there.";

}  // namespace bc::storestrings
