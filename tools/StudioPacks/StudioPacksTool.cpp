// Development tool: writes a studio model folder of generated weights (two
// sealed packs and the two compiled halves) and prints the packs' digests.
//
//   brindlecove-studio-packs <folder> [seed]

#include <cstdio>
#include <exception>
#include <string>

#include "tools/StudioPacks/StudioPackGenerator.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s <folder> [seed]\n", argv[0]);
        return 2;
    }
    try {
        bc::studiopacks::NetworkOptions options;
        if (argc == 3) options.seed = std::uint32_t(std::stoul(argv[2]));
        const auto digests = bc::studiopacks::writeStudioFolder(argv[1], options);
        std::printf("studio-a.pack %s\nstudio-b.pack %s\n", digests.networkDigest.c_str(), digests.extenderDigest.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        return 1;
    }
}
