// Writes an Enhance release with the models' contracts and prints its table:
//   generate-enhance-release <staging folder> [tiny|full] [seed]
// The table goes to stdout, ready for -DBRINDLECOVE_ENHANCE_RELEASE.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "tools/EnhanceModels/EnhanceModelGenerator.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: generate-enhance-release <staging folder> [tiny|full] [seed]\n";
        return 2;
    }
    const std::string size = argc > 2 ? argv[2] : "tiny";
    if (size != "tiny" && size != "full") {
        std::cerr << "the size is tiny or full\n";
        return 2;
    }
    try {
        const auto seed = static_cast<std::uint32_t>(argc > 3 ? std::stoul(argv[3]) : 1);
        const auto release = bc::tools::writeEnhanceRelease(
            argv[1], size == "full" ? bc::tools::EnhanceModelSize::full : bc::tools::EnhanceModelSize::tiny, seed);
        std::cout << release.table;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
