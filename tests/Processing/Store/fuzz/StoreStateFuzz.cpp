// Fuzz entry for the store record reader: any bytes decode or are refused,
// whatever decodes survives a round trip unchanged, and the chunk of any
// frame of a decoded layout lies within it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Processing/Store/EnhancedStore.h"
#include "Processing/Store/SampleFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto state = bc::EnhancedStore::State::decode(text);
    if (state) {
        const auto again = bc::EnhancedStore::State::decode(state->encoded());
        if (!again || !(*again == *state)) std::abort();
        if (state->chunks > 0 && state->frames > 0 && state->stride > 0 && state->window >= state->stride &&
            state->frames < (std::int64_t{1} << 40)) {
            bc::ChunkPlan plan;
            plan.frames = state->frames;
            plan.window = state->window;
            plan.stride = state->stride;
            plan.crop = (state->window - state->stride) / 2;
            plan.count = state->chunks;
            for (const std::int64_t frame : {std::int64_t{0}, state->frames / 2, state->frames - 1}) {
                const std::int64_t chunk = bc::samplefile::chunkOfFrame(plan, frame);
                if (chunk < 0 || chunk >= plan.count) std::abort();
            }
        }
    }
    return 0;
}
