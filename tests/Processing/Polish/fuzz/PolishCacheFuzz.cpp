// Fuzz entry for the voice-polish cache readers: any bytes in a cache file
// must decode or be refused, never crash, and a file the readers accept is
// exactly what it decodes to. Built as a libFuzzer target with clang; the
// replay test calls the same entry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Processing/Polish/PolishJson.h"
#include "Processing/Polish/VoicePolish.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto plan = bc::decodePolishPlan(text)) (void)bc::encodePolishPlan(*plan);
    if (auto analysis = bc::decodePolishAnalysis(text)) (void)bc::encodePolishAnalysis(*analysis);
    // As a cache file: its digest, then every check the readers make.
    if (const auto json = bc::VoicePolish::cacheContent(text)) {
        if (const auto plan = bc::decodePolishPlan(*json)) {
            const auto checked = bc::VoicePolish::planFromCache(text, plan->frames, plan->channels, plan->settings, false);
            if (checked && !(*checked == *plan)) std::abort();
        }
        if (const auto analysis = bc::decodePolishAnalysis(*json))
            (void)bc::VoicePolish::analysisFromCache(text, analysis->frames, analysis->channels);
    }
    return 0;
}
