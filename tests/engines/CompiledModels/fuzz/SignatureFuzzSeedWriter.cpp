// Writes the signature fuzz seeds into a folder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engines/CompiledModels/ModelSignature.h"

// Exit codes are 2 for wrong arguments and 1 for a file that could not be written. The first
// argument has to be the word "signature".
int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "signature") {
        std::fprintf(stderr, "usage: %s signature <folder>\n", argv[0]);
        return 2;
    }
    using namespace bc::modelrt;
    ModelSignature front;
    front.inputs = {{"features", {1, 2, 1001, 481}, ElementType::float16}};
    front.outputs = {{"output", {1, 64, 251, 241}, ElementType::float32}};
    front.graphSha256 = std::string(64, '0');
    ModelSignature back = front;
    // The second model takes the shape that the first one puts out, but in float16.
    back.inputs = {{"features", {1, 64, 251, 241}, ElementType::float16}};
    back.outputs = {{"amp", {1, 1, 1001, 481}, ElementType::float32},
                    {"phase_real", {1, 1, 1001, 481}, ElementType::float32},
                    {"phase_imag", {1, 1, 1001, 481}, ElementType::int32}};
    std::filesystem::create_directories(argv[2]);
    int n = 0;
    // Two full signatures are joined by two tiny texts, an object with just a format and an empty
    // list. The files are named seed-0 to seed-3.
    for (const std::string& text : {serialiseModelSignature(front), serialiseModelSignature(back),
                                    std::string("{\"format\": 1}"), std::string("[]")}) {
        std::ofstream out(std::filesystem::path(argv[2]) / ("seed-" + std::to_string(n++)), std::ios::binary);
        out << text;
        if (!out) return 1;
    }
    return 0;
}
