// Writes the seeds of the store record fuzzer into a folder: records of the
// current layout with and without chunk digests.
// Usage: store_state_fuzz_seeds <kind> <folder>

#include <filesystem>
#include <fstream>
#include <string>

#include "Processing/Store/EnhancedStore.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    bc::EnhancedStore::State state{1, 8'160'001, 2, 5, 2'880'000, 1'920'000, "dfn3-a", {0, 1, 3}, {}};
    std::ofstream(folder / "plain.json") << state.encoded();
    state.digests = {{0, std::string(64, 'a')}, {1, std::string(64, '0')}, {3, std::string(64, 'f')}};
    std::ofstream(folder / "digests.json") << state.encoded();
    return 0;
}
