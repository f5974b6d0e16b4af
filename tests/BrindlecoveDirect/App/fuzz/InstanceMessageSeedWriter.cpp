// Writes the instance-message fuzz seeds into a folder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "BrindlecoveDirect/App/InstanceMessage.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "instance") {
        std::fprintf(stderr, "usage: %s instance <folder>\n", argv[0]);
        return 2;
    }
    using bc::app::encodeInstanceMessage;
    std::filesystem::create_directories(argv[2]);
    int n = 0;
    // The seeds span an empty message, one path, several paths with a newline and markup
    // characters, a header with nothing after it, and text that lacks the header.
    for (const std::string& text : {encodeInstanceMessage({}), encodeInstanceMessage({"/a/Talk.mov"}),
                                    encodeInstanceMessage({"/x/line\nbreak.wav", "/y/z & <b>.mp4", "/"}),
                                    std::string(bc::app::kInstanceMessageHeader), std::string("GET / HTTP/1.0\r\n\r\n")}) {
        // Binary mode keeps the encoded bytes unchanged. Names run from seed-0 to seed-4, so a
        // rerun overwrites them.
        std::ofstream out(std::filesystem::path(argv[2]) / ("seed-" + std::to_string(n++)), std::ios::binary);
        out << text;
        if (!out) return 1;
    }
    return 0;
}
