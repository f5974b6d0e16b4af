// Time to describe hour-long recordings whose shown length takes more than
// the header: an MKA (AAC) whose Duration is checked against its last
// Cluster, and an Ogg Vorbis file of two chained half-hour links, whose
// length is the links' summed. Each is described kRounds times and the
// median printed with the length shown. `media_describe_bench FILE...`
// times those files instead.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Processing/Media/MediaService.h"
#include "platform/fs/TemporaryFolder.h"

namespace {

// Fixed commands; the only paths are our own temporary folder's.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

constexpr int kRounds = 5;

}  // namespace

int main(int argc, char** argv) {
    auto folder = bc::fs::TemporaryFolder::create("media-describe-bench-");
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
    if (files.empty()) {
        const auto mka = folder.path() / "hour.mka";
        const auto half = folder.path() / "half.ogg";
        const auto chained = folder.path() / "chained.ogg";
        const std::string tone = " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=";
        if (!run("ffmpeg -nostdin -y" + tone + "3600 -c:a aac -b:a 32k " + quoted(mka)) ||
            !run("ffmpeg -nostdin -y" + tone + "1800 -c:a libvorbis -q:a 0 " + quoted(half))) {
            std::fprintf(stderr, "ffmpeg could not make the recordings\n");
            return 1;
        }
        std::ofstream joined(chained, std::ios::binary);
        for (int link = 0; link < 2; ++link) joined << std::ifstream(half, std::ios::binary).rdbuf();
        joined.close();
        files = {mka, chained};
    }
    const bc::MediaService service;
    for (const auto& file : files) {
        std::vector<double> times;
        double shown = 0;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            shown = service.describe(file).duration;
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("%s_describe_seconds %.4f\n%s_shown_seconds %.3f\n", file.stem().c_str(), times[kRounds / 2], file.stem().c_str(), shown);
    }
    return 0;
}
