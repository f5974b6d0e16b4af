// Exports one recording fully cleaned (by the halving fake engine) with
// voice polish on, to the format its destination's extension names. A
// program of its own so that each export gets a compute pool sized by its
// own environment (BRINDLECOVE_COMPUTE_THREADS).
//
//   export_polished_tool <source> <destination> <scratch folder> [as-m4a-input]
//
// With as-m4a-input the destination is a WAV of what an M4A export's
// encoder is given (its limiter below the ceiling by the codec's margin).

#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/CodecCeiling.h"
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
    const bool asM4aInput = argc == 5 && std::string(argv[4]) == "as-m4a-input";
    if (argc != 4 && !asM4aInput) {
        std::fprintf(stderr, "usage: export_polished_tool <source> <destination> <scratch folder> [as-m4a-input]\n");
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
        if (asM4aInput) {
            bc::RenderRequest request;
            request.source = prepared->pcm();
            request.destination = argv[2];
            request.weights = scratch / "fast.pack";
            request.sourceIsPrepared = true;
            request.cacheKey = prepared->cacheKey();
            request.polish = bc::PolishSettings{};
            request.polish->enabled = true;
            request.laterCodec = bc::CodecCeiling::allowance(bc::CodecCeiling::Codec::aac, bc::AudioMedia::kAacBitRate,
                                                             bc::AudioMedia::info(prepared->pcm()).channels);
            bc::MediaExport(media, enhancement).render(request);
            return 0;
        }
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
