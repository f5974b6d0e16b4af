// Fuzz entry for the voice-polish cache readers: any bytes in a cache file
// must decode or be refused, never crash. Built as a libFuzzer target with
// clang; the replay test calls the same entry.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Processing/Polish/PolishJson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto plan = bc::decodePolishPlan(text)) (void)bc::encodePolishPlan(*plan);
    if (auto analysis = bc::decodePolishAnalysis(text)) (void)bc::encodePolishAnalysis(*analysis);
    return 0;
}
