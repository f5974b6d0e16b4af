// Remux speed: replacing the audio of a 10-minute 720p H.264 MKV with cleaned
// audio coded as Opus (encode, write, check), against ffmpeg doing the same
// kind of job (`-map 0 -c copy -c:a libopus`). The source and the cleaned
// audio are generated once and kept in the build tree.
//
// Prints `name: value` lines; the headline ratio (ours / ffmpeg, lower is
// better) comes last.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaMappedFile.h"
#include "containers/Matroska/MatroskaRemux.h"
#include "containers/OpusContainer/OpusFile.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"
#include "platform/text/Format.h"

namespace {

using Clock = std::chrono::steady_clock;

// Single quotes keep spaces and shell characters in a path literal when it goes into a command for
// std::system. The path must hold no single quote itself, as that would end the quoting early.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Reads the clock at the moment of the call, so call it straight after the timed work and store
// the result before printing or starting another phase.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void print(const char* name, double value, int decimals = 3) {
    std::printf("%s: %s\n", name, bc::formatFixed(value, decimals).c_str());
}

// Shared by the video and the cleaned audio so that both run equally long. The cached file names
// do not carry the length, so after changing it delete both files or the old ones are used again.
constexpr int kSeconds = 600;

// Returns the cached file if there is one and runs ffmpeg only the first time. The work goes to a
// partial name and is renamed at the end, so an interrupted run cannot leave a half-written file
// that later runs would take as finished.
std::filesystem::path source(const std::filesystem::path& folder) {
    const auto path = folder / "remux-source-720p.mkv";
    if (std::filesystem::exists(path)) return path;
    const auto partial = folder / "remux-source-720p.partial.mkv";
    std::filesystem::remove(partial);
    // At 30 frames per second the clip has 600 * 30 = 18000 frames, and -g 60 allows at most 60
    // frames, or two seconds, between keyframes. The mono sine is spread to two channels and coded
    // as AAC; -nostdin keeps ffmpeg from reading the terminal.
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1280x720:rate=30:duration=" + std::to_string(kSeconds) +
        " -f lavfi -i 'sine=frequency=300:sample_rate=48000:duration=" + std::to_string(kSeconds) +
        "' -ac 2 -c:v libx264 -preset ultrafast -crf 40 -g 60 -pix_fmt yuv420p -c:a aac -b:a 96k " + quoted(partial);
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not generate the source\n");
        std::exit(1);
    }
    // Both names are in the same folder, so the rename puts the complete file in place in one
    // step.
    std::filesystem::rename(partial, path);
    return path;
}

// Follows the same cache and partial-file scheme as source(), but writes the samples itself: a
// steady 220 Hz tone in the first channel and 270 Hz in the second.
std::filesystem::path cleaned(const std::filesystem::path& folder) {
    const auto path = folder / "remux-cleaned.wav";
    if (std::filesystem::exists(path)) return path;
    const auto partial = folder / "remux-cleaned.partial.wav";
    std::filesystem::remove(partial);
    {
        bc::media::AudioFileWriter writer(partial, bc::media::AudioFileType::wav, 2, 48000.0);
        std::vector<std::vector<float>> block(2, std::vector<float>(48000));
        for (int s = 0; s < kSeconds; ++s) {
            // The phase comes from the sample's position in the whole recording, s * 48000 + i, so
            // the tones run on across the one-second blocks without a jump. The largest index is
            // just under 28.8 million, which fits an int.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 48000; ++i)
                    block[c][i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (220 + 50 * c) * (s * 48000 + i) / 48000.0));
            writer.write(block);
        }
        // The writer has to be closed before the rename below, so that the final name only appears
        // on a finished file.
        writer.close();
    }
    std::filesystem::rename(partial, path);
    return path;
}

}  // namespace

int main() {
    const std::filesystem::path cache = std::filesystem::path(BRINDLECOVE_BENCH_CACHE);
    std::filesystem::create_directories(cache);
    // Both inputs are made or found before any clock starts, so a first run that has to generate
    // them reports the same kind of figures as later ones.
    const auto in = source(cache);
    const auto audio = cleaned(cache);
    const auto work = bc::fs::TemporaryFolder::create("matroska-bench-");

    print("source_megabytes", static_cast<double>(std::filesystem::file_size(in)) / 1e6, 1);

    // The phases one by one (each needs the previous one's output).
    auto start = Clock::now();
    // 160000 matches the `-b:a 160k` given to ffmpeg below, so both sides code the audio at the
    // same rate.
    const auto encoded = bc::OpusFile::encodeFile(audio, 160000);
    const double encodeSeconds = seconds(start);
    start = Clock::now();
    bc::Matroska::TrackDigests digests;
    // Needs the finished encode for its sample data. The timing starts empty and is filled in
    // below once the source's layout has been scanned.
    bc::Matroska::CleanedOrigin origin{{}, audio, encoded.samples};
    {
        // The mapping must stay alive while its bytes are scanned and copied. Its scope ends
        // before the clock is read, so the write time covers mapping, scanning, copying the
        // timing, writing and unmapping.
        const bc::Matroska::MappedFile mapped(in);
        const bc::Matroska::Layout layout = bc::Matroska::scanLayout(mapped.bytes(), true);
        origin.timing = bc::Matroska::copyTiming(mapped.bytes(), layout, 2);
        digests = bc::Matroska::writeReplacingAudio(mapped.bytes(), layout, 2, encoded, origin.timing, work.path() / "phases.mkv",
                                                    bc::neverCancelled);
    }
    const double writeSeconds = seconds(start);
    start = Clock::now();
    // The check as the export runs it: the clock and the decode against the cleaned audio.
    bc::Matroska::verifyReplacedAudio(work.path() / "phases.mkv", 2, digests, encoded.packets.size(), encoded.frames,
                                      bc::neverCancelled, {}, origin);
    const double checkSeconds = seconds(start);
    // The same without the clock's proof: what that proof costs.
    start = Clock::now();
    // Checks the same output again with no origin passed. The cost of the proof is the difference
    // between the two check times: 2.0 s with it and 0.5 s without would put it at 1.5 s.
    bc::Matroska::verifyReplacedAudio(work.path() / "phases.mkv", 2, digests, encoded.packets.size(), encoded.frames,
                                      bc::neverCancelled, {}, std::nullopt);
    const double lengthCheckSeconds = seconds(start);
    print("encode_seconds", encodeSeconds);
    print("write_seconds", writeSeconds);
    print("check_seconds", checkSeconds);
    print("check_without_clock_seconds", lengthCheckSeconds);

    start = Clock::now();
    // The whole job in one call, starting again from the source and the cleaned audio. This time,
    // not the sum of the phases above, goes into the ratio.
    bc::Matroska::replaceAudio(in, 2, audio, work.path() / "ours.mkv", 160000);
    const double ours = seconds(start);
    print("remux_seconds", ours);

    start = Clock::now();
    const std::string command = "ffmpeg -nostdin -v error -y -i " + quoted(in) +
                                " -map 0 -c copy -c:a libopus -b:a 160k " + quoted(work.path() / "ffmpeg.mkv");
    // A failed ffmpeg ends the run before the ratio is printed, so the time of a broken command is
    // never compared.
    if (std::system(command.c_str()) != 0) return 1;
    const double theirs = seconds(start);
    print("ffmpeg_seconds", theirs);
    print("output_megabytes", static_cast<double>(std::filesystem::file_size(work.path() / "ours.mkv")) / 1e6, 1);
    // 3 s for ours against 6 s for ffmpeg prints 0.500. ffmpeg's time includes starting the shell
    // and its own process.
    print("ratio_to_ffmpeg", ours / theirs);
    return 0;
}
