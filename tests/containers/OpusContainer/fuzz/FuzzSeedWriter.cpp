// Writes the fuzz seeds of one kind ("ogg" or "webm") into a folder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSeeds.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ogg|webm <folder>\n", argv[0]);
        return 2;
    }
    // The dash makes this the whole prefix of the seed names. Another kind matches nothing, so the
    // program writes no files and still returns 0.
    const std::string kind = std::string(argv[1]) + "-";
    std::filesystem::create_directories(argv[2]);
    for (const auto& [name, bytes] : bc::fuzz::seedFiles()) {
        if (name.rfind(kind, 0) != 0) continue;
        std::ofstream out(std::filesystem::path(argv[2]) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Stops at the first seed that fails, leaving those already written in the folder.
        if (!out) return 1;
    }
    return 0;
}
