// Exports one recording fully cleaned (by the halving fake engine) with
// voice polish on, to the format its destination's extension names. A
// program of its own so that each export gets a compute pool sized by its
// own environment (BRINDLECOVE_COMPUTE_THREADS).
//
//   export_polished_tool <source> <destination> <scratch folder>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
#include <vector>

#include "Processing/Export/MediaExport.h"
#include "Processing/Store/StoreTestSupport.h"

namespace {

std::vector<float> halved(std::span<const float> in) {
    std::vector<float> out(in.begin(), in.end());
    for (float& value : out) value *= 0.5f;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: export_polished_tool <source> <destination> <scratch folder>\n");
        return 2;
    }
    try {
        const std::filesystem::path scratch = argv[3];
        bc::EnhancementService::Configuration configuration;
        configuration.stores = bc::EnhancedCache::Location{scratch / "EnhancedAudio", bc::StorageProbe::system()};
        configuration.loadFastEngine = bc::storetest::fakeLoader(std::make_shared<bc::storetest::EngineLog>(), halved);
        bc::EnhancementService enhancement(std::move(configuration));
        bc::MediaService media;
        const auto prepared = media.prepare(argv[1], std::nullopt);
        bc::ExportSettings settings;
        settings.destination = argv[2];
        settings.weights = scratch / "fast.pack";  // the fake engine reads nothing
        settings.amount = 1.0f;
        settings.polish.enabled = true;
        bc::MediaExport(media, enhancement).run(*prepared, settings);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "export failed: %s\n", failure.what());
        return 1;
    }
    return 0;
}
