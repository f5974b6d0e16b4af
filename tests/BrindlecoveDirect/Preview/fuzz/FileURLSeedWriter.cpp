// Writes the file-URL fuzz seeds into a folder.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "BrindlecoveDirect/Preview/FileURL.h"

// Creates the folder if needed and writes one file per text, seed-0 to seed-5, in binary so the
// bytes stay as they are; a rerun overwrites the same names. It returns 2 for wrong arguments and
// 1 as soon as a stream reports failure.
int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "fileurl") {
        std::fprintf(stderr, "usage: %s fileurl <folder>\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[2]);
    int n = 0;
    for (const std::string& text :
         {bc::preview::fileURLText("/home/a/Zoë #1 %41?.wav"), bc::preview::fileURLText("/media/take \xe9t\xe9.wav"),
          std::string("file://localhost/a.wav"), std::string("FILE:/a%2Fb%00c"), std::string("file://host/a%zz"),
          std::string("https://example.org/a.wav")}) {
        std::ofstream out(std::filesystem::path(argv[2]) / ("seed-" + std::to_string(n++)), std::ios::binary);
        out << text;
        if (!out) return 1;
    }
    return 0;
}
