// Writes the seeds of the voice-polish cache fuzzer: an analysis and a plan
// cache file of a few seconds of speech, as the program writes them.
// Usage: polish_cache_fuzz_seeds <kind> <folder>

#include <filesystem>
#include <fstream>

#include "PolishTestSupport.h"
#include "Processing/Polish/PolishJson.h"
#include "Processing/Polish/VoicePolish.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    bc::test::MemorySource cleaned(bc::test::noisySpeech(3.0, 1, -26.0, 0.0));
    const bc::PolishSettings settings{true, bc::PolishSettings::Strength::standard, bc::PolishSettings::Target::podcast};
    const auto analysis = bc::PolishAnalysis::analyze(cleaned, nullptr);
    const auto plan = bc::VoicePolish::plan(cleaned, nullptr, std::nullopt, settings, nullptr);
    std::ofstream(folder / "analysis.json") << bc::VoicePolish::cacheText(bc::encodePolishAnalysis(analysis));
    std::ofstream(folder / "plan.json") << bc::VoicePolish::cacheText(bc::encodePolishPlan(plan));
    std::ofstream(folder / "plan-before-digests.json") << bc::encodePolishPlan(plan);
    return 0;
}
