// Containers under the clock damage real recordings have, prepared and held
// to the source's own content: a time-coded signal is encoded, its stamps
// are damaged in the file's bytes (or packets dropped as they are copied),
// and every quarter second of it must be found once in the prepared copy,
// at its stamp within the clock's tolerance. One test per row, so the rows
// run side by side.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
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

constexpr int kPieces = 40;  // 10 s
constexpr int kSourceRate = 44100;
constexpr double kMiddle = 5.0;  // where the damage starts, in seconds
constexpr double kShownTolerance = 0.1;  // a codec's priming and last frame, a stamp's tick

enum class Scenario {
    plain, jitter, lost, late, ahead4, runAhead4, ahead30, back4, lastDamaged, lastHourAhead, stepBack, restart, jump30, gap,
    muxedAhead, muxedBack, muxedAheadForever, beforeStart, lateClusterZero, mkvmergeLate, dropOutAtEnd
};

struct ScenarioInfo {
    Scenario scenario;
    const char* name;
};
constexpr ScenarioInfo kScenarios[] = {
    {Scenario::plain, "plain"},
    {Scenario::jitter, "every fifth packet 5 ms late"},
    {Scenario::lost, "a packet lost every 2 s"},
    {Scenario::late, "one block 0.5 s late"},
    {Scenario::ahead4, "one cluster or page 4 s ahead"},
    {Scenario::runAhead4, "2 s of clusters or pages 4 s ahead"},
    {Scenario::ahead30, "one cluster or page 30 s ahead"},
    {Scenario::back4, "one cluster or page 4 s back"},
    {Scenario::lastDamaged, "the last one damaged (600 s ahead, or cut)"},
    {Scenario::lastHourAhead, "the last one an hour ahead"},
    {Scenario::stepBack, "a step back"},
    {Scenario::restart, "a clock restarting near 0"},
    {Scenario::jump30, "a lasting 30 s jump"},
    {Scenario::gap, "2 s of audio missing"},
    // As ffmpeg's command line writes restamped packets (-c copy -bsf:a
    // setts): a packet stamped before the last one is written at that
    // stamp (Matroska, WebM) or a tick after it, until the stamps catch up.
    {Scenario::muxedAhead, "8 packets 0.5 s ahead, then stacked by ffmpeg"},
    {Scenario::muxedBack, "stamps 0.5 s back, stacked by ffmpeg"},
    {Scenario::muxedAheadForever, "8 packets 24 s ahead, the rest stacked by ffmpeg"},
    {Scenario::beforeStart, "one block stamped 15 s before its place"},
    {Scenario::lateClusterZero, "a clock from 3,600 s, one cluster stamped 0"},
    {Scenario::mkvmergeLate, "a clock from 3,600 s, rewritten by mkvmerge"},
    {Scenario::dropOutAtEnd, "2 s of sound lost near the end, the picture on"},
};

// How the row's stamps are edited in its bytes: Matroska clusters and
// blocks, Ogg granules, FLV tags, MPEG PES headers, an MP4 sample table;
// a raw stream and AVI have none (their frames are timed by their count),
// and the others only through packet-level copies.
enum class Kind { matroska, ogg, flv, pes, mp4, counted, other };

struct Row {
    std::string name;
    std::string extension;
    Args codec;
    Args video;  // empty: audio only
    Args muxer;  // extra muxer arguments
    double frameSeconds;  // one packet
    int granuleRate;  // Ogg: the rate its granules count
    bool exact;  // the container's times are exact
    Kind kind;
    // Where the file does not state its encoder's priming (ffmpeg writes no
    // CodecDelay for AAC in Matroska, no edit list in a fragmented movie),
    // every decoder plays it: the content starts that much late.
    double unstatedPriming = 0;
    // Where the clock is exact: how far a piece may lie from its stamp, in
    // frames at 48 kHz. Vorbis after a lost packet overlaps its next block
    // by up to a block's difference (10 ms) until the stamps tell.
    std::int64_t exactTolerance = 48;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> all = {
        {"mka/flac", "mka", {"-c:a", "flac"}, {}, {}, 4608.0 / kSourceRate, 0, true, Kind::matroska},
        // Vorbis is timed inexactly at block switches, in any container; its
        // first block in Matroska is stamped after the decoder's first half
        // block (3 ms), which every decoder plays late.
        {"mka/vorbis", "mka", {"-c:a", "libvorbis"}, {}, {}, 1024.0 / kSourceRate, 0, true, Kind::matroska, 128.0 / kSourceRate, 240},
        {"mka/aac", "mka", {"-c:a", "aac", "-b:a", "128k"}, {}, {}, 1024.0 / kSourceRate, 0, true, Kind::matroska, 1024.0 / kSourceRate},
        {"mka/opus", "mka", {"-c:a", "libopus", "-b:a", "96k"}, {}, {}, 0.02, 0, true, Kind::matroska},
        {"webm/opus", "webm", {"-c:a", "libopus", "-b:a", "96k"}, {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8"}, {}, 0.02,
         0, true, Kind::matroska},
        {"ogg/opus", "opus", {"-c:a", "libopus", "-b:a", "96k"}, {}, {}, 0.02, 48000, true, Kind::ogg},
        {"ogg/flac", "oga", {"-c:a", "flac"}, {}, {}, 4608.0 / kSourceRate, kSourceRate, true, Kind::ogg},
        {"ogg/vorbis", "ogg", {"-c:a", "libvorbis"}, {}, {}, 1024.0 / kSourceRate, kSourceRate, false, Kind::ogg},
        {"m4a/aac", "m4a", {"-c:a", "aac", "-b:a", "128k"}, {}, {}, 1024.0 / kSourceRate, 0, true, Kind::mp4},
        {"mp4/aac fragmented", "mp4", {"-c:a", "aac", "-b:a", "128k"}, {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"},
         {"-movflags", "frag_keyframe+empty_moov+default_base_moof"}, 1024.0 / kSourceRate, 0, true, Kind::other, 1024.0 / kSourceRate},
        {"ts/aac", "ts", {"-c:a", "aac", "-b:a", "128k"}, {}, {}, 1024.0 / kSourceRate, 0, false, Kind::other},
        // The inexact clocks: milliseconds in FLV tags, 90 kHz PES stamps
        // every few frames, ASF send times, AVI chunk counts, and none at
        // all in a raw stream. No edit list states the AAC encoder's priming.
        {"flv/aac", "flv", {"-c:a", "aac", "-b:a", "128k"}, {}, {}, 1024.0 / kSourceRate, 0, false, Kind::flv, 1024.0 / kSourceRate},
        {"mpeg-ps/mp2", "mpg", {"-c:a", "mp2", "-b:a", "192k"}, {}, {"-f", "vob"}, 1152.0 / kSourceRate, 0, false, Kind::pes},
        {"asf/wma", "wma", {"-c:a", "wmav2", "-b:a", "128k"}, {}, {}, 2048.0 / kSourceRate, 0, false, Kind::other},
        {"avi/mp3", "avi", {"-c:a", "libmp3lame", "-b:a", "128k"}, {}, {}, 1152.0 / kSourceRate, 0, false, Kind::counted},
        {"mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, {}, {}, 1152.0 / kSourceRate, 0, false, Kind::counted},
        {"adts/aac", "aac", {"-c:a", "aac", "-b:a", "128k"}, {}, {}, 1024.0 / kSourceRate, 0, false, Kind::counted, 1024.0 / kSourceRate},
        // Shapes beyond those: uncompressed audio in a movie and in Matroska,
        // and Vorbis in WebM.
        {"mov/pcm", "mov", {"-c:a", "pcm_s16le"}, {}, {}, 1024.0 / kSourceRate, 0, true, Kind::mp4},
        {"mka/pcm", "mka", {"-c:a", "pcm_s16le"}, {}, {}, 1024.0 / kSourceRate, 0, true, Kind::matroska},
        {"webm/vorbis", "webm", {"-c:a", "libvorbis"}, {}, {}, 1024.0 / kSourceRate, 0, true, Kind::matroska, 128.0 / kSourceRate, 240},
        // Films as cameras and editors write them, and AAC in a QuickTime movie.
        {"mkv/aac+h264", "mkv", {"-c:a", "aac", "-b:a", "128k"}, {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}, {},
         1024.0 / kSourceRate, 0, true, Kind::matroska, 1024.0 / kSourceRate},
        {"mp4/aac+h264", "mp4", {"-c:a", "aac", "-b:a", "128k"}, {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}, {},
         1024.0 / kSourceRate, 0, true, Kind::mp4},
        {"mov/aac", "mov", {"-c:a", "aac", "-b:a", "128k"}, {}, {}, 1024.0 / kSourceRate, 0, true, Kind::mp4},
        // More codecs and films: LAME's whole delay (576 + 529) goes unstated
        // in Matroska, as ffmpeg writes it; ALAC's packets are long, so the
        // one a muxer's stack stands on reaches past the table's end.
        {"mka/mp3", "mka", {"-c:a", "libmp3lame", "-b:a", "128k"}, {}, {}, 1152.0 / kSourceRate, 0, true, Kind::matroska,
         1105.0 / kSourceRate},
        {"m4a/alac", "m4a", {"-c:a", "alac"}, {}, {}, 4096.0 / kSourceRate, 0, true, Kind::mp4},
        {"mov/aac+h264", "mov", {"-c:a", "aac", "-b:a", "128k"}, {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}, {},
         1024.0 / kSourceRate, 0, true, Kind::mp4},
        {"mkv/opus+h264", "mkv", {"-c:a", "libopus", "-b:a", "96k"}, {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}, {},
         0.02, 0, true, Kind::matroska},
    };
    return all;
}

// Why a scenario does not apply to a row, or "" when it does.
std::string notApplicable(const Row& row, Scenario s) {
    const bool stamped = row.kind == Kind::matroska || row.kind == Kind::ogg || row.kind == Kind::flv || row.kind == Kind::pes;
    switch (s) {
        case Scenario::plain: return "";
        case Scenario::jitter:
        case Scenario::lost:
        case Scenario::gap: {
            // Uncompressed audio in a movie is timed by its sample count too.
            if (row.kind == Kind::counted || (row.kind == Kind::mp4 && row.codec[1].starts_with("pcm")))
                return s == Scenario::jitter ? "" : "timed by the count of its frames: a lost one is not there to be found";
            if (s != Scenario::gap) return "";
            return (row.kind == Kind::other && row.extension != "ts") || row.kind == Kind::mp4 || row.kind == Kind::flv || row.kind == Kind::pes
                       ? ""
                       : "covered by the lost packets and the damage";
        }
        case Scenario::lastHourAhead: return row.kind == Kind::ogg ? "" : "no granule to move an hour";
        case Scenario::restart: return row.kind == Kind::ogg || row.kind == Kind::pes ? "" : "a clock that may not jump";
        case Scenario::lastDamaged: return stamped || row.kind == Kind::counted ? "" : "no stamp to edit in place";
        case Scenario::stepBack: return stamped || (row.kind == Kind::mp4 && row.video.empty()) ? "" : "no stamp to edit in place";
        case Scenario::muxedAhead:
        case Scenario::muxedBack:
        case Scenario::muxedAheadForever: {
            if (row.kind == Kind::mp4 && row.codec[1].starts_with("pcm")) return "timed by the count of its frames";
            const bool muxed = row.kind == Kind::matroska || row.kind == Kind::flv || row.kind == Kind::mp4 || row.extension == "ts";
            return muxed ? "" : "not among the muxers users restamp through";
        }
        case Scenario::beforeStart:
        case Scenario::lateClusterZero:
        case Scenario::mkvmergeLate: return row.kind == Kind::matroska ? "" : "a Matroska shape";
        case Scenario::dropOutAtEnd:
            if (row.video.empty()) return "audio only: its last stamps alone cannot tell a drop-out from damage";
            return row.muxer.empty() ? "" : "a fragmented movie's picture is timed only as it is read";
        default: return stamped ? "" : "no stamp to edit in place";
    }
}

// Ogg pages and their granules.
using OggPage = testing::damage::OggPageSpan;
using testing::damage::oggPages;

void setGranule(std::string& bytes, const OggPage& page, std::int64_t granule) {
    std::memcpy(bytes.data() + page.at + 6, &granule, 8);
    std::memset(bytes.data() + page.at + 22, 0, 4);
    const std::uint32_t crc = testing::damage::oggPageCrc(std::string_view(bytes).substr(page.at, page.size));
    std::memcpy(bytes.data() + page.at + 22, &crc, 4);
}

// Matroska: the Clusters' Timestamps and their blocks' relative times.
struct Vint {
    std::uint64_t value;
    int width;
};
std::optional<Vint> vint(const std::string& bytes, std::size_t at, bool keepMarker) {
    if (at >= bytes.size()) return std::nullopt;
    const auto first = static_cast<unsigned char>(bytes[at]);
    int width = 1;
    while (width <= 8 && !(first & (0x80 >> (width - 1)))) ++width;
    if (width > 8 || at + static_cast<std::size_t>(width) > bytes.size()) return std::nullopt;
    std::uint64_t value = keepMarker ? first : first & (0xff >> width);
    for (int i = 1; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return Vint{value, width};
}

struct Cluster {
    std::size_t timestampAt = 0;  // the Timestamp's value
    int timestampWidth = 0;
    std::int64_t timestamp = 0;  // milliseconds (ffmpeg's scale)
    std::vector<std::size_t> blockTimes;  // each audio block's 16-bit relative time
};

std::vector<Cluster> clusters(const std::string& bytes, std::uint64_t audioTrack) {
    std::vector<Cluster> out;
    const auto walk = [&](auto&& self, std::size_t from, std::size_t to, Cluster* cluster) -> void {
        for (std::size_t at = from; at < to;) {
            const auto id = vint(bytes, at, true);
            if (!id) return;
            const auto size = vint(bytes, at + static_cast<std::size_t>(id->width), false);
            if (!size) return;
            const std::size_t data = at + static_cast<std::size_t>(id->width + size->width);
            const bool unknown = size->value == (std::uint64_t{1} << (7 * size->width)) - 1;
            const std::size_t end = unknown ? to : std::min<std::size_t>(to, data + size->value);
            if (id->value == 0x18538067) {
                self(self, data, end, nullptr);
            } else if (id->value == 0x1F43B675) {
                out.push_back({});
                self(self, data, end, &out.back());
            } else if (cluster && id->value == 0xE7) {
                cluster->timestampAt = data;
                cluster->timestampWidth = static_cast<int>(size->value);
                for (std::size_t i = data; i < end; ++i) cluster->timestamp = cluster->timestamp << 8 | static_cast<unsigned char>(bytes[i]);
            } else if (cluster && id->value == 0xA0) {
                self(self, data, end, cluster);
            } else if (cluster && (id->value == 0xA3 || id->value == 0xA1)) {
                const auto track = vint(bytes, data, false);
                if (track && track->value == audioTrack) cluster->blockTimes.push_back(data + static_cast<std::size_t>(track->width));
            }
            at = end;
        }
    };
    walk(walk, 0, bytes.size(), nullptr);
    return out;
}

void setClusterTime(std::string& bytes, const Cluster& cluster, std::int64_t milliseconds) {
    for (int i = 0; i < cluster.timestampWidth; ++i)
        bytes[cluster.timestampAt + static_cast<std::size_t>(i)] = static_cast<char>(milliseconds >> (8 * (cluster.timestampWidth - 1 - i)) & 0xff);
}

std::int16_t blockTime(const std::string& bytes, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]));
}
void setBlockTime(std::string& bytes, std::size_t at, int value) {
    bytes[at] = static_cast<char>(value >> 8 & 0xff);
    bytes[at + 1] = static_cast<char>(value & 0xff);
}

// FLV tags and MPEG PES headers: where each audio packet's stamp is.
struct Stamp {
    std::size_t at;  // the stamp's first byte
    std::int64_t ticks;
};

std::vector<Stamp> flvStamps(const std::string& bytes) {
    std::vector<Stamp> out;
    if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) return out;
    const auto byte = [&](std::size_t i) { return static_cast<std::int64_t>(static_cast<unsigned char>(bytes[i])); };
    for (std::size_t at = static_cast<std::size_t>(byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) + 4; at + 11 <= bytes.size();) {
        const auto size = static_cast<std::size_t>(byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
        const bool audio = (byte(at) & 0x1f) == 8 && size >= 2;
        // AAC's decoder configuration is a tag of its own, with no audio.
        if (audio && at + 13 <= bytes.size() && !(byte(at + 11) >> 4 == 10 && byte(at + 12) == 0))
            out.push_back({at + 4, byte(at + 7) << 24 | byte(at + 4) << 16 | byte(at + 5) << 8 | byte(at + 6)});
        at += 11 + size + 4;
    }
    return out;
}
void setFlvStamp(std::string& bytes, const Stamp& stamp, std::int64_t ms) {
    bytes[stamp.at] = static_cast<char>(ms >> 16 & 0xff);
    bytes[stamp.at + 1] = static_cast<char>(ms >> 8 & 0xff);
    bytes[stamp.at + 2] = static_cast<char>(ms & 0xff);
    bytes[stamp.at + 3] = static_cast<char>(ms >> 24 & 0x7f);
}

// The PTS of every MPEG-2 PES packet of the first audio stream (0xC0).
std::vector<Stamp> pesStamps(const std::string& bytes) {
    std::vector<Stamp> out;
    const auto byte = [&](std::size_t i) { return static_cast<std::int64_t>(static_cast<unsigned char>(bytes[i])); };
    for (std::size_t at = bytes.find(std::string_view("\0\0\1\xC0", 4)); at != std::string::npos && at + 14 <= bytes.size();
         at = bytes.find(std::string_view("\0\0\1\xC0", 4), at + 4)) {
        if ((byte(at + 6) & 0xC0) != 0x80 || !(byte(at + 7) & 0x80)) continue;
        const std::size_t p = at + 9;
        if ((byte(p) & 1) == 0 || (byte(p + 2) & 1) == 0 || (byte(p + 4) & 1) == 0) continue;
        out.push_back({p, (byte(p) >> 1 & 7) << 30 | (byte(p + 1) << 7 | byte(p + 2) >> 1) << 15 | (byte(p + 3) << 7 | byte(p + 4) >> 1)});
    }
    return out;
}
void setPesStamp(std::string& bytes, const Stamp& stamp, std::int64_t pts) {
    const std::size_t p = stamp.at;
    bytes[p] = static_cast<char>((static_cast<unsigned char>(bytes[p]) & 0xF0) | (pts >> 29 & 0x0E) | 1);
    bytes[p + 1] = static_cast<char>(pts >> 22 & 0xff);
    bytes[p + 2] = static_cast<char>((pts >> 14 & 0xfe) | 1);
    bytes[p + 3] = static_cast<char>(pts >> 7 & 0xff);
    bytes[p + 4] = static_cast<char>((pts << 1 & 0xfe) | 1);
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}
void setBe32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * (3 - i)) & 0xff);
}

// An MP4 sample table whose times step back `seconds` at the first sample
// from `from` seconds on, as a splice of two recordings leaves it (ffmpeg's
// muxer refuses to write it): the sample before it gets a negative delta.
// Returns where the step is (seconds of the media) or none when the file
// does not have the shape (one track, its movie after its samples).
std::optional<double> stepBackSampleTable(std::string& bytes, double from, double seconds) {
    const auto stts = testing::damage::findBoxes(bytes, "stts");
    const auto mdhd = testing::damage::findBoxes(bytes, "mdhd");
    const auto moov = testing::damage::findBoxes(bytes, "moov"), mdat = testing::damage::findBoxes(bytes, "mdat");
    if (stts.size() != 1 || mdhd.size() != 1 || moov.size() != 1 || mdat.empty() || moov[0] < mdat[0]) return std::nullopt;
    const std::uint32_t scale = be32(bytes, mdhd[0] + (bytes[mdhd[0] + 8] == 1 ? 28 : 20));
    if (scale == 0) return std::nullopt;
    std::vector<std::uint32_t> deltas;
    const std::size_t at = stts[0];
    const std::uint32_t entries = be32(bytes, at + 12);
    if (at + 16 + 8 * std::size_t{entries} > bytes.size()) return std::nullopt;
    for (std::uint32_t i = 0; i < entries; ++i)
        deltas.insert(deltas.end(), be32(bytes, at + 16 + 8 * i), be32(bytes, at + 20 + 8 * i));
    std::uint64_t t = 0;
    std::size_t step = 0;  // the first sample stamped back
    while (step < deltas.size() && static_cast<double>(t) < from * scale) t += deltas[step++];
    if (step == 0 || step >= deltas.size()) return std::nullopt;
    deltas[step - 1] -= static_cast<std::uint32_t>(std::lround(seconds * scale));  // wraps: a negative delta
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::uint32_t d : deltas)
        if (!runs.empty() && runs.back().second == d) ++runs.back().first;
        else runs.push_back({1, d});
    std::string box(16 + 8 * runs.size(), '\0');
    setBe32(box, 0, static_cast<std::uint32_t>(box.size()));
    box.replace(4, 4, "stts");
    setBe32(box, 12, static_cast<std::uint32_t>(runs.size()));
    for (std::size_t i = 0; i < runs.size(); ++i) setBe32(box, 16 + 8 * i, runs[i].first), setBe32(box, 20 + 8 * i, runs[i].second);
    const std::size_t old = be32(bytes, at);
    const auto grow = static_cast<std::int64_t>(box.size()) - static_cast<std::int64_t>(old);
    static constexpr char kParents[][5] = {"moov", "trak", "mdia", "minf", "stbl"};
    std::vector<std::size_t> parents;
    for (const auto& parent : kParents)
        for (std::size_t p : testing::damage::findBoxes(bytes, parent))
            if (p < at && at < p + be32(bytes, p)) parents.push_back(p);
    for (std::size_t p : parents) setBe32(bytes, p, static_cast<std::uint32_t>(be32(bytes, p) + grow));
    bytes.replace(at, old, box);
    // Where that is on the timeline: the edit list's start taken off.
    std::int64_t start = 0;
    if (const auto elst = testing::damage::findBoxes(bytes, "elst"); elst.size() == 1 && be32(bytes, elst[0] + 12) >= 1)
        start = bytes[elst[0] + 8] == 1 ? static_cast<std::int64_t>(std::uint64_t{be32(bytes, elst[0] + 24)} << 32 | be32(bytes, elst[0] + 28))
                                        : static_cast<std::int32_t>(be32(bytes, elst[0] + 20));
    return static_cast<double>(static_cast<std::int64_t>(t) - std::max<std::int64_t>(0, start)) / scale;
}

// Where each piece of the source belongs after a scenario: all of them at
// their own time, but where a reader must trim an overlap or keep a gap.
struct Expectation {
    double lead = 0;  // everything lands this much later
    double from = 1e9;  // content from here on (seconds of the source)...
    double shift = 0;  // ...lands this much later (negative: earlier)
    double cutFrom = 1e9, cutTo = 1e9;  // content trimmed as an overlap
    std::set<int> eitherWay;  // pieces damaged inside, found or not
};

std::optional<std::int64_t> expectedAt(const Expectation& e, int k) {
    const double start = k * TimeCodedSignal::kPieceSeconds, end = start + TimeCodedSignal::kPieceSeconds;
    if (e.eitherWay.contains(k)) return testing::kEitherWay;
    if (start >= e.cutFrom && end <= e.cutTo) return std::nullopt;
    if (end > e.cutFrom && start < e.cutTo) return testing::kEitherWay;
    if (start < e.from && end > e.from) return testing::kEitherWay;
    return std::llround((e.lead + start + (start >= e.from ? e.shift : 0)) * TimeCodedSignal::kRate);
}

class SharedSource {
public:
    static SharedSource& get() {
        static SharedSource source;
        return source;
    }
    const TimeCodedSignal signal{kPieces};
    fsys::path at(const std::string& name) const { return work_.path() / name; }
    const fsys::path& wav() {
        std::call_once(made_, [&] { signal.writeWav(at("source.wav"), kSourceRate, 2); });
        return wav_;
    }

private:
    fs::TemporaryFolder work_ = fs::TemporaryFolder::create("content-matrix-");
    std::once_flag made_;
    fsys::path wav_ = at("source.wav");
};

class ContentMatrixTest : public ::testing::TestWithParam<std::size_t> {
protected:
    MediaService service;
    SharedSource& source = SharedSource::get();

    static bool ffmpeg(Args arguments) {
        arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        return testing::runTool(arguments);
    }

    bool encode(const Row& row, const fsys::path& output, const Args& extra) {
        Args args;
        const bool video = !row.video.empty();
        if (video)
            args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=" + std::to_string(source.signal.seconds())});
        args.insert(args.end(), {"-i", source.wav().string()});
        if (video) args.insert(args.end(), {"-map", "0:v", "-map", "1:a"});
        args.insert(args.end(), row.codec.begin(), row.codec.end());
        if (video) args.insert(args.end(), row.video.begin(), row.video.end());
        args.insert(args.end(), row.muxer.begin(), row.muxer.end());
        if (row.kind == Kind::matroska) args.insert(args.end(), {"-cluster_time_limit", "500", "-write_crc32", "0"});
        if (row.kind == Kind::ogg) args.insert(args.end(), {"-page_duration", "200000"});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(output.string());
        return ffmpeg(args);
    }

    // Copies `from` into `to` with `filter` over its audio packets.
    static bool copyFiltered(const Row& row, const fsys::path& from, const fsys::path& to, const std::string& filter) {
        Args args{"-i", from.string(), "-map", "0", "-c", "copy", "-bsf:a", filter};
        args.insert(args.end(), row.muxer.begin(), row.muxer.end());
        if (row.kind == Kind::matroska) args.insert(args.end(), {"-cluster_time_limit", "500", "-write_crc32", "0"});
        args.push_back(to.string());
        return ffmpeg(args);
    }

    // Makes the scenario's file and says where the source's pieces belong in
    // it; false when it could not be made.
    bool make(const Row& row, Scenario s, const fsys::path& file, const fsys::path& plain, Expectation& expect) {
        // `count` packets from the middle on, in seconds of their stamps.
        const auto packets = [&](int count) { return std::to_string(kMiddle + (count - 0.5) * row.frameSeconds); };
        const bool mayJump = row.extension == "ts";
        switch (s) {
            case Scenario::plain: return encode(row, file, {});
            case Scenario::muxedAhead:
                return copyFiltered(row, plain, file, "setts=ts=if(between(PTS*TB\\,5\\," + packets(8) + ")\\,PTS+0.5/TB\\,PTS)");
            case Scenario::muxedAheadForever:
                // Nothing catches up: every later packet is stacked at the
                // last stamp, which the file's stated length then follows.
                return copyFiltered(row, plain, file, "setts=ts=if(between(PTS*TB\\,5\\," + packets(8) + ")\\,PTS+24/TB\\,PTS)");
            case Scenario::muxedBack:
                // The stacked packets follow on; the true stamps then step
                // back 0.5 s for good, and that overlap is trimmed to them
                // (a clock that may jump follows on: a new clock).
                if (!mayJump) expect.cutFrom = kMiddle + 0.5, expect.cutTo = kMiddle + 1, expect.from = expect.cutTo, expect.shift = -0.5;
                return copyFiltered(row, plain, file, "setts=ts=if(gte(PTS*TB\\,5)\\,PTS-0.5/TB\\,PTS)");
            case Scenario::dropOutAtEnd: {
                // A wireless microphone's drop-out: 2 s of audio packets lost
                // 1.5 s before the end, the picture running on to the end.
                const double from = source.signal.seconds() - 3.5, to = from + 2;
                const auto first = std::lround(from / row.frameSeconds), last = std::lround(to / row.frameSeconds);
                expect.cutFrom = static_cast<double>(first) * row.frameSeconds - row.unstatedPriming + 0.03;
                expect.cutTo = static_cast<double>(last) * row.frameSeconds - row.unstatedPriming - 0.03;
                return copyFiltered(row, plain, file,
                                    "noise=drop=between(n\\," + std::to_string(first) + "\\," + std::to_string(last - 1) + ")");
            }
            case Scenario::lateClusterZero:
            case Scenario::mkvmergeLate: {
                const fsys::path late = file.parent_path() / ("late-" + file.filename().string());
                if (!encode(row, s == Scenario::mkvmergeLate ? file : late, {"-output_ts_offset", "3600"})) return false;
                if (s == Scenario::mkvmergeLate) {
                    std::error_code ignored;
                    fsys::rename(file, late, ignored);
                    return testing::runTool({"mkvmerge", "-q", "-o", file.string(), late.string()});
                }
                std::string bytes = testing::damage::read(late);
                std::vector<Cluster> found = clusters(bytes, row.video.empty() ? 1 : 2);
                std::erase_if(found, [](const Cluster& c) { return c.blockTimes.empty() || c.timestampWidth == 0; });
                if (found.size() < 10) return false;
                setClusterTime(bytes, found[found.size() / 2], 0);
                testing::damage::write(file, bytes);
                return true;
            }
            case Scenario::gap:
                if (row.kind == Kind::flv || row.kind == Kind::pes) break;
                expect.from = 4, expect.shift = 2;
                // The movie muxers take the gap as they encode (a fragment
                // keeps it whole); ffmpeg 5.1's other muxers only from a copy.
                if (row.extension == "m4a" || row.extension == "mp4")
                    return encode(row, file, {"-bsf:a", "setts=ts=if(gte(PTS*TB\\,4)\\,PTS+2/TB\\,PTS)"});
                [[fallthrough]];
            case Scenario::jitter:
            case Scenario::lost: {
                // The packets' own stamps kept: each lost one leaves a hole of its length.
                const int every = static_cast<int>(std::lround(2.0 / row.frameSeconds));
                const std::string filter = s == Scenario::jitter ? "setts=ts=PTS+if(eq(mod(N\\,5)\\,4)\\,0.005/TB\\,0)"
                                           : s == Scenario::gap  ? "setts=ts=if(gte(PTS*TB\\,4)\\,PTS+2/TB\\,PTS)"
                                                                 : "noise=drop=gt(n\\,0)*not(mod(n\\," + std::to_string(every) + "))";
                if (s == Scenario::lost && row.codec[1] == "libvorbis" && row.exact) {
                    // The block after a lost Vorbis packet has lost its
                    // neighbour's half: the decoder starts afresh there, and
                    // the piece around both is cut into.
                    std::string times;
                    if (!testing::runTool({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                                           plain.string()},
                                          &times))
                        return false;
                    std::istringstream lines(times);
                    double at = 0;
                    for (int n = 0; lines >> at; ++n)
                        if (n > 0 && n % every == 0)
                            for (auto k = static_cast<int>((at - 0.01) / TimeCodedSignal::kPieceSeconds); k <= static_cast<int>((at + 0.06) / TimeCodedSignal::kPieceSeconds); ++k)
                                expect.eitherWay.insert(k);
                }
                return copyFiltered(row, plain, file, filter);
            }
            default: break;
        }
        std::string bytes = testing::damage::read(plain);
        if (row.kind == Kind::counted) {
            if (s != Scenario::lastDamaged || bytes.size() < 1000) return false;
            // The last frame cut in half, as a recorder stopped mid-write leaves it.
            bytes.resize(bytes.size() - 150);
            expect.cutFrom = source.signal.seconds() - 0.1;
        } else if (row.kind == Kind::mp4) {
            if (s != Scenario::stepBack) return false;
            const auto at = stepBackSampleTable(bytes, kMiddle, 0.5);
            if (!at) return false;
            expect.cutFrom = *at, expect.cutTo = *at + 0.5, expect.from = expect.cutTo, expect.shift = -0.5;
        } else if (row.kind == Kind::flv || row.kind == Kind::pes) {
            const bool flv = row.kind == Kind::flv;
            const std::vector<Stamp> stamps = flv ? flvStamps(bytes) : pesStamps(bytes);
            if (stamps.size() < 10) return false;
            const double tick = flv ? 1000 : 90000;  // per second
            const auto ticks = [&](double seconds) { return static_cast<std::int64_t>(std::llround(seconds * tick)); };
            const auto set = [&](const Stamp& stamp, std::int64_t value) {
                flv ? setFlvStamp(bytes, stamp, value) : setPesStamp(bytes, stamp, value);
            };
            const std::int64_t first = stamps.front().ticks;
            const auto seconds = [&](const Stamp& stamp) { return static_cast<double>(stamp.ticks - first) / tick; };
            std::size_t middle = 0;
            while (middle < stamps.size() && seconds(stamps[middle]) < kMiddle) ++middle;
            const auto shiftFrom = [&](std::size_t from, std::int64_t by) {
                for (std::size_t i = from; i < stamps.size(); ++i) set(stamps[i], stamps[i].ticks + by);
            };
            switch (s) {
                case Scenario::late: set(stamps[middle], stamps[middle].ticks + ticks(0.5)); break;
                case Scenario::ahead4: set(stamps[middle], stamps[middle].ticks + ticks(4)); break;
                case Scenario::runAhead4:
                    for (std::size_t i = middle; i < stamps.size() && seconds(stamps[i]) < kMiddle + 2; ++i) set(stamps[i], stamps[i].ticks + ticks(4));
                    break;
                case Scenario::ahead30: set(stamps[middle], stamps[middle].ticks + ticks(30)); break;
                case Scenario::back4: set(stamps[middle], stamps[middle].ticks - ticks(4)); break;
                case Scenario::lastDamaged: set(stamps.back(), stamps.back().ticks + ticks(600)); break;
                case Scenario::stepBack:
                    shiftFrom(middle, -ticks(0.5));
                    // Lasting: the overlap is trimmed to its stamps, but where
                    // the clock may jump (MPEG) it is a new clock, followed on.
                    if (flv) {
                        expect.cutFrom = seconds(stamps[middle]), expect.cutTo = expect.cutFrom + 0.5;
                        expect.from = expect.cutTo, expect.shift = -0.5;
                    }
                    break;
                case Scenario::gap: {
                    // The muxers misplace a gap in MPEG-PS (they stamp by their
                    // own buffering): made in the stamps instead.
                    std::size_t from = 0;
                    while (from < stamps.size() && seconds(stamps[from]) < 4) ++from;
                    if (from == stamps.size()) return false;
                    expect.from = seconds(stamps[from]), expect.shift = 2;
                    shiftFrom(from, ticks(2));
                    break;
                }
                case Scenario::restart: shiftFrom(middle, ticks(0.01) - stamps[middle].ticks); break;
                case Scenario::jump30: shiftFrom(middle, ticks(30)); break;
                default: return false;
            }
        } else if (row.kind == Kind::ogg) {
            std::vector<OggPage> pages = oggPages(bytes);
            std::erase_if(pages, [](const OggPage& p) { return p.granule <= 0; });  // headers
            if (pages.size() < 10) return false;
            const auto rate = static_cast<std::int64_t>(row.granuleRate);
            std::size_t middle = 0;
            while (middle < pages.size() && pages[middle].granule < kMiddle * static_cast<double>(rate)) ++middle;
            const auto shiftFrom = [&](std::size_t first, std::int64_t by) {
                for (std::size_t i = first; i < pages.size(); ++i) setGranule(bytes, pages[i], pages[i].granule + by);
            };
            switch (s) {
                case Scenario::late: setGranule(bytes, pages[middle], pages[middle].granule + rate / 2); break;
                case Scenario::ahead4: setGranule(bytes, pages[middle], pages[middle].granule + 4 * rate); break;
                case Scenario::runAhead4:
                    for (std::size_t i = middle; i < pages.size() && pages[i].granule < (kMiddle + 2) * static_cast<double>(rate); ++i)
                        setGranule(bytes, pages[i], pages[i].granule + 4 * rate);
                    break;
                case Scenario::ahead30: setGranule(bytes, pages[middle], pages[middle].granule + 30 * rate); break;
                case Scenario::back4: setGranule(bytes, pages[middle], pages[middle].granule - 4 * rate); break;
                case Scenario::lastDamaged: setGranule(bytes, pages.back(), pages.back().granule + 600 * rate); break;
                case Scenario::lastHourAhead: setGranule(bytes, pages.back(), pages.back().granule + 3600 * rate); break;
                case Scenario::stepBack: shiftFrom(middle, -2 * rate); break;
                case Scenario::restart: shiftFrom(middle, rate / 100 - pages[middle].granule); break;
                case Scenario::jump30: shiftFrom(middle, 30 * rate); break;
                default: return false;
            }
        } else {
            const std::uint64_t audioTrack = row.video.empty() ? 1 : 2;
            std::vector<Cluster> found = clusters(bytes, audioTrack);
            std::erase_if(found, [](const Cluster& c) { return c.blockTimes.empty() || c.timestampWidth == 0; });
            if (found.size() < 10) return false;
            std::size_t middle = 0;
            while (middle < found.size() && found[middle].timestamp < kMiddle * 1000) ++middle;
            const Cluster& at = found[middle];
            const auto moveCluster = [&](const Cluster& c, std::int64_t by) {
                const std::int64_t value = c.timestamp + by;
                if (value < 0 || value >= std::int64_t{1} << (8 * c.timestampWidth)) return false;
                setClusterTime(bytes, c, value);
                return true;
            };
            switch (s) {
                case Scenario::late: {
                    const std::size_t block = at.blockTimes[at.blockTimes.size() / 2];
                    setBlockTime(bytes, block, blockTime(bytes, block) + 500);
                    break;
                }
                case Scenario::beforeStart: {
                    // Before the file's start: the recording starts where the
                    // undamaged blocks put it, and the block follows on.
                    const std::size_t block = at.blockTimes[at.blockTimes.size() / 2];
                    setBlockTime(bytes, block, blockTime(bytes, block) - 15000);
                    break;
                }
                case Scenario::ahead4: if (!moveCluster(at, 4000)) return false; break;
                case Scenario::runAhead4:
                    for (std::size_t i = middle; i < found.size() && found[i].timestamp < (kMiddle + 2) * 1000; ++i)
                        if (!moveCluster(found[i], 4000)) return false;
                    break;
                case Scenario::ahead30: if (!moveCluster(at, 30000)) return false; break;
                case Scenario::back4: if (!moveCluster(at, -4000)) return false; break;
                case Scenario::lastDamaged:
                    // As far ahead as its width holds.
                    setClusterTime(bytes, found.back(), (std::int64_t{1} << (8 * found.back().timestampWidth)) - 1);
                    break;
                case Scenario::stepBack:
                    for (std::size_t i = middle; i < found.size(); ++i)
                        if (!moveCluster(found[i], -500)) return false;
                    // Exact stamps: the overlap is trimmed to them.
                    expect.cutFrom = static_cast<double>(at.timestamp) / 1000;
                    expect.cutTo = expect.cutFrom + 0.5;
                    expect.from = expect.cutTo;
                    expect.shift = -0.5;
                    break;
                case Scenario::jump30:
                    for (std::size_t i = middle; i < found.size(); ++i)
                        if (!moveCluster(found[i], 30000)) return false;
                    // Beyond the stated length and its margin: damage, read around.
                    break;
                default: return false;
            }
        }
        testing::damage::write(file, bytes);
        return true;
    }
};

// Where the length shown before preparing is held to the prepared one: a
// stated length that counts from another start, or a damaged last stamp.
bool showsLength(const Row& row, Scenario s) {
    switch (s) {
        case Scenario::beforeStart:
        case Scenario::lateClusterZero:
        case Scenario::mkvmergeLate:
        case Scenario::muxedAhead: return true;
        case Scenario::plain: return row.kind == Kind::matroska;
        case Scenario::lastDamaged:
        case Scenario::lastHourAhead: return row.name == "ogg/vorbis";
        default: return false;
    }
}

std::string stemOf(const Row& row, const char* scenario) {
    std::string stem = row.name + "-" + scenario;
    for (char& c : stem)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return stem;
}

TEST_P(ContentMatrixTest, EveryPieceOnceAtItsStamp) {
    const Row& row = rows()[GetParam()];
    const fsys::path plain = source.at(stemOf(row, "plain") + "." + row.extension);
    for (const ScenarioInfo& info : kScenarios) {
        const std::string label = row.name + " " + info.name;
        SCOPED_TRACE(label);
        if (const std::string why = notApplicable(row, info.scenario); !why.empty()) continue;
        const fsys::path file = info.scenario == Scenario::plain ? plain : source.at(stemOf(row, info.name) + "." + row.extension);
        Expectation expect;
        expect.lead = row.unstatedPriming;
        if (!make(row, info.scenario, file, plain, expect)) {
            ADD_FAILURE() << "could not make " << label;
            continue;
        }
        std::vector<float> ours;
        double shown = 0;
        try {
            shown = service.describe(file).duration;
            ours = testing::readAllMixed(service.prepare(file, std::nullopt)->pcm());
        } catch (const Failure& failure) {
            std::printf("[ content ] %-48s FAIL: refused: %s\n", label.c_str(), failure.description().c_str());
            ADD_FAILURE() << label << " refused: " << failure.description();
            continue;
        }
        // An Ogg page's granule times its end only: a packet lost inside a
        // page is placed to its page, within a packet. An inexact clock is
        // followed within its 0.1 s, and its times are off by up to a packet
        // (Ogg Vorbis at block switches).
        const auto packet = static_cast<std::int64_t>(std::ceil(row.frameSeconds * TimeCodedSignal::kRate));
        const std::int64_t tolerance =
            !row.exact ? 4800 + packet : row.kind == Kind::ogg && info.scenario == Scenario::lost ? packet + 48 : row.exactTolerance;
        const auto report =
            testing::measurePlacement(source.signal, ours, [&](int k) { return expectedAt(expect, k); }, tolerance);
        // Nothing from nowhere: no more time than the source and its shift.
        const double seconds = static_cast<double>(ours.size()) / TimeCodedSignal::kRate;
        const double most = source.signal.seconds() + expect.lead + std::max(0.0, expect.shift) + 0.2;
        // The length shown before preparing is the one preparing gives, for
        // the shapes whose stated lengths a writer or the damage left wrong.
        const bool shownRight = !showsLength(row, info.scenario) || std::abs(shown - seconds) <= kShownTolerance;
        const bool ok = report.ok() && seconds <= most && shownRight;
        std::printf("[ content ] %-48s %s: %.2f s (shown %.2f s), %s\n", label.c_str(), ok ? "ok" : "FAIL", seconds, shown,
                    report.summary().c_str());
        EXPECT_TRUE(report.ok()) << report.summary();
        EXPECT_LE(seconds, most);
        if (showsLength(row, info.scenario)) {
            EXPECT_NEAR(shown, seconds, kShownTolerance);
        }
    }
    std::fflush(stdout);
}

std::string rowName(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name = rows()[info.param].name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Containers, ContentMatrixTest, ::testing::Range<std::size_t>(0, rows().size()), rowName);

}  // namespace
}  // namespace bc
