// Writes the seeds of the movie box fuzzer: the test movies with their index
// first, so that the fuzzer's length limit keeps the boxes it reads.
// Usage: movie_box_fuzz_seeds <kind> <folder>

#include <filesystem>

#include "ExportFixtures.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    int n = 0;
    for (const auto& movie : {bc::testing::h264Mp4(), bc::testing::rotatedPhoneMov(), bc::testing::hevcHdrMp4()}) {
        const auto seed = folder / ("movie-" + std::to_string(n++) + movie.extension().string());
        if (!bc::testing::runTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", movie.string(), "-map", "0", "-c",
                                   "copy", "-movflags", "+faststart", seed.string()}))
            return 1;
    }
    return 0;
}
