// Damage as users' files carry it, held to the source's own content: random
// bytes over packets and their headers (a bad sector, a resumed download),
// an editor's cut in a movie's edit list, lost Ogg pages, an uncompressed
// movie with an empty edit, a movie whose every track starts an hour in.
// Every undamaged quarter second of the time-coded signal must be found
// once, at its time; a damaged one may be missing, nothing else.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DamageRecipes.h"
#include "Fixtures.h"
#include "Processing/Media/MediaService.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"
#include "support/TimeCodedSignal.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using Args = std::vector<std::string>;
using testing::TimeCodedSignal;
namespace damage = testing::damage;

constexpr int kPieces = 48;  // 12 s
constexpr int kSourceRate = 44100;

bool ffmpeg(Args arguments) {
    arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
    return testing::runTool(arguments);
}

// One audio packet as the ffprobe tool lists it: its time, its length and
// where its data lies in the file.
using Packet = testing::AudioPacket;
using testing::audioPackets;

// Where the source's pieces belong: at their time plus `lead`, shifted by
// `shift` from `from` on; none inside [goneFrom, goneTo); either way where
// a piece touches damage or a cut.
struct Expected {
    double lead = 0;
    double from = 1e9, shift = 0;
    double goneFrom = 1e9, goneTo = 1e9;
    std::vector<std::pair<double, double>> damaged;  // source seconds that may be missing
};

std::optional<std::int64_t> expectedAt(const Expected& e, int k) {
    const double start = k * TimeCodedSignal::kPieceSeconds, end = start + TimeCodedSignal::kPieceSeconds;
    if (start >= e.goneFrom && end <= e.goneTo) return std::nullopt;
    if (end > e.goneFrom && start < e.goneTo) return testing::kEitherWay;
    if (start < e.from && end > e.from) return testing::kEitherWay;
    for (const auto& [a, b] : e.damaged)
        if (end > a && start < b) return testing::kEitherWay;
    return std::llround((e.lead + start + (start >= e.from ? e.shift : 0)) * TimeCodedSignal::kRate);
}

class DamagedContent : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::TemporaryFolder(fs::TemporaryFolder::create("damaged-content-"));
        signal_.writeWav(folder_->path() / "source.wav", kSourceRate, 2);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    MediaService service;
    static inline const TimeCodedSignal signal_{kPieces};
    static inline fs::TemporaryFolder* folder_ = nullptr;

    static fsys::path at(const std::string& name) { return folder_->path() / name; }
    static fsys::path wav() { return at("source.wav"); }

    // Encodes the signal (with a small picture when `video` names its codec).
    static fsys::path encode(const std::string& name, const Args& audio, const Args& video = {}, const Args& extra = {}) {
        const fsys::path out = at(name);
        Args args;
        if (!video.empty()) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=" + std::to_string(signal_.seconds())});
        args.insert(args.end(), {"-i", wav().string()});
        if (!video.empty()) args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
        args.insert(args.end(), audio.begin(), audio.end());
        args.insert(args.end(), video.begin(), video.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out.string());
        EXPECT_TRUE(ffmpeg(args)) << name;
        return out;
    }

    // Prepares `file` and measures it; prints the row, and fails the test
    // when a piece is out of place or the file is refused.
    void expectContent(const std::string& label, const fsys::path& file, const Expected& expect, std::int64_t tolerance = 48) {
        std::vector<float> ours;
        try {
            ours = testing::readAllMixed(service.prepare(file, std::nullopt)->pcm());
        } catch (const Failure& failure) {
            std::printf("[ damaged ] %-52s FAIL: refused: %s\n", label.c_str(), failure.description().c_str());
            ADD_FAILURE() << label << " refused: " << failure.description();
            return;
        }
        const auto report = testing::measurePlacement(signal_, ours, [&](int k) { return expectedAt(expect, k); }, tolerance);
        const double seconds = static_cast<double>(ours.size()) / TimeCodedSignal::kRate;
        const double most = signal_.seconds() + expect.lead + std::max(0.0, expect.shift) + 0.2;
        const bool ok = report.ok() && seconds <= most;
        std::printf("[ damaged ] %-52s %s: %.2f s, %s\n", label.c_str(), ok ? "ok" : "FAIL", seconds, report.summary().c_str());
        std::fflush(stdout);
        EXPECT_TRUE(report.ok()) << label << ": " << report.summary() << "\n" << report.detail;
        EXPECT_LE(seconds, most) << label;
    }
};

// Where a packet's data starts: ffprobe places a Matroska packet at its
// SimpleBlock's ID, a movie's at its data.
std::size_t dataStart(const damage::Bytes& bytes, const Packet& p) {
    if (p.pos + 2 >= bytes.size() || static_cast<unsigned char>(bytes[p.pos]) != 0xA3) return p.pos;
    const auto first = static_cast<unsigned char>(bytes[p.pos + 1]);
    std::size_t width = 1;
    while (width <= 8 && !(first & (0x80 >> (width - 1)))) ++width;
    return p.pos + 1 + width + 4;  // the ID, its size, a one-byte track number, the time and the flags
}

// Random bytes over the packets starting at `seconds` and `count` after it,
// every `every` seconds: over their data only, or from a few bytes before
// it (a Matroska block's element header and block header, the tail of the
// element before). Notes the source seconds that may go missing.
damage::Bytes randomOverPackets(damage::Bytes bytes, const std::vector<Packet>& packets, double seconds, int count, double every,
                                bool headersToo, Expected& expect, double lead = 0, unsigned seed = 61) {
    std::mt19937 random(seed);
    for (double t = seconds; t < packets.back().seconds - 1; t = every > 0 ? t + every : 1e9) {
        std::size_t first = 0;
        while (first < packets.size() && packets[first].seconds < t) ++first;
        if (first + static_cast<std::size_t>(count) > packets.size()) break;
        for (std::size_t i = first; i < first + static_cast<std::size_t>(count); ++i) {
            const Packet& p = packets[i];
            const std::size_t data = dataStart(bytes, p);
            const std::size_t from = headersToo ? p.pos - std::min<std::size_t>(p.pos, 4) : data;
            for (std::size_t b = from; b < data + p.size && b < bytes.size(); ++b) bytes[b] = static_cast<char>(random() & 0xff);
            // The decoder's overlap reaches a packet either side.
            expect.damaged.push_back({p.seconds - lead - p.duration, p.seconds - lead + 2 * p.duration});
        }
        if (every <= 0) break;
    }
    return bytes;
}

TEST_F(DamagedContent, RandomBytesOverPacketsCostOnlyWhatTheyCover) {
    struct Case {
        const char* name;
        const char* file;
        Args audio, video;
        double lead;  // the encoder's priming no container states
        bool matroska;
    };
    const Args h264{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
    const Args vp8{"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8"};
    const std::vector<Case> cases = {
        {"mkv h264+aac", "d.mkv", {"-c:a", "aac", "-b:a", "128k"}, h264, 1024.0 / kSourceRate, true},
        {"mka flac", "d.mka", {"-c:a", "flac"}, {}, 0, true},
        // Matroska states no MP3 encoder delay either.
        {"mka mp3", "d3.mka", {"-c:a", "libmp3lame", "-b:a", "128k"}, {}, 1105.0 / kSourceRate, true},
        {"webm vp8+opus", "d.webm", {"-c:a", "libopus", "-b:a", "96k"}, vp8, 0, true},
        {"m4a aac", "d.m4a", {"-c:a", "aac", "-b:a", "128k"}, {}, 0, false},
        {"mp4 h264+aac", "d.mp4", {"-c:a", "aac", "-b:a", "128k"}, h264, 0, false},
        {"mp4 mp3", "d3.mp4", {"-c:a", "libmp3lame", "-b:a", "128k"}, {}, 0, false},
        {"m4a alac", "dl.m4a", {"-c:a", "alac"}, {}, 0, false},
        {"mp4 flac", "df.mp4", {"-c:a", "flac", "-strict", "-2"}, {}, 0, false},
        // Vorbis's first block is stamped after the decoder's first half
        // block; Matroska states no AC-3 delay: every decoder plays them late.
        {"webm vorbis", "dv.webm", {"-c:a", "libvorbis"}, {}, 128.0 / kSourceRate, true},
        {"mka ac3", "dc.mka", {"-c:a", "ac3", "-b:a", "192k"}, {}, 256.0 / kSourceRate, true},
        {"mov h264+aac", "d.mov", {"-c:a", "aac", "-b:a", "128k"}, h264, 0, false},
        {"mkv h264+opus", "do.mkv", {"-c:a", "libopus", "-b:a", "96k"}, h264, 0, true},
    };
    for (const Case& c : cases) {
        const fsys::path plain = encode(c.file, c.audio, c.video);
        const std::vector<Packet> packets = audioPackets(plain);
        ASSERT_GT(packets.size(), 20u) << c.name;
        const damage::Bytes bytes = damage::read(plain);
        struct Damage {
            const char* name;
            double at;
            int count;
            double every;
            bool headers;
        };
        std::vector<Damage> damages = {{"3 packets at 1.5 s, headers too", 1.5, 3, 0, true},
                                       {"one packet every 3 s, payload only", 2.9, 1, 3, false}};
        if (c.matroska) damages.push_back({"one block every 3 s, headers too", 2.9, 1, 3, true});
        for (const Damage& d : damages) {
            Expected expect;
            expect.lead = c.lead;
            const fsys::path file = at(std::string(d.name).substr(0, 3) + "-" + std::to_string(d.headers) + "-" + c.file);
            damage::write(file, randomOverPackets(bytes, packets, d.at, d.count, d.every, d.headers, expect, c.lead));
            expectContent(std::string(c.name) + ", " + d.name, file, expect);
        }
    }
}

// An MPEG program stream (a DVD's VOB) that lost three audio packs, as a
// scratched disc leaves it: it opens, the rest where it was within its
// inexact clock.
TEST_F(DamagedContent, AVobThatLostAudioPacksOpens) {
    const fsys::path plain = encode("plain.vob", {"-c:a", "mp2", "-b:a", "192k", "-f", "vob"});
    const damage::Bytes bytes = damage::read(plain);
    constexpr std::size_t kPack = 2048;
    std::vector<std::size_t> audio;
    for (std::size_t at = 0; at + kPack <= bytes.size(); at += kPack)
        if (bytes.compare(at, 4, std::string_view("\0\0\1\xBA", 4)) == 0 &&
            bytes.find(std::string_view("\0\0\1\xC0", 4), at) < at + kPack)
            audio.push_back(at);
    ASSERT_GT(audio.size(), 20u);
    const std::size_t middle = audio[audio.size() / 2];
    damage::Bytes damaged = bytes;
    for (int i = 2; i >= 0; --i) damaged.erase(audio[audio.size() / 2 + static_cast<std::size_t>(i)], kPack);
    const fsys::path file = at("lost-packs.vob");
    damage::write(file, damaged);
    Expected expect;
    const double near = signal_.seconds() * static_cast<double>(middle) / static_cast<double>(bytes.size());
    expect.damaged.push_back({near - 1.5, near + 1.5});
    expectContent("vob mp2, 3 audio packs lost", file, expect, 4800 + 1152);
}

// A Matroska AAC track whose every payload is overwritten (its blocks
// intact) is refused as damaged, not as a codec to convert.
TEST_F(DamagedContent, AnAacTrackWithNothingDecodableIsCalledDamaged) {
    const fsys::path plain = encode("all.mka", {"-c:a", "aac", "-b:a", "128k"});
    damage::Bytes bytes = damage::read(plain);
    for (const Packet& p : audioPackets(plain))
        for (std::size_t b = dataStart(bytes, p); b < dataStart(bytes, p) + p.size && b < bytes.size(); ++b) bytes[b] = '\xff';
    const fsys::path file = at("all-damaged.mka");
    damage::write(file, bytes);
    try {
        service.prepare(file, std::nullopt);
        ADD_FAILURE() << "opened";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.description(), "This file’s audio is too damaged to play: none of it can be decoded. Try another copy of the recording.");
    }
}

// An editor's cut kept in the edit list (media 0-5 s, then from 7.3 s on):
// what follows the cut starts at its media time to the sample, in every
// codec a movie holds, with the picture cut alike.
TEST_F(DamagedContent, ACutInTheEditListLandsToTheSample) {
    struct Case {
        const char* name;
        const char* file;
        Args audio;
        bool video;
    };
    const std::vector<Case> cases = {
        {"m4a aac", "e.m4a", {"-c:a", "aac", "-b:a", "128k"}, false},
        {"mp4 h264+aac", "e.mp4", {"-c:a", "aac", "-b:a", "128k"}, true},
        {"mov h264+aac", "e.mov", {"-c:a", "aac", "-b:a", "128k"}, true},
        {"mp4 mp3", "e3.mp4", {"-c:a", "libmp3lame", "-b:a", "128k"}, false},
        {"m4a alac", "el.m4a", {"-c:a", "alac"}, false},
        {"mp4 h264+flac", "ef.mp4", {"-c:a", "flac", "-strict", "-2"}, true},
        {"mov pcm", "ep.mov", {"-c:a", "pcm_s16le"}, false},
    };
    const Args h264{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "0"};
    for (const Case& c : cases) {
        const fsys::path plain = encode(std::string("plain-") + c.file, c.audio, c.video ? h264 : Args{}, {"-use_editlist", "1"});
        const fsys::path file = at(c.file);
        damage::write(file, damage::withEdits(damage::read(plain), {{0.0, 5.0}, {7.3, signal_.seconds() - 7.3}}, false));
        Expected expect;
        expect.goneFrom = 5.0, expect.goneTo = 7.3, expect.from = 7.3, expect.shift = -2.3;
        expectContent(std::string(c.name) + ", a cut from 5 s to 7.3 s", file, expect);
    }
}

// A movie of uncompressed audio whose edit list starts with an empty edit
// and shows its media from later on, as an editor's trim leaves it. The
// empty edit of its one track is the file's clock offset: the media shown
// starts the recording.
TEST_F(DamagedContent, AnEmptyEditThenLaterMediaInAnUncompressedMovie) {
    const fsys::path plain = encode("plain-sowt.mov", {"-c:a", "pcm_s16le"}, {}, {"-use_editlist", "1"});
    for (const auto& [empty, media] : {std::pair{0.15, 0.2}, std::pair{0.5, 1.1}}) {
        const fsys::path file = at("sowt-" + std::to_string(empty) + ".mov");
        damage::write(file, damage::withEdits(damage::read(plain), {{std::nullopt, empty}, {media, signal_.seconds() - media}}, true));
        Expected expect;
        expect.goneFrom = 0, expect.goneTo = media, expect.from = media, expect.shift = -media;
        char label[96];
        std::snprintf(label, sizeof label, "mov sowt, %.2f s empty then media from %.2f s", empty, media);
        expectContent(label, file, expect);
    }
}

// Every track of a movie on a clock from an hour in (an empty edit of an
// hour each, as `-output_ts_offset 3600` writes it): the shared offset is
// dropped, a track's own lead beyond it stays.
TEST_F(DamagedContent, AnOffsetEveryTrackSharesIsDropped) {
    const Args h264{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
    // Writing from an offset, ffmpeg's muxer ends the audio's empty edit at
    // its first packet and shows the encoder's priming: players play it, so
    // the content starts a frame after the offset.
    Expected primed;
    primed.lead = 1024.0 / kSourceRate;
    {
        const fsys::path file = encode("hour.m4a", {"-c:a", "aac", "-b:a", "128k"}, {}, {"-output_ts_offset", "3600"});
        expectContent("m4a aac, every track from 3600 s", file, primed);
    }
    {
        const fsys::path file = encode("hour.mp4", {"-c:a", "aac", "-b:a", "128k"}, h264, {"-output_ts_offset", "3600"});
        expectContent("mp4 h264+aac, every track from 3600 s", file, primed);
    }
    {
        // The audio's own lead of 0.5 s after the picture stays.
        const fsys::path plain = encode("plain-lead.mp4", {"-c:a", "aac", "-b:a", "128k"}, h264, {"-use_editlist", "1"});
        const fsys::path file = at("lead.mp4");
        const double length = signal_.seconds();
        damage::Bytes bytes = damage::withEdits(damage::read(plain), {{std::nullopt, 3600}, {0.0, length}}, false);
        bytes = damage::withEdits(bytes, {{std::nullopt, 3600.5}, {0.0, length}}, true);
        damage::write(file, bytes);
        Expected expect;
        expect.lead = 0.5;
        expectContent("mp4 h264+aac from 3600 s, the audio 0.5 s later", file, expect);
    }
}

// Ogg FLAC with one or three pages lost, as a damaged download leaves it:
// the pages after the loss play at their granules.
TEST_F(DamagedContent, OggFlacPagesLostLandAtTheirGranules) {
    const fsys::path plain = encode("plain.oga", {"-c:a", "flac"}, {}, {"-page_duration", "200000"});
    const damage::Bytes bytes = damage::read(plain);
    std::vector<damage::OggPageSpan> pages = damage::oggPages(bytes);
    std::erase_if(pages, [](const damage::OggPageSpan& p) { return p.granule <= 0; });
    ASSERT_GT(pages.size(), 20u);
    for (const int lost : {1, 3}) {
        std::size_t first = 0;
        while (first < pages.size() && pages[first].granule < 5 * kSourceRate) ++first;
        ASSERT_LT(first + static_cast<std::size_t>(lost), pages.size());
        damage::Bytes damaged = bytes;
        const std::size_t from = pages[first].at, to = pages[first + static_cast<std::size_t>(lost) - 1].at + pages[first + static_cast<std::size_t>(lost) - 1].size;
        damaged.erase(from, to - from);
        const fsys::path file = at("lost-" + std::to_string(lost) + ".oga");
        damage::write(file, damaged);
        Expected expect;
        // The lost pages held the samples from the granule before them to their last one.
        expect.goneFrom = static_cast<double>(pages[first - 1].granule) / kSourceRate;
        expect.goneTo = static_cast<double>(pages[first + static_cast<std::size_t>(lost) - 1].granule) / kSourceRate;
        expectContent("ogg flac, " + std::to_string(lost) + " page(s) lost at 5 s", file, expect);
    }
}

}  // namespace
}  // namespace bc
