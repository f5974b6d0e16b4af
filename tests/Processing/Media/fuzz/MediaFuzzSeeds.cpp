// Writes the seeds of the media fuzzer: tiny recordings of each container,
// each led by the byte that picks its extension in the fuzz entry.
// Usage: media_fuzz_seeds <kind> <folder>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Processing/Media/Fixtures.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    struct Seed {
        char index;  // into the entry's extension list
        const char* extension;
        std::vector<std::string> codec;
    };
    const Seed seeds[] = {
        {0, "wav", {"-c:a", "pcm_s16le"}},
        {3, "mp4", {"-c:a", "aac", "-b:a", "32k", "-movflags", "+faststart"}},
        {6, "ogg", {"-c:a", "libopus", "-b:a", "16k"}},
        {9, "webm", {"-c:a", "libopus", "-b:a", "16k"}},
        {10, "mkv", {"-c:a", "libopus", "-b:a", "16k"}},
    };
    for (const Seed& seed : seeds) {
        const std::filesystem::path media = folder / (std::string("media.") + seed.extension);
        std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=440:duration=0.25:sample_rate=16000", "-ac", "1"};
        command.insert(command.end(), seed.codec.begin(), seed.codec.end());
        command.push_back(media.string());
        if (!bc::testing::runTool(command)) return 1;
        std::ifstream in(media, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(folder / (std::string("seed-") + seed.extension), std::ios::binary) << seed.index << bytes;
        std::filesystem::remove(media);
    }
    return 0;
}
