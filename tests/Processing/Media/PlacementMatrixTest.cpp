// Every container this machine's ffmpeg writes, with its usual audio
// codecs, under the timestamp troubles real recordings have, prepared and
// compared with ffmpeg's timestamp-keeping decode: the same length within
// one codec frame, no lag, and every 100 ms block of sound where ffmpeg has
// it. One test per container row, so the rows run side by side.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "DamageRecipes.h"
#include "Fixtures.h"
#include "Processing/Media/MediaService.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using Args = std::vector<std::string>;

constexpr double kSeconds = 3.0;
constexpr int kSourceRate = 44100;
constexpr std::size_t kBlock = 4800;  // 100 ms at 48 kHz

enum class Scenario { plain, gap, late, offset, jump, jitter, joined, damaged };
constexpr std::array kScenarios = {Scenario::plain, Scenario::gap,    Scenario::late,   Scenario::offset,
                                   Scenario::jump,  Scenario::jitter, Scenario::joined, Scenario::damaged};

const char* nameOf(Scenario s) {
    switch (s) {
        case Scenario::plain: return "plain";
        case Scenario::gap: return "gap";
        case Scenario::late: return "late start";
        case Scenario::offset: return "clock offset";
        case Scenario::jump: return "clock jump";
        case Scenario::jitter: return "jitter";
        case Scenario::joined: return "joined";
        case Scenario::damaged: return "damaged timestamp";
    }
    return "";
}

// What a container keeps of time, which decides the scenarios it can have.
enum Traits : unsigned {
    stamped = 1,     // packets carry their own times
    clocked = 2,     // times come from a running clock (a shared offset is dropped)
    discont = 4,     // the clock may jump (MPEG-TS/PS): joined recordings keep their own clocks
    joinable = 8,    // parts joined with cat are a legal file
    patchable = 16,  // one timestamp can be damaged in place (Ogg pages, Matroska clusters)
};

struct Row {
    std::string name;  // container/codec
    std::string extension;
    Args codec;         // audio codec arguments
    Args video;         // picture codec arguments; empty for an audio-only row
    int codecFrame;     // samples per codec frame at the codec's rate
    int codecRate;
    unsigned traits;
    std::size_t referenceLead = 0;  // frames ffmpeg's decode has in front of the audio
};

Args picture(std::initializer_list<const char*> codec) {
    Args args(codec.begin(), codec.end());
    return args;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> all = {
        {"wav/pcm", "wav", {"-c:a", "pcm_s16le"}, {}, 1, kSourceRate, 0},
        {"aiff/pcm", "aiff", {"-c:a", "pcm_s16be"}, {}, 1, kSourceRate, 0},
        {"caf/alac", "caf", {"-c:a", "alac"}, {}, 4096, kSourceRate, 0},
        {"au/pcm", "au", {"-c:a", "pcm_s16be"}, {}, 1, kSourceRate, 0},
        {"w64/pcm", "w64", {"-c:a", "pcm_s16le"}, {}, 1, kSourceRate, 0},
        {"flac/flac", "flac", {"-c:a", "flac"}, {}, 4608, kSourceRate, 0},
        {"mp3/mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "96k"}, {}, 1152, kSourceRate, joinable},
        {"aac/adts", "aac", {"-c:a", "aac", "-b:a", "96k"}, {}, 1024, kSourceRate, joinable},
        {"m4a/aac", "m4a", {"-c:a", "aac", "-b:a", "96k"}, {}, 1024, kSourceRate, stamped},
        {"m4a/alac", "m4a", {"-c:a", "alac"}, {}, 4096, kSourceRate, stamped},
        {"mp4/aac", "mp4", {"-c:a", "aac", "-b:a", "96k"}, picture({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}), 1024,
         kSourceRate, stamped},
        {"mov/aac", "mov", {"-c:a", "aac", "-b:a", "96k"}, picture({"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}), 1024,
         kSourceRate, stamped},
        {"mov/pcm", "mov", {"-c:a", "pcm_s16le"}, {}, 1, kSourceRate, stamped},
        {"mkv/flac", "mkv", {"-c:a", "flac"}, picture({"-c:v", "mpeg4"}), 4608, kSourceRate, stamped | clocked | patchable},
        {"mkv/aac", "mkv", {"-c:a", "aac", "-b:a", "96k"}, picture({"-c:v", "mpeg4"}), 1024, kSourceRate, stamped | clocked | patchable},
        {"mkv/vorbis", "mkv", {"-c:a", "libvorbis"}, picture({"-c:v", "mpeg4"}), 2048, kSourceRate, stamped | clocked | patchable},
        {"mkv/opus", "mkv", {"-c:a", "libopus"}, picture({"-c:v", "mpeg4"}), 960, 48000, stamped | clocked | patchable, 336},
        {"mkv/mp3", "mkv", {"-c:a", "libmp3lame"}, {}, 1152, kSourceRate, stamped | clocked | patchable},
        {"mkv/ac3", "mkv", {"-c:a", "ac3"}, {}, 1536, kSourceRate, stamped | clocked | patchable},
        {"mkv/pcm", "mkv", {"-c:a", "pcm_s16le"}, {}, 1, kSourceRate, stamped | clocked},
        {"mka/flac", "mka", {"-c:a", "flac"}, {}, 4608, kSourceRate, stamped | clocked | patchable},
        {"mka/vorbis", "mka", {"-c:a", "libvorbis"}, {}, 2048, kSourceRate, stamped | clocked | patchable},
        {"webm/opus", "webm", {"-c:a", "libopus"}, picture({"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8"}), 960, 48000,
         stamped | clocked | patchable, 336},
        {"webm/vorbis", "webm", {"-c:a", "libvorbis"}, picture({"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8"}), 2048,
         kSourceRate, stamped | clocked | patchable},
        {"ogg/vorbis", "ogg", {"-c:a", "libvorbis"}, {}, 2048, kSourceRate, stamped | clocked | joinable | patchable},
        {"ogg/opus", "opus", {"-c:a", "libopus"}, {}, 960, 48000, stamped | clocked | joinable | patchable},
        {"ogg/flac", "oga", {"-c:a", "flac"}, {}, 4608, kSourceRate, stamped | clocked | joinable | patchable},
        {"ts/aac", "ts", {"-c:a", "aac", "-b:a", "96k"}, picture({"-c:v", "mpeg2video"}), 1024, kSourceRate,
         stamped | clocked | discont | joinable},
        {"ts/mp2", "ts", {"-c:a", "mp2"}, {}, 1152, kSourceRate, stamped | clocked | discont | joinable},
        {"ts/ac3", "ts", {"-c:a", "ac3"}, {}, 1536, kSourceRate, stamped | clocked | discont | joinable},
        {"ps/mp2", "mpg", {"-c:a", "mp2"}, picture({"-c:v", "mpeg2video"}), 1152, kSourceRate, stamped | clocked | discont | joinable},
        {"ps/ac3", "mpg", {"-c:a", "ac3"}, {}, 1536, kSourceRate, stamped | clocked | discont | joinable},
        {"avi/pcm", "avi", {"-c:a", "pcm_s16le"}, picture({"-c:v", "mpeg4"}), 1, kSourceRate, 0},
        {"avi/mp3", "avi", {"-c:a", "libmp3lame"}, picture({"-c:v", "mpeg4"}), 1152, kSourceRate, 0},
        {"flv/mp3", "flv", {"-c:a", "libmp3lame"}, picture({"-c:v", "flv"}), 1152, kSourceRate, stamped | clocked},
        {"flv/aac", "flv", {"-c:a", "aac", "-b:a", "96k"}, {}, 1024, kSourceRate, stamped | clocked},
        {"asf/wmav2", "wma", {"-c:a", "wmav2"}, {}, 2048, kSourceRate, stamped | clocked},
        {"asf/wmav2+video", "asf", {"-c:a", "wmav2"}, picture({"-c:v", "wmv2"}), 2048, kSourceRate, stamped | clocked},
    };
    return all;
}

// Why a scenario does not apply to a row, or "" when it does.
std::string notApplicable(const Row& row, Scenario s) {
    switch (s) {
        case Scenario::plain: return "";
        case Scenario::gap:
        case Scenario::jitter: return row.traits & stamped ? "" : "the container stores no packet times";
        case Scenario::late: return row.video.empty() ? "no picture to be late against" : "";
        case Scenario::offset: return row.traits & clocked ? "" : "the timeline starts at zero by definition";
        case Scenario::jump: return row.traits & discont ? "" : "the format's clock may not jump";
        case Scenario::joined: return row.traits & joinable ? "" : "parts joined with cat are no legal file";
        case Scenario::damaged: return row.traits & patchable ? "" : "no timestamp to damage in place";
    }
    return "";
}

// Rows ffmpeg decodes wrongly, by name.
const char* ffmpegJoinsWrongly(const Row& row, Scenario s) {
    if (row.name == "ogg/flac" && s == Scenario::joined) return "ffmpeg puts a quarter second of silence between chained Ogg FLAC links";
    return nullptr;
}

// Rows whose ffmpeg reference the content overrules, by name: where the
// clock is exact, the jitter ffmpeg's restamping makes is no jitter but a
// stamp, and the prepared copy follows it.
const char* contentOverrules(const Row& row, Scenario s) {
    if (s != Scenario::jitter) return nullptr;
    if (row.name == "ogg/flac")
        return "the Ogg muxer puts each late packet's time on its page's granule, so every page but the last is stamped 5 ms late: an exact "
               "clock follows it";
    if (row.name == "ogg/opus")
        return "the Ogg muxer puts each late packet's time on its page's granule, so the stream is stamped from 5 ms in and its last "
               "granule, on time, ends it 5 ms sooner";
    if (row.name == "mkv/pcm") return "its last block is stamped 5 ms late, a gap as far as an exact clock can tell";
    return nullptr;
}

// Rows ffmpeg itself cannot make or decode here, by name.
const char* knownUnmakeable(const Row& row, Scenario s) {
    (void)row;
    (void)s;
    return nullptr;
}

class MatrixFolder {
public:
    static MatrixFolder& shared() {
        static MatrixFolder folder;
        return folder;
    }
    fsys::path at(const std::string& name) const { return work_.path() / name; }

    // The speech-like source: three harmonics gliding like a voice, a
    // syllable envelope, pauses, a little noise and a sharp 10 ms burst
    // every 0.37 s (Vorbis switches to short blocks there, where FFmpeg's
    // Ogg timestamps are inexact), so every block is unlike its neighbours.
    const fsys::path& source() {
        std::call_once(made_, [&] {
            const std::string expression =
                "aevalsrc=exprs='(0.4*sin(2*PI*(140+30*sin(2*PI*0.9*t))*t)+0.2*sin(2*PI*(280+50*sin(2*PI*1.3*t))*t)"
                "+0.1*sin(2*PI*(560+90*sin(2*PI*0.6*t))*t))*(0.55+0.45*sin(2*PI*3.7*t))*gt(sin(2*PI*0.45*t)\\,-0.6)"
                "+0.02*(random(0)-0.5)+0.8*gt(mod(t\\,0.37)\\,0.36)*sin(2*PI*600*t)':s=" +
                std::to_string(kSourceRate) + ":d=" + std::to_string(kSeconds);
            sourceMade_ = testing::runTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", expression,
                                            at("speech.wav").string()});
            halvesMade_ = sourceMade_ &&
                          testing::runTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", at("speech.wav").string(), "-t",
                                            "1.5", at("first.wav").string()}) &&
                          testing::runTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "1.5", "-i",
                                            at("speech.wav").string(), at("second.wav").string()});
        });
        if (!sourceMade_ || !halvesMade_) ADD_FAILURE() << "the speech-like source could not be made";
        source_ = at("speech.wav");
        return source_;
    }

private:
    fs::TemporaryFolder work_ = fs::TemporaryFolder::create("placement-matrix-");
    std::once_flag made_;
    bool sourceMade_ = false, halvesMade_ = false;
    fsys::path source_;
};

// Moves the granule of the Ogg page in the middle of the file ten hours
// ahead, with its checksum made good: one damaged timestamp.
bool damageOggPage(std::string& bytes) {
    std::vector<std::size_t> pages;
    for (std::size_t at = 0; at + 27 <= bytes.size();) {
        if (bytes.compare(at, 4, "OggS") != 0) return false;
        const auto segments = static_cast<unsigned char>(bytes[at + 26]);
        std::size_t size = 27 + segments;
        for (unsigned i = 0; i < segments; ++i) size += static_cast<unsigned char>(bytes[at + 27 + i]);
        pages.push_back(at);
        at += size;
    }
    if (pages.size() < 6) return false;
    const std::size_t at = pages[pages.size() / 2];
    const std::size_t size = (pages.size() / 2 + 1 < pages.size() ? pages[pages.size() / 2 + 1] : bytes.size()) - at;
    std::int64_t granule = 0;
    std::memcpy(&granule, bytes.data() + at + 6, 8);
    granule += std::int64_t{48000} * 36000;
    std::memcpy(bytes.data() + at + 6, &granule, 8);
    std::memset(bytes.data() + at + 22, 0, 4);
    const std::uint32_t crc = testing::damage::oggPageCrc(bytes.substr(at, size));
    std::memcpy(bytes.data() + at + 22, &crc, 4);
    return true;
}

// Sets the Timestamp of the Matroska Cluster in the middle of the file to
// the largest its width holds: a minute and more ahead of a three-second
// recording.
bool damageMatroskaCluster(std::string& bytes) {
    static const std::string clusterId("\x1f\x43\xb6\x75", 4);
    std::vector<std::size_t> clusters;
    for (std::size_t at = bytes.find(clusterId); at != std::string::npos; at = bytes.find(clusterId, at + 4)) clusters.push_back(at);
    if (clusters.size() < 3) return false;
    std::size_t at = clusters[clusters.size() / 2] + 4;
    const auto first = static_cast<unsigned char>(bytes[at]);
    int width = 1;
    while (width <= 8 && !(first & (0x80 >> (width - 1)))) ++width;
    at += static_cast<std::size_t>(width);
    if (static_cast<unsigned char>(bytes[at]) != 0xe7) return false;
    const int valueWidth = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
    if (valueWidth < 2 || valueWidth > 4) return false;
    for (int i = 0; i < valueWidth; ++i) bytes[at + 2 + static_cast<std::size_t>(i)] = static_cast<char>(0xff);
    return true;
}

struct Comparison {
    std::int64_t ours = 0, reference = 0;
    int lag = 0;
    int blocks = 0, found = 0;
    std::string missing;  // the first blocks not found, by their start in seconds
};

std::string fmt(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

double energy(const float* a, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * a[i];
    return sum;
}

// The lag of `ours` against `reference` within ±100 ms: found on a 4:1
// decimation first, then refined at full rate.
int bestLag(const std::vector<float>& ours, const std::vector<float>& reference) {
    const int range = 4800;
    auto score = [&](int lag, int step) {
        double sum = 0;
        const std::int64_t n = static_cast<std::int64_t>(std::min(ours.size(), reference.size()));
        for (std::int64_t i = std::max<std::int64_t>(0, -lag); i < n && i + lag < static_cast<std::int64_t>(ours.size()); i += step)
            sum += static_cast<double>(reference[static_cast<std::size_t>(i)]) * ours[static_cast<std::size_t>(i + lag)];
        return sum;
    };
    int best = 0;
    double top = -1e300;
    for (int lag = -range; lag <= range; lag += 4)
        if (const double s = score(lag, 4); s > top) top = s, best = lag;
    const int coarse = best;
    top = -1e300;
    for (int lag = coarse - 4; lag <= coarse + 4; ++lag)
        if (const double s = score(lag, 1); s > top) top = s, best = lag;
    return best;
}

Comparison compare(const std::vector<float>& ours, const std::vector<float>& reference) {
    Comparison c;
    c.ours = static_cast<std::int64_t>(ours.size());
    c.reference = static_cast<std::int64_t>(reference.size());
    if (ours.empty() || reference.empty()) return c;
    c.lag = bestLag(ours, reference);
    for (std::size_t start = 0; start + kBlock <= reference.size(); start += kBlock) {
        const double signal = energy(reference.data() + start, kBlock);
        // A block of sound: louder than the pauses' noise (RMS 0.006).
        if (signal < kBlock * 0.03 * 0.03) continue;
        ++c.blocks;
        double error = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            const std::int64_t at = static_cast<std::int64_t>(start + i) + c.lag;
            const float mine = at >= 0 && at < c.ours ? ours[static_cast<std::size_t>(at)] : 0.0f;
            const double d = static_cast<double>(mine) - reference[start + i];
            error += d * d;
        }
        if (error == 0 || 10 * std::log10(signal / error) >= 20) ++c.found;
        else if (c.missing.size() < 40) c.missing += fmt(" %.1f", static_cast<double>(start) / 48000);
    }
    return c;
}

std::int64_t frameTolerance(const Row& row) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(row.codecFrame) * 48000 / row.codecRate)) + 1;
}

std::string stemOf(const Row& row, Scenario s) {
    std::string stem = row.name + "-" + nameOf(s);
    for (char& c : stem)
        if (c == '/' || c == ' ' || c == '+') c = '_';
    return stem;
}
std::string plainStem(const Row& row) { return stemOf(row, Scenario::plain); }

// ffmpeg's timestamp-keeping decode, mono at 48 kHz. With the picture
// decoded beside it: ffmpeg starts a file whose clock may jump at the
// earliest of the streams it reads, so a late track keeps its lead only
// when the picture is read too, as a player reads it.
std::vector<float> timestampKeepingDecode(const fsys::path& file, bool withPicture) {
    Args command{"ffmpeg", "-nostdin", "-v", "error", "-i", file.string()};
    if (withPicture) command.insert(command.end(), {"-map", "0:v:0", "-f", "null", "/dev/null"});
    command.insert(command.end(), {"-map", "0:a:0", "-af", "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
    std::string bytes;
    EXPECT_TRUE(testing::runTool(command, &bytes)) << "ffmpeg could not decode " << file;
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

class PlacementMatrixTest : public ::testing::TestWithParam<std::size_t> {
protected:
    MediaService service;
    MatrixFolder& folder = MatrixFolder::shared();

    bool ffmpeg(Args arguments) {
        arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        return testing::runTool(arguments);
    }

    // Encodes `input` (or the whole source) as the row's file with the
    // scenario's extra arguments; with the row's picture when it has one.
    bool encode(const Row& row, const fsys::path& input, const fsys::path& output, const Args& inputOptions, const Args& extra,
                bool withPicture) {
        Args args;
        if (withPicture) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=" + std::to_string(kSeconds)});
        args.insert(args.end(), inputOptions.begin(), inputOptions.end());
        args.insert(args.end(), {"-i", input.string()});
        if (withPicture) args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
        args.insert(args.end(), row.codec.begin(), row.codec.end());
        if (withPicture) args.insert(args.end(), row.video.begin(), row.video.end());
        // Clusters and pages short enough to damage one in the middle, and
        // no checksum over a Cluster to make good after the damage.
        if (row.extension == "mkv" || row.extension == "mka" || row.extension == "webm")
            args.insert(args.end(), {"-cluster_time_limit", "500", "-write_crc32", "0"});
        if (row.extension == "ogg" || row.extension == "oga" || row.extension == "opus") args.insert(args.end(), {"-page_duration", "200000"});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(output.string());
        return ffmpeg(args);
    }

    // Makes the scenario's file; false when ffmpeg could not.
    bool make(const Row& row, Scenario s, const fsys::path& file, fsys::path& expected) {
        const fsys::path source = folder.source();
        const bool video = !row.video.empty();
        expected = file;
        const auto base = fsys::path(file).replace_extension("").string();
        switch (s) {
            case Scenario::plain: return encode(row, source, file, {}, {}, video);
            case Scenario::gap:
                // 0.4 s of audio missing from 1.5 s on: silence where ffmpeg puts it.
                return encode(row, source, file, {}, {"-bsf:a", "setts=ts=if(gte(PTS*TB\\,1.5)\\,PTS+0.4/TB\\,PTS)"}, video);
            case Scenario::late: return encode(row, source, file, {"-itsoffset", "0.5"}, {}, true);
            case Scenario::offset:
                // A recording whose clock stood at an hour when it started.
                return encode(row, source, file, {}, {"-output_ts_offset", "3600"}, video);
            case Scenario::jump: {
                const fsys::path one = base + "-1." + row.extension, two = base + "-2." + row.extension;
                if (!encode(row, folder.at("first.wav"), one, {}, {}, false) ||
                    !encode(row, folder.at("second.wav"), two, {}, {"-output_ts_offset", "500"}, false))
                    return false;
                testing::damage::write(file, testing::damage::read(one) + testing::damage::read(two));
                return true;
            }
            case Scenario::jitter: {
                // Every fifth packet (not the first) stamped 5 ms late, as a capture clock
                // does: the plain file's packets restamped (counting packets
                // while encoding, the filter sees them in bursts).
                const fsys::path plain = folder.at(plainStem(row) + "." + row.extension);
                if (!fsys::exists(plain) && !encode(row, source, plain, {}, {}, video)) return false;
                Args args{"-i", plain.string(), "-map", "0", "-c", "copy", "-bsf:a", "setts=ts=PTS+if(eq(mod(N\\,5)\\,4)\\,0.005/TB\\,0)"};
                if (row.extension == "mkv" || row.extension == "mka" || row.extension == "webm")
                    args.insert(args.end(), {"-cluster_time_limit", "500", "-write_crc32", "0"});
                args.push_back(file.string());
                return ffmpeg(args);
            }
            case Scenario::joined: {
                const fsys::path one = base + "-1." + row.extension, two = base + "-2." + row.extension;
                if (!encode(row, folder.at("first.wav"), one, {}, {}, false) || !encode(row, folder.at("second.wav"), two, {}, {}, false))
                    return false;
                testing::damage::write(file, testing::damage::read(one) + testing::damage::read(two));
                return true;
            }
            case Scenario::damaged: {
                // Compared with ffmpeg's decode of the file before the damage:
                // a timestamp far beyond the recording's length is read around.
                expected = base + "-intact." + row.extension;
                if (!encode(row, source, expected, {}, {}, video)) return false;
                std::string bytes = testing::damage::read(expected);
                const bool damaged = row.extension == "mkv" || row.extension == "mka" || row.extension == "webm" ? damageMatroskaCluster(bytes)
                                                                                                                 : damageOggPage(bytes);
                if (!damaged) return false;
                testing::damage::write(file, bytes);
                return true;
            }
        }
        return false;
    }
};

TEST_P(PlacementMatrixTest, PreparedAsFfmpegHearsIt) {
    const Row& row = rows()[GetParam()];
    for (const Scenario s : kScenarios) {
        const std::string label = row.name + " " + nameOf(s);
        SCOPED_TRACE(label);
        if (const std::string why = notApplicable(row, s); !why.empty()) {
            std::printf("[ matrix ] %-28s skipped: %s\n", label.c_str(), why.c_str());
            continue;
        }
        const std::string stem = stemOf(row, s);
        const fsys::path file = folder.at(stem + "." + row.extension);
        fsys::path expected;
        if (!make(row, s, file, expected)) {
            if (const char* why = knownUnmakeable(row, s)) {
                std::printf("[ matrix ] %-28s skipped: %s\n", label.c_str(), why);
                continue;
            }
            ADD_FAILURE() << "ffmpeg could not make " << label;
            continue;
        }
        if (const char* why = contentOverrules(row, s)) {
            std::printf("[ matrix ] %-28s not held to ffmpeg: %s\n", label.c_str(), why);
            continue;
        }
        const bool pictured = !row.video.empty() && s != Scenario::jump && s != Scenario::joined;
        std::vector<float> reference = timestampKeepingDecode(expected, pictured);
        // Where the audio is that of the plain file (a shared offset, jitter
        // below the tolerance) and ffmpeg's own decode of this file is not,
        // its decode of the plain file is the reference.
        // Parts joined play one after the other: where ffmpeg's decode of
        // the joined file is known not to, its decodes of the parts in a row
        // are the reference.
        if (const char* why = ffmpegJoinsWrongly(row, s)) {
            const auto base = fsys::path(file).replace_extension("").string();
            std::vector<float> parts = timestampKeepingDecode(base + "-1." + row.extension, false);
            const std::vector<float> second = timestampKeepingDecode(base + "-2." + row.extension, false);
            parts.insert(parts.end(), second.begin(), second.end());
            const Comparison own = compare(reference, parts);
            std::printf("[ matrix ] %-28s %s (frames %lld of %lld, blocks %d/%d): its decodes of the parts are the reference\n",
                        label.c_str(), why, static_cast<long long>(own.ours), static_cast<long long>(own.reference), own.found, own.blocks);
            EXPECT_NE(own.found, own.blocks) << "ffmpeg now joins " << label << " right: take it off the list";
            reference = std::move(parts);
        }
        if (s == Scenario::offset || s == Scenario::jitter) {
            std::vector<float> plain = timestampKeepingDecode(folder.at(plainStem(row) + "." + row.extension), pictured);
            const Comparison own = compare(reference, plain);
            if (!(std::llabs(own.ours - own.reference) <= frameTolerance(row) && own.found == own.blocks)) {
                std::printf("[ matrix ] %-28s ffmpeg's decode differs from its plain decode (lag %d, blocks %d/%d): the plain one is the reference\n",
                            label.c_str(), own.lag, own.found, own.blocks);
                reference = std::move(plain);
            }
        }
        // ffmpeg places Opus in Matroska that starts a file by its first
        // block's time before the pre-skip, so its decode starts that much
        // later (the row states it).
        if (s != Scenario::late && row.referenceLead > 0 && reference.size() > row.referenceLead)
            reference.erase(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(row.referenceLead));
        std::vector<float> ours;
        std::string refusal;
        try {
            ours = testing::readAllMixed(service.prepare(file, std::nullopt)->pcm());
        } catch (const Failure& failure) {
            refusal = failure.description();
        }
        if (!refusal.empty()) {
            std::printf("[ matrix ] %-28s FAIL: refused: %s\n", label.c_str(), refusal.c_str());
            ADD_FAILURE() << label << " refused: " << refusal;
            continue;
        }
        const Comparison c = compare(ours, reference);
        const bool lengthOk = std::llabs(c.ours - c.reference) <= frameTolerance(row);
        const bool lagOk = std::abs(c.lag) <= 2;
        const bool blocksOk = c.found == c.blocks && c.blocks > 0;
        std::printf("[ matrix ] %-28s %s: frames %lld (ffmpeg %lld), lag %d, blocks %d/%d%s%s\n", label.c_str(),
                    lengthOk && lagOk && blocksOk ? "ok" : "FAIL", static_cast<long long>(c.ours), static_cast<long long>(c.reference),
                    c.lag, c.found, c.blocks, c.missing.empty() ? "" : ", missing at", c.missing.c_str());
        EXPECT_TRUE(lengthOk) << "frames " << c.ours << ", ffmpeg " << c.reference;
        EXPECT_TRUE(lagOk) << "lag " << c.lag;
        EXPECT_TRUE(blocksOk) << c.found << " of " << c.blocks << " blocks found";
    }
    std::fflush(stdout);
}

std::string rowName(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name = rows()[info.param].name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Containers, PlacementMatrixTest, ::testing::Range<std::size_t>(0, rows().size()), rowName);

// Files ffmpeg decodes although they are not quite what their names or
// headers say: a WAV whose data is not a whole number of frames, an MP4 and
// an M4A named as Matroska.
TEST(PlacementOddFiles, DecodedAsFfmpegDecodesThem) {
    MatrixFolder& folder = MatrixFolder::shared();
    const MediaService service;
    const auto run = [](Args args) {
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", MatrixFolder::shared().source().string()});
        return testing::runTool(args);
    };
    ASSERT_TRUE(run({"-c:a", "pcm_s16le", folder.at("odd.wav").string()}));
    std::string wav = testing::damage::read(folder.at("odd.wav"));
    wav.pop_back();  // the last frame now partial; the data size says so
    std::uint32_t dataSize = 0;
    const auto data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    std::memcpy(&dataSize, wav.data() + data + 4, 4);
    --dataSize;
    std::memcpy(wav.data() + data + 4, &dataSize, 4);
    testing::damage::write(folder.at("odd.wav"), wav);
    ASSERT_TRUE(run({"-c:a", "aac", "-b:a", "96k", "-f", "mp4", folder.at("movie.mkv").string()}));
    ASSERT_TRUE(run({"-c:a", "aac", "-b:a", "96k", "-f", "ipod", folder.at("audio.webm").string()}));
    for (const char* name : {"odd.wav", "movie.mkv", "audio.webm"}) {
        SCOPED_TRACE(name);
        std::vector<float> ours;
        try {
            ours = testing::readAllMixed(service.prepare(folder.at(name), std::nullopt)->pcm());
        } catch (const Failure& failure) {
            ADD_FAILURE() << "refused: " << failure.description();
            continue;
        }
        const Comparison c = compare(ours, timestampKeepingDecode(folder.at(name), false));
        std::printf("[ odd files ] %-12s frames %lld (ffmpeg %lld), lag %d, blocks %d/%d\n", name, static_cast<long long>(c.ours),
                    static_cast<long long>(c.reference), c.lag, c.found, c.blocks);
        EXPECT_LE(std::llabs(c.ours - c.reference), 1115);
        EXPECT_EQ(c.lag, 0);
        EXPECT_EQ(c.found, c.blocks);
    }
}

}  // namespace
}  // namespace bc
