// Writes the marker fuzz seeds into a folder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engines/Enhance/EnhanceModel.h"

// Exits with 2 on wrong arguments and 1 when a seed can't be written.
int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "marker") {
        std::fprintf(stderr, "usage: %s marker <folder>\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[2]);
    int n = 0;
    // Gives seed-0 to seed-3 in this order: an encoded marker, an object with an extra nested key,
    // a numeric identity, and an array.
    for (const std::string& text :
         {bc::EnhanceModel::encodeMarker({std::string(bc::kEnhanceModelIdentity), 787'654'321.5}),
          std::string(R"({"identity": "x", "installed": 1, "other": {"a": [1, 2, null]}})"),
          std::string(R"({"identity": 1})"), std::string("[]")}) {
        std::ofstream out(std::filesystem::path(argv[2]) / ("seed-" + std::to_string(n++)), std::ios::binary);
        out << text;
        // A failed open also shows up here.
        if (!out) return 1;
    }
    return 0;
}
