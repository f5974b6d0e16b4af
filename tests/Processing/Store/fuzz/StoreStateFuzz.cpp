// Fuzz entry for the store record reader: any bytes decode or are refused,
// and whatever decodes survives a round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Processing/Store/EnhancedStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto state = bc::EnhancedStore::State::decode(text);
    if (state) {
        const auto again = bc::EnhancedStore::State::decode(state->encoded());
        if (!again || !(*again == *state)) std::abort();
    }
    return 0;
}
