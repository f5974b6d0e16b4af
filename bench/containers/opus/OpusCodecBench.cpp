// Encode and decode time of 10 minutes of 48 kHz stereo through our Ogg Opus
// path against opus-tools on the same input: `opusenc --bitrate 96` and
// `opusdec` (float output). Best of two runs each; ratios last (ours / theirs,
// below 1 is faster).

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "containers/OpusContainer/OpusFile.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace {

// Frames per channel: 600 s at 48 kHz is 28,800,000.
constexpr std::int64_t kFrames = 10 * 60 * 48000;

// Calls prepare before each run but outside the clock, then times work and keeps the shorter of
// the two times. In this benchmark prepare deletes the previous output, so each run has to write
// its file anew and the deletion costs nothing in the result.
double bestSeconds(const std::function<void()>& prepare, const std::function<void()>& work) {
    double best = 1e30;
    for (int run = 0; run < 2; ++run) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Hides the tool's output so that only the result lines are printed. A missing or failing tool
// ends the benchmark here; otherwise its quick exit would be timed as a very fast run.
void runTool(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// The first run has nothing to delete yet, and the error_code overload reports problems without
// throwing, so preparing a run cannot stop the benchmark.
void removeFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

int main() {
    using namespace bc;
    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("OpusBench-");
    const auto input = folder.path() / "input.wav";
    {
        // Speech-like: a few tones under an envelope, plus noise.
        media::AudioFileWriter writer(input, media::AudioFileType::wav, 2, 48000.0);
        // A fixed start value gives the same noise, and so the same input, on each run of the
        // benchmark.
        std::uint32_t state = 1;
        for (std::int64_t start = 0; start < kFrames; start += 48000) {
            std::vector<std::vector<float>> block(2, std::vector<float>(48000));
            for (int c = 0; c < 2; ++c)
                for (std::int64_t i = 0; i < 48000; ++i) {
                    // Time counts from the start of the recording, not of the block, so the tones
                    // and the envelope continue smoothly from one second to the next.
                    const double t = static_cast<double>(start + i) / 48000.0;
                    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The
                    // state carries on from one channel to the next, so the two do not get the
                    // same noise.
                    state = state * 1664525u + 1013904223u;
                    // The upper 24 bits divided by 2^24 lie in [0, 1), which becomes noise between
                    // -0.01 and 0.01.
                    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
                    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t);
                    // The envelope runs from 0 to 1, so the peak is at most 0.2 + 0.08 + 0.01 =
                    // 0.29, well below full scale.
                    block[c][i] = static_cast<float>(
                        envelope * (0.2 * std::sin(2 * M_PI * (180 + 20 * c) * t) + 0.08 * std::sin(2 * M_PI * 1230 * t)) +
                        noise);
                }
            writer.write(block);
        }
        // Closed before the first encoder opens the file.
        writer.close();
    }

    const auto ours = folder.path() / "ours.opus";
    const auto theirs = folder.path() / "theirs.opus";
    const auto oursDecoded = folder.path() / "ours.caf";
    const auto theirsDecoded = folder.path() / "theirs.wav";

    // Has to come before the decode timings, because both decoders read the file made here.
    const double oursEncode = bestSeconds([&] { removeFile(ours); },
                                          [&] { OpusFile::encode(input, ours, false, 96'000, neverCancelled); });
    const double opusencEncode = bestSeconds([&] { removeFile(theirs); }, [&] {
        runTool("opusenc --quiet --bitrate 96 " + quoted(input) + " " + quoted(theirs));
    });
    const double oursDecode = bestSeconds([&] { removeFile(oursDecoded); },
                                          [&] { OpusFile::decode(ours, oursDecoded, neverCancelled); });
    // opusdec gets our encoded file and not the one from opusenc, so the two decoders work on
    // identical packets. Its time includes starting the shell and the process.
    const double opusdecDecode = bestSeconds([&] { removeFile(theirsDecoded); }, [&] {
        runTool("opusdec --quiet --float --rate 48000 " + quoted(ours) + " " + quoted(theirsDecoded));
    });

    const double audioSeconds = static_cast<double>(kFrames) / 48000.0;
    std::printf("audio_seconds: %.0f\n", audioSeconds);
    std::printf("ours_encoded_bytes: %ju\n", static_cast<std::uintmax_t>(std::filesystem::file_size(ours)));
    std::printf("opusenc_encoded_bytes: %ju\n", static_cast<std::uintmax_t>(std::filesystem::file_size(theirs)));
    std::printf("ours_encode_seconds: %.3f\n", oursEncode);
    std::printf("opusenc_encode_seconds: %.3f\n", opusencEncode);
    std::printf("ours_decode_seconds: %.3f\n", oursDecode);
    std::printf("opusdec_decode_seconds: %.3f\n", opusdecDecode);
    // Seconds of audio per second of work: 600 s encoded in 3 s prints 200.0.
    std::printf("ours_encode_realtime_factor: %.1f\n", audioSeconds / oursEncode);
    std::printf("decode_time_ratio_ours_to_opusdec: %.3f\n", oursDecode / opusdecDecode);
    std::printf("encode_time_ratio_ours_to_opusenc: %.3f\n", oursEncode / opusencEncode);
    return 0;
}
