// Time to prepare a 10-minute stereo recording (44.1 kHz MP3, MP4 with a
// picture, and a 48 kHz 16-bit WAV) against FFmpeg's own command line doing
// the same conversion:
//   ffmpeg -i IN -f caf -c:a pcm_f32le -ar 48000 OUT
// Each is timed kRounds times, ours and FFmpeg's in turn, and the medians
// are printed. `<name>_readback_seconds` times a separate pass reading the
// prepared copy back for its fingerprint, for comparison only: preparing
// takes the fingerprint while the copy is written, and
// `<name>_same_fingerprint` says whether the two agree.
// `media_prepare_bench FILE` times that one file instead.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <algorithm>
#include <utility>
#include <vector>

#include "Processing/Media/MediaService.h"
#include "Processing/Media/MediaTypes.h"
#include "platform/media/AudioFile.h"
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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr int kRounds = 3;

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
        bool same = true;
        std::vector<double> ours, readback, ffmpeg;
        const auto reference = folder.path() / (name + "-ffmpeg.caf");
        for (int round = 0; round < kRounds; ++round) {
            std::shared_ptr<bc::PreparedMedia> prepared;
            ours.push_back(seconds([&] { prepared = service.prepare(input, std::nullopt); }));
            frames = prepared->frames();
            bc::MediaService::Fingerprint again;
            readback.push_back(seconds([&] { again = bc::MediaService::fingerprint(prepared->pcm()); }));
            same = same && again.waveform == prepared->waveform() &&
                   bc::MediaService::cacheKey(again.digest, bc::media::AudioFileReader(prepared->pcm()).channels(), prepared->frames()) == prepared->cacheKey();
            prepared.reset();
            std::filesystem::remove(reference);
            ffmpeg.push_back(seconds([&] { run("ffmpeg -nostdin -y -i " + quoted(input) + " -f caf -c:a pcm_f32le -ar 48000 " + quoted(reference)); }));
        }
        const double oursMedian = median(ours), ffmpegMedian = median(ffmpeg);
        std::printf("%s_frames: %lld\n", name.c_str(), static_cast<long long>(frames));
        std::printf("%s_prepare_seconds: %.3f\n", name.c_str(), oursMedian);
        std::printf("%s_readback_seconds: %.3f\n", name.c_str(), median(readback));
        std::printf("%s_same_fingerprint: %s\n", name.c_str(), same ? "yes" : "no");
        std::printf("%s_ffmpeg_seconds: %.3f\n", name.c_str(), ffmpegMedian);
        std::printf("%s_ratio: %.3f\n", name.c_str(), oursMedian / ffmpegMedian);
        totalOurs += oursMedian;
        totalFfmpeg += ffmpegMedian;
    }
    // Preparing also takes the fingerprint and the waveform's peaks.
    std::printf("prepare_to_ffmpeg_ratio: %.3f\n", totalOurs / totalFfmpeg);
    return 0;
}
