// Replays random and mutated media files through the fuzz entry, so every
// test run exercises the parsers behind describing and preparing.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "DamageRecipes.h"
#include "Fixtures.h"
#include "support/RecordingFormats.h"
#include "tests/Processing/Media/fuzz/MediaFuzzEntry.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

// A file that can't be opened gives an empty string.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// Callers pass only inputs, codec options and, last, the output path.
void ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    testing::requireTool(arguments);
}

// Seeds of the damaged kinds real files arrive in, with the entry's
// selector of their extension: movies cut short or with impossible sample
// tables, a fragmented movie, chained and family-1 Ogg Opus, WebM and
// Matroska files with an overwritten block size or cut short.
std::vector<std::pair<std::uint8_t, std::string>> damagedSeeds(const std::filesystem::path& folder) {
    using namespace testing::damage;
    const auto at = [&](const char* name) { return (folder / name).string(); };
    const std::string tone = "sine=frequency=440:sample_rate=48000:duration=0.6";
    const std::string picture = "testsrc=size=32x24:rate=10:duration=0.6";
    // faststart puts the index ahead of the media data, so a cut from the end takes media bytes
    // first.
    ffmpeg({"-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", picture, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-movflags", "faststart", at("d.mp4")});
    ffmpeg({"-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", picture, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-movflags", "frag_keyframe+empty_moov", at("f.mp4")});
    ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "aac", "-movflags", "faststart", at("d.m4a")});
    ffmpeg({"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "libopus", at("a.opus")});
    ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "libopus", at("mono.opus")});
    ffmpeg({"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "libopus", "-mapping_family", "1", at("family1.opus")});
    // The cluster limit is in milliseconds, so 0.6 s of sound spreads over several clusters.
    ffmpeg({"-f", "lavfi", "-i", tone, "-ac", "2", "-c:a", "libopus", "-cluster_time_limit", "100", at("d.webm")});
    ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "flac",
            "-cluster_time_limit", "100", at("d.mkv")});
    const Bytes mp4 = read(at("d.mp4")), m4a = read(at("d.m4a")), opus = read(at("a.opus")), webm = read(at("d.webm")),
                mkv = read(at("d.mkv"));
    // Ogg files laid end to end form a chained stream. The stereo file followed by the mono one
    // changes the channel count at the second link.
    return {
        {3, cutAt(mp4, 0.5)},
        {3, allOnesDurations(mp4)},
        {3, read(at("f.mp4"))},
        {2, zeroMediaTimescale(m4a)},
        {2, chunkOffsetsOutside(m4a)},
        {8, concatenate({opus, opus})},
        {8, cutAt(concatenate({opus, opus}), 0.8)},
        {8, concatenate({opus, read(at("mono.opus"))})},
        {8, read(at("family1.opus"))},
        {9, damageBlockSize(webm, 0.5)},
        {9, cutAt(webm, 0.6)},
        {10, damageBlockSize(mkv, 0.5)},
        {10, cutAt(mkv, 0.6)},
    };
}

// Builds a corpus of 30 seeds: 14 from the table, a movie, two handwritten files and 13 damaged
// ones. Each runs once as it is and 40 times mutated, and 40 buffers of noise follow, 1270 inputs
// in all. Nothing checks what the parsers make of an input; coming back from the entry is the
// pass.
TEST(MediaFuzzReplayTest, MutatedFilesNeverCrash) {
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("media-test-");
    // Seeds: tiny files of each container, the first byte selecting the extension the entry uses.
    struct Seed {
        std::uint8_t selector;
        const char* name;
        std::vector<std::string> options;
    };
    const Seed seeds[] = {
        {0, "s.wav", {"-c:a", "pcm_s16le"}},   {1, "s.mp3", {"-c:a", "libmp3lame"}}, {2, "s.m4a", {"-c:a", "aac"}},
        {5, "s.flac", {"-c:a", "flac"}},       {6, "s.ogg", {"-c:a", "libvorbis"}},  {7, "s.caf", {"-c:a", "pcm_f32le"}},
        // The demuxers opened for camcorders, broadcasts, Windows Media,
        // Flash and lossless archives (FFmpeg finds them whatever the name).
        {0, "s.avi", {"-c:a", "pcm_s16le"}},   {0, "s.ts", {"-c:a", "mp2"}},         {0, "s.mpg", {"-c:a", "mp2", "-f", "vob"}},
        {0, "s.wma", {"-c:a", "wmav2"}},       {0, "s.flv", {"-c:a", "libmp3lame"}}, {0, "s.wv", {"-c:a", "wavpack"}},
        {6, "s.spx", {"-ar", "16000", "-c:a", "libspeex", "-f", "ogg"}},             {0, "s.dts", {"-ac", "2", "-c:a", "dca", "-strict", "-2"}},
    };
    std::vector<std::string> corpus;
    for (const auto& seed : seeds) {
        std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.2:sample_rate=22050"};
        // ffmpeg applies options to the next file named, so these must stand between the input and
        // the output path.
        command.insert(command.end(), seed.options.begin(), seed.options.end());
        command.push_back((folder.path() / seed.name).string());
        testing::requireTool(command);
        corpus.push_back(std::string(1, static_cast<char>(seed.selector)) + fileBytes(folder.path() / seed.name));
    }
    testing::requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=16x16:rate=5:duration=0.4", "-f",
                          "lavfi", "-i", "sine=duration=0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                          (folder.path() / "s.mov").string()});
    corpus.push_back(std::string(1, '\4') + fileBytes(folder.path() / "s.mov"));
    // Monkey's Audio and AMR-WB, which no packaged tool encodes.
    testing::writeSilentApe(folder.path() / "s.ape", 9000);
    // The count constructor is needed here: a "\0" literal would convert to an empty string and
    // lose the selector.
    corpus.push_back(std::string(1, '\0') + fileBytes(folder.path() / "s.ape"));
    testing::writePlainAmrWb(folder.path() / "s.awb", 10);
    corpus.push_back(std::string(1, '\0') + fileBytes(folder.path() / "s.awb"));
    for (const auto& [selector, bytes] : damagedSeeds(folder.path())) corpus.push_back(std::string(1, static_cast<char>(selector)) + bytes);

    // A fixed seed repeats the same mutations on every run, so a failing input can be reproduced
    // from the same seed files.
    std::mt19937 random(20240611);
    int inputs = 0;
    auto run = [&](const std::string& bytes) {
        bc::testing::mediaFuzzOne(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++inputs;
    };
    for (const auto& seed : corpus) {
        run(seed);
        for (int round = 0; round < 40; ++round) {
            std::string mutated = seed;
            // The 40 rounds give each kind ten turns. Positions start at 1 to keep the selector
            // byte, and every seed needs at least one byte after it, as the remainder by size() -
            // 1 would otherwise divide by zero.
            const int kind = round % 4;
            if (kind == 0) {
                // Flip a handful of bytes, mostly in the headers.
                for (int k = 0; k < 1 + round % 8; ++k) {
                    const std::size_t at = 1 + random() % std::min<std::size_t>(mutated.size() - 1, round % 2 ? 256 : mutated.size() - 1);
                    mutated[at] = static_cast<char>(random());
                }
            } else if (kind == 1) {
                // The new size runs from 1 to size() - 1, so something is always cut and the
                // selector alone may remain.
                mutated.resize(1 + random() % (mutated.size() - 1));  // truncated
            } else if (kind == 2) {
                const std::size_t at = 1 + random() % (mutated.size() - 1);
                // Inserts 1 to 64 copies of one byte. Everything behind them shifts, so offsets
                // and sizes stored in the file no longer fit.
                mutated.insert(at, std::string(1 + random() % 64, static_cast<char>(random())));
            } else {
                // Large counts and sizes where headers keep them.
                const std::size_t at = 1 + random() % std::min<std::size_t>(mutated.size() - 1, 128);
                // Four 0xff bytes read as 4294967295 in either byte order when they cover an
                // unsigned 32-bit field. The bound stops the run at the end of a short input.
                for (std::size_t k = at; k < std::min(mutated.size(), at + 4); ++k) mutated[k] = '\xff';
            }
            run(mutated);
        }
    }
    for (int i = 0; i < 40; ++i) {
        // From 1 to 2048 bytes, where the selector is random as well.
        std::string noise(1 + random() % 2048, '\0');
        for (auto& c : noise) c = static_cast<char>(random());
        run(noise);
    }
    // Guards against a corpus that shrank unnoticed, which would let the test pass while trying
    // little.
    EXPECT_GT(inputs, 300);
    // TMPDIR points at this root, so a media folder left behind by any input shows up here. The
    // test's own folder starts with "media-test-" and isn't counted.
    EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty());
}

}  // namespace
}  // namespace bc
