/*
 * Builds broken or altered media files by patching bytes in memory. The MP4 functions get box
 * offsets from walk() through findBoxes() and overwrite big-endian fields at fixed distances from
 * them. The Matroska functions start with walkClusters(), which reads variable-length integers to
 * list Clusters and SimpleBlocks, then patch at those offsets. Editing functions take the bytes by
 * value, so the caller's original stays intact. Of these, withEdits() is the one that changes the
 * length and so has to correct enclosing box sizes; the others overwrite in place, which keeps
 * offsets collected beforehand valid.
 */
#include "DamageRecipes.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bc::testing::damage {

namespace {

// Each byte goes through unsigned char first, because a plain char of 0x80 or more may be negative
// and its sign bits would flood the upper bytes. 00 00 04 00 gives 1024. The caller must know that
// four bytes exist at `at`.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 | static_cast<unsigned char>(b[at + 3]);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

bool isContainer(const std::string& type) {
    for (const char* name : {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf", "mvex", "moof", "traf", "udta"})
        if (type == name) return true;
    return false;
}

// Visits boxes depth first, so offsets come out in ascending file order and a parent precedes its
// children. withEdits() relies on that order when it goes through the tracks backwards.
void walk(const Bytes& b, std::size_t begin, std::size_t end, const std::string& wanted, std::vector<std::size_t>& found) {
    std::size_t at = begin;
    while (at + 8 <= end) {
        std::uint64_t size = be32(b, at);
        std::size_t header = 8;
        // A 32-bit size of 1 means the real size is in the 64-bit field after the type, which
        // makes the header 16 bytes. A size of 0 means the box runs to the end of its parent.
        if (size == 1 && at + 16 <= end) {
            size = static_cast<std::uint64_t>(be32(b, at + 8)) << 32 | be32(b, at + 12);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        // A size smaller than its own header would stall or loop, and one beyond the parent would
        // read outside it. Either ends this level and keeps what was found so far.
        if (size < header || at + size > end) return;
        const std::string type = b.substr(at + 4, 4);
        if (type == wanted) found.push_back(at);
        if (isContainer(type)) walk(b, at + header, at + static_cast<std::size_t>(size), wanted, found);
        at += static_cast<std::size_t>(size);
    }
}

// EBML: a vint at `at`; its length in bytes, 0 when invalid.
int vintLength(const Bytes& b, std::size_t at) {
    if (at >= b.size()) return 0;
    const auto first = static_cast<unsigned char>(b[at]);
    // The number of leading zero bits in the first byte gives the length: 0x81 is one byte, 0x40
    // two, 0x01 eight. A first byte of 0, or a number running past the end of the data, gives 0.
    for (int n = 1; n <= 8; ++n)
        if (first & (0x80 >> (n - 1))) return at + static_cast<std::size_t>(n) <= b.size() ? n : 0;
    return 0;
}

// IDs are compared with their length marker still in place, sizes and track numbers without it.
// For 40 05 the length is 2, the mask is 0xff >> 2 = 0x3f, and the value is 5 without the marker
// or 0x4005 with it.
std::uint64_t vintValue(const Bytes& b, std::size_t at, int n, bool keepMarker) {
    std::uint64_t v = static_cast<unsigned char>(b[at]);
    if (!keepMarker) v &= (0xffu >> n);
    for (int i = 1; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

std::uint32_t oggPageCrc(std::string_view page) {
    std::uint32_t crc = 0;
    for (unsigned char byte : page) {
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        // Bits go in highest first, starting from 0 and with no final inversion, so the common
        // reflected CRC-32 of zlib gives different results.
        for (int i = 0; i < 8; ++i) crc = crc & 0x80000000u ? crc << 1 ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

Bytes read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes((std::istreambuf_iterator<char>(in)), {});
}

void write(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Rounds down: 1001 bytes at 0.5 keep 500. A fraction above 1 returns all the bytes; it must not
// be negative.
Bytes cutAt(const Bytes& bytes, double fraction) {
    return bytes.substr(0, static_cast<std::size_t>(std::floor(static_cast<double>(bytes.size()) * fraction)));
}

Bytes concatenate(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& part : parts) all += part;
    return all;
}

// The array reference accepts exactly four characters and the terminator, so a type name of the
// wrong length doesn't compile.
std::vector<std::size_t> findBoxes(const Bytes& bytes, const char (&type)[5]) {
    std::vector<std::size_t> found;
    walk(bytes, 0, bytes.size(), type, found);
    return found;
}

Bytes zeroMediaTimescale(Bytes bytes) {
    // mdhd: size, type, version+flags, then (version 0) creation, modification, timescale.
    for (const std::size_t at : findBoxes(bytes, "mdhd")) put32(bytes, at + (bytes[at + 8] == 1 ? 28 : 20), 0);
    return bytes;
}

Bytes chunkOffsetsOutside(Bytes bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    for (const std::size_t at : findBoxes(bytes, "stco")) {
        const std::uint32_t count = be32(bytes, at + 12);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t entry = at + 16 + 4 * static_cast<std::size_t>(i);
            // Adding the file's length puts any offset at or past the end: in a 1000-byte file, 48
            // becomes 1048. The sum has to fit in 32 bits. Only the table's values change, not its
            // entry count.
            put32(bytes, entry, be32(bytes, entry) + size);
        }
    }
    return bytes;
}

Bytes allOnesDurations(Bytes bytes) {
    // Version 0 boxes: mvhd and mdhd keep the duration after creation,
    // modification and timescale; tkhd after creation, modification,
    // track id and a reserved word.
    for (const std::size_t at : findBoxes(bytes, "mvhd"))
        if (bytes[at + 8] == 0) put32(bytes, at + 24, 0xffffffffu);
    for (const std::size_t at : findBoxes(bytes, "mdhd"))
        if (bytes[at + 8] == 0) put32(bytes, at + 24, 0xffffffffu);
    for (const std::size_t at : findBoxes(bytes, "tkhd"))
        if (bytes[at + 8] == 0) put32(bytes, at + 28, 0xffffffffu);
    return bytes;
}

Bytes soundEditStartingLater(Bytes bytes, double seconds) {
    for (const std::size_t trak : findBoxes(bytes, "trak")) {
        const std::size_t end = trak + be32(bytes, trak);
        // This is a text search, so `hdlr` points at the type, 4 bytes into the box, and the
        // handler type lies 12 bytes further on. A match beyond `end` belongs to a later track.
        const std::size_t hdlr = bytes.find("hdlr", trak);
        if (hdlr == std::string::npos || hdlr > end || bytes.compare(hdlr + 12, 4, "soun") != 0) continue;
        const std::size_t mdhd = bytes.find("mdhd", trak) - 4;
        const std::size_t elst = bytes.find("elst", trak) - 4;
        // When a name isn't found, npos - 4 is still far larger than `end`, so the first two tests
        // throw before any byte is read at that offset.
        if (mdhd > end || elst > end || bytes[mdhd + 8] != 0 || bytes[elst + 8] != 0) throw std::runtime_error("no version 0 edit");
        const std::uint32_t scale = be32(bytes, mdhd + 20);
        // Entry: segment duration, then media time.
        const std::size_t mediaTime = elst + 16 + 4;
        // Media time counts in the track's own timescale, not the movie's: 0.5 s at 44100 adds
        // 22050.
        put32(bytes, mediaTime, be32(bytes, mediaTime) + static_cast<std::uint32_t>(std::llround(seconds * scale)));
        return bytes;
    }
    throw std::runtime_error("no sound track");
}

namespace {

// Walks the EBML header, the Segment and its Clusters (all of known size):
// the offsets of every Cluster, and of every SimpleBlock's size field.
struct ClusterWalk {
    // blockSizes and blockPayloads run in parallel: the same index means the same SimpleBlock. A
    // payload offset is where the block's track number starts.
    std::vector<std::size_t> clusters, blockSizes, blockPayloads;
};

ClusterWalk walkClusters(const Bytes& bytes) {
    ClusterWalk walk;
    std::size_t at = 0;
    // Reads one element's ID and size at `p`. It doesn't check that the payload fits in the file,
    // so the callers cap the end themselves.
    auto element = [&](std::size_t p, std::uint64_t& id, std::uint64_t& size, std::size_t& payload) {
        const int idLength = vintLength(bytes, p);
        if (!idLength) return false;
        const int sizeLength = vintLength(bytes, p + static_cast<std::size_t>(idLength));
        if (!sizeLength) return false;
        id = vintValue(bytes, p, idLength, true);
        size = vintValue(bytes, p + static_cast<std::size_t>(idLength), sizeLength, false);
        payload = p + static_cast<std::size_t>(idLength + sizeLength);
        return true;
    };
    std::uint64_t id = 0, size = 0;
    std::size_t payload = 0;
    if (!element(at, id, size, payload) || id != 0x1A45DFA3) throw std::runtime_error("not EBML");
    at = payload + size;
    if (!element(at, id, size, payload) || id != 0x18538067) throw std::runtime_error("no Segment");
    // Capped at the file's length, so a Segment whose stated size runs beyond a cut file is still
    // walked as far as the data goes.
    const std::size_t segmentEnd = std::min<std::size_t>(bytes.size(), payload + size);
    at = payload;
    while (at < segmentEnd && element(at, id, size, payload)) {
        const std::size_t end = std::min<std::size_t>(segmentEnd, payload + size);
        if (id == 0x1F43B675) {
            walk.clusters.push_back(at);
            for (std::size_t child = payload; child < end;) {
                std::uint64_t cid = 0, csize = 0;
                std::size_t cpayload = 0;
                if (!element(child, cid, csize, cpayload)) break;
                // Other children, such as timestamps and BlockGroups, are stepped over by their
                // size. The ID 0xA3 is one byte long, so the size field starts at child + 1.
                if (cid == 0xA3) {
                    walk.blockSizes.push_back(child + 1);
                    walk.blockPayloads.push_back(cpayload);
                }
                child = cpayload + csize;
            }
        }
        at = end;
    }
    return walk;
}

}  // namespace

Bytes damageBlockSize(Bytes bytes, double fraction) {
    const std::vector<std::size_t> sizes = walkClusters(bytes).blockSizes;
    if (sizes.empty()) throw std::runtime_error("no SimpleBlock");
    const auto target = static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction);
    std::size_t best = sizes.front();
    for (const std::size_t s : sizes)
        if ((s > target ? s - target : target - s) < (best > target ? best - target : target - best)) best = s;
    // 0x01 announces an eight-byte size and the rest reads as 2^48 - 1. The 00 keeps it from being
    // all ones, which EBML reserves for an unknown size. Where the old size field was shorter, the
    // write also covers the start of the block's payload.
    const unsigned char broken[8] = {0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::memcpy(bytes.data() + best, broken, sizeof broken);
    return bytes;
}

// The offsets are collected before anything changes, because walkClusters() needs known sizes to
// step from one Cluster to the next. Apply the other Matroska functions first if recipes are
// combined.
Bytes unknownClusterSizes(Bytes bytes) {
    const std::vector<std::size_t> clusters = walkClusters(bytes).clusters;
    if (clusters.empty()) throw std::runtime_error("no Cluster");
    for (const std::size_t cluster : clusters) {
        const std::size_t size = cluster + 4;
        const int n = vintLength(bytes, size);
        // Keeps the length marker and sets the value bits: n = 4 gives 0x1f, n = 8 gives 0x01. The
        // field keeps its width, so nothing after it moves.
        bytes[size] = static_cast<char>(0xffu >> (n - 1));
        for (int i = 1; i < n; ++i) bytes[size + static_cast<std::size_t>(i)] = '\xff';
    }
    return bytes;
}

std::vector<int> simpleBlockTracks(const Bytes& bytes) {
    std::vector<int> tracks;
    for (const std::size_t payload : walkClusters(bytes).blockPayloads) {
        const int n = vintLength(bytes, payload);
        // A track number that isn't a valid vint is reported as -1, so the list still has one
        // entry per SimpleBlock.
        tracks.push_back(n ? static_cast<int>(vintValue(bytes, payload, n, false)) : -1);
    }
    return tracks;
}

Bytes foreignTrackNumber(Bytes bytes, int track, const std::vector<int>& ordinals, unsigned char value) {
    int ordinal = 0;
    std::vector<int> left = ordinals;
    for (const std::size_t payload : walkClusters(bytes).blockPayloads) {
        // Matches one-byte track numbers only: track 1 is stored as 0x81. The ordinal counts
        // matching blocks, including those overwritten here, so the listed ordinals refer to the
        // original file.
        if (static_cast<unsigned char>(bytes[payload]) != (0x80 | track)) continue;
        for (auto it = left.begin(); it != left.end(); ++it)
            if (*it == ordinal) {
                bytes[payload] = static_cast<char>(value);
                left.erase(it);
                break;
            }
        ++ordinal;
    }
    // Each hit removes one entry from `left`. What remains was never reached, or was listed twice,
    // and both throw.
    if (!left.empty()) throw std::runtime_error("fewer blocks than asked for");
    return bytes;
}

}  // namespace bc::testing::damage

namespace bc::testing::damage {

std::vector<OggPageSpan> oggPages(const Bytes& bytes) {
    std::vector<OggPageSpan> pages;
    for (std::size_t at = 0; at + 27 <= bytes.size();) {
        if (bytes.compare(at, 4, "OggS") != 0) return pages;
        const auto segments = static_cast<unsigned char>(bytes[at + 26]);
        // A page is 27 fixed bytes, one length byte per segment, and the segments themselves:
        // lengths 255 and 10 give 27 + 2 + 265 = 294. The last page's size can reach past the end
        // of a cut file.
        std::size_t size = 27 + segments;
        for (unsigned i = 0; i < segments && at + 27 + i < bytes.size(); ++i) size += static_cast<unsigned char>(bytes[at + 27 + i]);
        std::int64_t granule = 0;
        // Copied because offset 6 of a page is seldom aligned for a 64-bit read.
        std::memcpy(&granule, bytes.data() + at + 6, 8);
        pages.push_back({at, size, granule});
        at += size;
    }
    return pages;
}

namespace {

void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    put32(b, at, static_cast<std::uint32_t>(v >> 32));
    put32(b, at + 4, static_cast<std::uint32_t>(v));
}

constexpr std::size_t kNoBox = std::string::npos;

// The box of `type` that is a direct child of the box at `parent`.
std::size_t childBox(const Bytes& b, std::size_t parent, const char (&type)[5]) {
    // Passing kNoBox through lets lookups be chained, such as trak to edts to elst, with one check
    // at the end.
    if (parent == kNoBox) return kNoBox;
    const std::size_t end = parent + be32(b, parent);
    // A size below 8 ends the search, since it would not move past the box header; this includes
    // the special values 0 and 1.
    for (std::size_t at = parent + 8; at + 8 <= end && be32(b, at) >= 8; at += be32(b, at))
        if (b.compare(at + 4, 4, type) == 0) return at;
    return kNoBox;
}

}  // namespace

Bytes withEdits(Bytes bytes, const std::vector<Edit>& edits, bool soundOnly) {
    const auto moovs = findBoxes(bytes, "moov");
    const auto mvhds = findBoxes(bytes, "mvhd");
    if (moovs.size() != 1 || mvhds.size() != 1 || bytes[mvhds[0] + 8] != 0) throw std::runtime_error("no version 0 movie header");
    const std::size_t moov = moovs[0];
    const std::uint32_t movieScale = be32(bytes, mvhds[0] + 20);
    double total = 0;
    for (const Edit& e : edits) total += e.seconds;
    // Edit lengths and the movie and track durations count in the movie's timescale, while media
    // times count in each track's own. Mixing the two would shift the edits.
    const auto movieTicks = [&](double s) { return static_cast<std::uint64_t>(std::llround(s * movieScale)); };
    put32(bytes, mvhds[0] + 24, static_cast<std::uint32_t>(movieTicks(total)));
    // Backwards, so that what is rewritten never moves a track still to come.
    std::vector<std::size_t> traks = findBoxes(bytes, "trak");
    for (auto it = traks.rbegin(); it != traks.rend(); ++it) {
        const std::size_t trak = *it;
        const std::size_t mdia = childBox(bytes, trak, "mdia");
        const std::size_t hdlr = childBox(bytes, mdia, "hdlr"), mdhd = childBox(bytes, mdia, "mdhd");
        const std::size_t tkhd = childBox(bytes, trak, "tkhd"), edts = childBox(bytes, trak, "edts");
        const std::size_t elst = childBox(bytes, edts, "elst");
        if (hdlr == kNoBox || mdhd == kNoBox || tkhd == kNoBox) throw std::runtime_error("a track without its headers");
        // Tracks left alone are skipped before the edit list check, so with soundOnly a picture
        // track needs no edit list.
        if (soundOnly && bytes.compare(hdlr + 16, 4, "soun") != 0) continue;
        if (elst == kNoBox) throw std::runtime_error("a track without an edit list");
        const std::uint32_t mediaScale = be32(bytes, mdhd + (bytes[mdhd + 8] == 1 ? 28 : 20));
        // The media time the track's own first media edit starts at.
        const bool wide = bytes[elst + 8] == 1;
        std::int64_t base = 0;
        for (std::uint32_t i = 0, n = be32(bytes, elst + 12); i < n; ++i) {
            const std::size_t entry = elst + 16 + (wide ? 20 : 12) * i;
            const std::int64_t time = wide ? static_cast<std::int64_t>(std::uint64_t{be32(bytes, entry + 8)} << 32 | be32(bytes, entry + 12))
                                           : static_cast<std::int32_t>(be32(bytes, entry + 4));
            if (time >= 0) {
                base = time;
                break;
            }
        }
        // Builds a version 1 box whatever the old version was: a 16-byte head, then 20 bytes per
        // edit for a 64-bit length, a 64-bit media time and a rate. Two edits make 56 bytes.
        Bytes box(16 + 20 * edits.size(), '\0');
        put32(box, 0, static_cast<std::uint32_t>(box.size()));
        box.replace(4, 4, "elst");
        put32(box, 8, 1u << 24);
        put32(box, 12, static_cast<std::uint32_t>(edits.size()));
        for (std::size_t i = 0; i < edits.size(); ++i) {
            const std::size_t entry = 16 + 20 * i;
            put64(box, entry, movieTicks(edits[i].seconds));
            put64(box, entry + 8,
                  edits[i].mediaSeconds ? static_cast<std::uint64_t>(base + std::llround(*edits[i].mediaSeconds * mediaScale)) : ~std::uint64_t{0});
            // The rate is 16.16 fixed point, so this is normal speed.
            put32(box, entry + 16, 0x10000);
        }
        if (bytes[tkhd + 8] == 0) put32(bytes, tkhd + 28, static_cast<std::uint32_t>(movieTicks(total)));
        const std::size_t old = be32(bytes, elst);
        // May wrap when the new box is smaller, and the 32-bit addition below wraps back: 56 - 76
        // lowers each parent by 20.
        const auto grow = static_cast<std::uint32_t>(box.size() - old);
        // The three boxes around the edit list must grow with it, or a reader would lose its place
        // after it. They start before elst, and their sizes are patched before the replacement
        // moves what follows.
        for (const std::size_t parent : {moov, trak, edts}) put32(bytes, parent, be32(bytes, parent) + grow);
        bytes.replace(elst, old, box);
    }
    return bytes;
}

}  // namespace bc::testing::damage
