// Time to prepare a 10-minute stereo recording (44.1 kHz MP3, MP4 with a
// picture, and a 48 kHz 16-bit WAV) against FFmpeg's own command line doing
// the same conversion:
//   ffmpeg -i IN -f caf -c:a pcm_f32le -ar 48000 OUT
// `media_prepare_bench FILE` times that one file instead.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Processing/Media/MediaService.h"
#include "platform/fs/TemporaryFolder.h"

namespace {

// Fixed commands; the only paths are our own temporary folder's.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    auto folder = bc::fs::TemporaryFolder::create("media-bench-");
    std::vector<std::pair<std::string, std::filesystem::path>> inputs;
    if (argc > 1) {
        inputs.emplace_back("file", argv[1]);
    } else {
        const auto mp3 = folder.path() / "talk.mp3";
        const auto mp4 = folder.path() / "talk.mp4";
        const auto wav = folder.path() / "talk.wav";
        const std::string source =
            "ffmpeg -nostdin -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=600' -f lavfi "
            "-i 'anoisesrc=color=pink:sample_rate=44100:amplitude=0.05:duration=600' -filter_complex 'amix=inputs=2' -ac 2 ";
        if (!run(source + "-c:a libmp3lame -b:a 160k " + quoted(mp3)) ||
            !run("ffmpeg -nostdin -y -f lavfi -i 'testsrc=size=160x90:rate=10:duration=600' -i " + quoted(mp3) +
                 " -map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 160k " + quoted(mp4)) ||
            !run("ffmpeg -nostdin -y -i " + quoted(mp3) + " -ar 48000 -c:a pcm_s16le " + quoted(wav))) {
            std::fprintf(stderr, "could not generate the recordings with ffmpeg\n");
            return 1;
        }
        inputs = {{"mp3", mp3}, {"mp4", mp4}, {"wav", wav}};
    }

    const bc::MediaService service;
    double totalOurs = 0, totalFfmpeg = 0;
    for (const auto& [name, input] : inputs) {
        std::int64_t frames = 0;
        double fingerprint = 0;
        const double ours = seconds([&] {
            const auto prepared = service.prepare(input, std::nullopt);
            frames = prepared->frames();
            fingerprint = seconds([&] { bc::MediaService::fingerprint(prepared->pcm()); });
        }) - fingerprint;  // the second fingerprint is only measured, not part of preparing
        const auto reference = folder.path() / (name + "-ffmpeg.caf");
        const double ffmpeg = seconds([&] { run("ffmpeg -nostdin -y -i " + quoted(input) + " -f caf -c:a pcm_f32le -ar 48000 " + quoted(reference)); });
        std::printf("%s_frames: %lld\n", name.c_str(), static_cast<long long>(frames));
        std::printf("%s_prepare_seconds: %.3f\n", name.c_str(), ours);
        std::printf("%s_fingerprint_seconds: %.3f\n", name.c_str(), fingerprint);
        std::printf("%s_ffmpeg_seconds: %.3f\n", name.c_str(), ffmpeg);
        std::printf("%s_ratio: %.3f\n", name.c_str(), ours / ffmpeg);
        totalOurs += ours;
        totalFfmpeg += ffmpeg;
    }
    // Preparing also fingerprints and reads back the whole file.
    std::printf("prepare_to_ffmpeg_ratio: %.3f\n", totalOurs / totalFfmpeg);
    return 0;
}
