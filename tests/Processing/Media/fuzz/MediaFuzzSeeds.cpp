// Writes the seeds of the media fuzzer: one tiny recording of every kind of
// file the program opens, each led by the byte that picks its extension in
// the fuzz entry.
// Usage: media_fuzz_seeds <kind> <folder>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Processing/Media/DamageRecipes.h"
#include "Processing/Media/Fixtures.h"
#include "support/RecordingFormats.h"
#include "tests/Processing/Media/fuzz/MediaFuzzEntry.h"

namespace {

struct Seed {
    const char* extension;  // with which the entry writes it
    std::vector<std::string> arguments;  // ffmpeg's, after the tone (and picture) inputs; empty: made below
    bool picture = false;
};

// A quarter of a second, mono: the files stay far below the fuzzer's input size.
const std::vector<Seed>& seeds() {
    static const std::vector<Seed> all = {
        {"wav", {"-c:a", "pcm_s16le"}},
        {"w64", {"-c:a", "pcm_s16le"}},
        {"aiff", {"-c:a", "pcm_s16be"}},
        {"caf", {"-c:a", "pcm_s16le"}},
        {"au", {"-c:a", "pcm_s16be"}},
        {"flac", {"-c:a", "flac"}},
        {"mp3", {"-c:a", "libmp3lame", "-b:a", "32k"}},
        {"m4a", {"-c:a", "aac", "-b:a", "32k"}},
        {"aac", {"-c:a", "aac", "-b:a", "32k", "-f", "adts"}},
        {"ac3", {"-c:a", "ac3", "-b:a", "64k"}},
        {"eac3", {"-c:a", "eac3", "-b:a", "64k"}},
        {"dts", {"-ar", "48000", "-ac", "2", "-c:a", "dca", "-strict", "-2"}},
        {"amr", {}},
        {"awb", {}},
        {"ogg", {"-c:a", "libvorbis"}},
        {"oga", {"-c:a", "flac"}},
        {"spx", {"-ar", "16000", "-c:a", "libspeex", "-f", "ogg"}},
        {"opus", {"-c:a", "libopus", "-b:a", "16k"}},
        {"wv", {"-c:a", "wavpack"}},
        {"ape", {}},
        {"wma", {"-c:a", "wmav2"}},
        {"mka", {"-c:a", "flac"}},
        {"weba", {"-c:a", "libopus", "-b:a", "16k", "-f", "webm"}},
        {"webm", {"-c:a", "libopus", "-b:a", "16k", "-c:v", "libvpx", "-deadline", "realtime"}, true},
        {"mkv", {"-c:a", "libvorbis", "-c:v", "mpeg4"}, true},
        {"mp4", {"-c:a", "aac", "-b:a", "32k", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"}, true},
        {"mov", {"-c:a", "aac", "-b:a", "32k", "-c:v", "libx264", "-pix_fmt", "yuv420p"}, true},
        {"m4v", {"-c:a", "aac", "-b:a", "32k", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mp4"}, true},
        {"avi", {"-c:a", "pcm_s16le", "-c:v", "mpeg4"}, true},
        {"ts", {"-c:a", "mp2", "-c:v", "mpeg2video"}, true},
        {"mpg", {"-c:a", "mp2", "-c:v", "mpeg2video", "-f", "vob"}, true},
        {"wmv", {"-c:a", "wmav2", "-c:v", "wmv2"}, true},
        {"flv", {"-c:a", "libmp3lame", "-c:v", "flv"}, true},
        {"ogv", {"-c:a", "libvorbis", "-c:v", "libtheora"}, true},
    };
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    const auto extensions = bc::testing::mediaFuzzExtensions();
    for (const Seed& seed : seeds()) {
        const auto index = std::find(extensions.begin(), extensions.end(), "." + std::string(seed.extension)) - extensions.begin();
        if (index >= static_cast<std::ptrdiff_t>(extensions.size())) return 1;
        const std::filesystem::path media = folder / (std::string("media.") + seed.extension);
        if (std::string(seed.extension) == "ape") {
            bc::testing::writeSilentApe(media, 4000);
        } else if (std::string(seed.extension) == "amr") {
            // No packaged ffmpeg encodes AMR; sox does.
            if (!bc::testing::runTool({"sox", "-n", "-r", "8000", "-c", "1", "-t", "amr-nb", media.string(), "synth", "0.25", "sine", "440"}))
                return 1;
        } else if (std::string(seed.extension) == "awb") {
            bc::testing::writePlainAmrWb(media, 12);
        } else {
            std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "sine=frequency=440:duration=0.25:sample_rate=22050"};
            if (seed.picture) command.insert(command.end(), {"-f", "lavfi", "-i", "testsrc=size=16x16:rate=4:duration=0.25"});
            command.insert(command.end(), {"-ac", "1"});
            command.insert(command.end(), seed.arguments.begin(), seed.arguments.end());
            command.push_back(media.string());
            if (!bc::testing::runTool(command)) return 1;
        }
        std::ifstream in(media, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(folder / (std::string("seed-") + seed.extension), std::ios::binary) << static_cast<char>(index) << bytes;
        std::filesystem::remove(media);
    }
    // Shapes FFmpeg alone misreads: parts of two sample rates joined (Ogg
    // FLAC links, MP3 with cat), and an extensible WAV of 24 valid bits in
    // 32-bit containers.
    auto tone = [&](const std::string& name, int rate, const std::vector<std::string>& codec) {
        std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=440:duration=0.25:sample_rate=" + std::to_string(rate), "-ac", "1"};
        command.insert(command.end(), codec.begin(), codec.end());
        command.push_back((folder / name).string());
        if (!bc::testing::runTool(command)) return std::string();
        std::ifstream in(folder / name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::filesystem::remove(folder / name);
        return bytes;
    };
    auto seed = [&](const std::string& name, const char* extension, const std::string& bytes) {
        const auto index = std::find(extensions.begin(), extensions.end(), "." + std::string(extension)) - extensions.begin();
        std::ofstream(folder / name, std::ios::binary) << static_cast<char>(index) << bytes;
    };
    seed("seed-rates-oga", "oga", tone("a.oga", 22050, {"-c:a", "flac"}) + tone("b.oga", 16000, {"-c:a", "flac"}));
    seed("seed-rates-mp3", "mp3", tone("a.mp3", 22050, {"-c:a", "libmp3lame"}) + tone("b.mp3", 16000, {"-c:a", "libmp3lame"}));
    // Damage as users' files carry it: an Ogg FLAC page lost, random bytes
    // over a Matroska block, a movie whose edit list cuts its media.
    const std::string flac = tone("p.oga", 22050, {"-c:a", "flac", "-frame_size", "1024", "-page_duration", "50000"});
    std::vector<bc::testing::damage::OggPageSpan> pages = bc::testing::damage::oggPages(flac);
    std::erase_if(pages, [](const auto& page) { return page.granule <= 0; });
    if (pages.size() > 2) seed("seed-page-lost-oga", "oga", std::string(flac).erase(pages[1].at, pages[1].size));
    std::string mka = tone("p.mka", 22050, {"-c:a", "flac", "-frame_size", "1024"});
    for (std::size_t i = mka.size() / 2; i < mka.size() / 2 + 24 && i < mka.size(); ++i) mka[i] = static_cast<char>(i * 151 + 7);
    seed("seed-random-block-mka", "mka", mka);
    try {
        seed("seed-edits-mov", "mov",
             bc::testing::damage::withEdits(tone("p.mov", 22050, {"-c:a", "pcm_s16le", "-use_editlist", "1"}), {{std::nullopt, 0.05}, {0.1, 0.1}}, true));
    } catch (const std::exception&) {
        return 1;
    }
    // Stamps as muxers repair them and lost packets: Ogg Vorbis whose last
    // granule runs far ahead, Matroska Vorbis with a packet lost, and
    // Matroska AAC whose packets ran ahead and were stacked on one stamp.
    seed("seed-granule-ogg", "ogg", tone("g.ogg", 22050, {"-c:a", "libvorbis", "-bsf:a", "setts=ts=PTS+gte(N\\,6)*600/TB"}));
    seed("seed-lost-mka", "mka", tone("l.mka", 22050, {"-c:a", "libvorbis", "-bsf:a", "noise=drop=eq(n\\,4)"}));
    seed("seed-stacked-mka", "mka", tone("s.mka", 22050, {"-c:a", "aac", "-bsf:a", "setts=ts=if(between(N\\,2\\,3)\\,PTS+0.1/TB\\,PTS)"}));
    std::string extensible = tone("x.wav", 22050, {"-c:a", "pcm_s32le"});
    // FFmpeg writes 32-bit PCM as extensible; its valid bits stand 18 bytes into "fmt ".
    if (const auto fmt = extensible.find("fmt "); fmt != std::string::npos && extensible.size() > fmt + 28 &&
                                                  static_cast<unsigned char>(extensible[fmt + 8]) == 0xFE) {
        extensible[fmt + 26] = 24;
        seed("seed-extensible-wav", "wav", extensible);
    }
    return 0;
}
