/*
 * Builds the starting inputs for fuzzing the Matroska reader: whole files, track lists and block
 * payloads, both well formed and damaged. Small helpers encode elements, and matroskaSeeds()
 * combines the same few pieces in different orders and wrappings, so a change to one helper alters
 * many seeds. Each seed has a name whose prefix tells which kind of input it is.
 */
#include "MatroskaFuzzSeeds.h"

#include "containers/OpusContainer/EBML.h"

namespace bc::fuzz {

namespace {

namespace W = EBMLWriter;

Bytes el(std::uint32_t id, const Bytes& payload) { return W::element(id, payload); }
Bytes uel(std::uint32_t id, std::uint64_t value) { return el(id, W::unsignedBytes(value)); }
Bytes sel(std::uint32_t id, std::string_view text) { return el(id, Bytes(text.begin(), text.end())); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) appendBytes(out, p);
    return out;
}

// A block's payload without its element header, so that callers can wrap it as a SimpleBlock or
// inside a group. 0x82 is track 2 in one byte, and 0x0014 puts it 20 ticks after the Cluster's
// time.
Bytes block(std::uint8_t flags, const Bytes& frames) { return cat({Bytes{0x82, 0x00, 0x14, flags}, frames}); }

// Each entry carries audio settings, video settings and a header-stripping encoding whatever its
// type, so one seed reaches the parsing of all of them.
Bytes entry(std::uint64_t number, std::uint64_t type, std::string_view codec) {
    return el(0xAE, cat({uel(0xD7, number), uel(0x73C5, number), uel(0x83, type), sel(0x86, codec), sel(0x22B59C, "ger"),
                         sel(0x22B59D, "de"), el(0xE1, cat({el(0xB5, W::floatBytes(48000)), uel(0x9F, 2), uel(0x6264, 16)})),
                         el(0xE0, cat({uel(0xB0, 640), uel(0xBA, 360)})),
                         el(0x6D80, el(0x6240, el(0x5034, cat({uel(0x4254, 3), el(0x4255, Bytes{0x0B, 0x77})}))))}));
}

// The flag bits 0x06 choose the lacing, and the first byte after the flags is then the frame count
// minus one. With 0x84, six bytes split into three frames of two. With 0x86, 0x82 states a size of
// 2, 0xBF a difference of 0, and the third frame takes the two bytes left.
Bytes blocks() {
    return cat({el(0xA3, block(0x80, Bytes{1, 2, 3})), el(0xA3, block(0x82, Bytes{2, 3, 4, 1, 2, 3, 4, 5, 6})),
                el(0xA3, block(0x84, Bytes{2, 1, 1, 1, 1, 1, 1})), el(0xA3, block(0x86, Bytes{2, 0x82, 0xBF, 1, 2, 3, 4, 5, 6})),
                el(0xA0, cat({el(0xA1, block(0x00, Bytes{9, 9})), uel(0xFB, 1), el(0x75A2, Bytes{0x10, 0x00})}))});
}

// A SimpleBlock whose size field was overwritten with 01 00 FF FF FF FF FF
// FF, as a bad sector leaves it: a size far beyond the file.
Bytes damagedBlock() { return cat({Bytes{0xA3, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, block(0x80, Bytes{1, 2, 3})}); }

// Keeps the start of the data, rounded down: 101 bytes at 0.6 leave 60. The fraction must lie
// between 0 and 1, or the end would fall outside the data.
Bytes cut(const Bytes& bytes, double fraction) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(bytes.size()) * fraction));
}

}  // namespace

std::vector<std::pair<std::string, Bytes>> matroskaSeeds() {
    const Bytes ebml = el(0x1A45DFA3, cat({uel(0x4286, 1), sel(0x4282, "webm")}));
    const Bytes info = el(0x1549A966, cat({uel(0x2AD7B1, 1000000), el(0x4489, W::floatBytes(1000))}));
    const Bytes tracks = el(0x1654AE6B, cat({entry(1, 1, "V_VP9"), entry(2, 2, "A_OPUS")}));
    // The Cluster starts at tick 40 and its blocks are 20 later, so they play at tick 60, or 60 ms
    // at this scale.
    const Bytes cluster = el(0x1F43B675, cat({uel(0xE7, 40), blocks()}));
    // The size byte 0xFF means unknown, so the ID is written by hand instead of through el(),
    // which states a real size.
    Bytes unknownCluster = {0x1F, 0x43, 0xB6, 0x75, 0xFF};
    appendBytes(unknownCluster, cat({uel(0xE7, 80), blocks()}));
    Bytes unknownSegment = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The empty element after the open Cluster cannot be its child, so it marks where that Cluster
    // ends. A Cluster of known size follows, so both kinds occur in one Segment.
    appendBytes(unknownSegment, cat({info, tracks, unknownCluster, el(0x1254C367, {}), cluster}));
    // Four bytes of padding stand between the header and the Segment, so a reader cannot expect
    // the Segment right after the header.
    const Bytes file = cat({ebml, el(0xEC, Bytes(4, 0)), el(0x18538067, cat({el(0x114D9B74, {}), info, tracks, cluster, cluster}))});
    // The damaged kinds: a block size beyond its Cluster, the file cut
    // short, a Duration far beyond the blocks.
    const Bytes damagedCluster = el(0x1F43B675, cat({uel(0xE7, 80), el(0xA3, block(0x80, Bytes{1, 2, 3})), damagedBlock(),
                                                     el(0xA3, block(0x80, Bytes{4, 5, 6}))}));
    // 600,000 ticks of one millisecond state ten minutes, while the blocks end within the first
    // second.
    const Bytes longInfo = el(0x1549A966, cat({uel(0x2AD7B1, 1000000), el(0x4489, W::floatBytes(600'000))}));
    // Live recordings: Segment and Clusters of unknown size. A block size
    // overwritten before another Cluster is damage; in the last Cluster it
    // reads as a file cut inside its last block.
    const Bytes unknownSegmentHeader = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto liveCluster = [](const Bytes& payload) { return cat({Bytes{0x1F, 0x43, 0xB6, 0x75, 0xFF}, payload}); };
    const Bytes goodBlocks = cat({uel(0xE7, 0), el(0xA3, block(0x80, Bytes{1, 2, 3}))});
    // The damaged block comes last, so what its size runs into depends on the Cluster placed after
    // it.
    const Bytes badBlocks = cat({uel(0xE7, 40), el(0xA3, block(0x80, Bytes{1, 2, 3})), damagedBlock()});
    const Bytes liveStart = cat({ebml, unknownSegmentHeader, info, tracks});
    // The layout seeds are whole files, the tracks seeds are track entries without a file around
    // them, and the blocks seeds are the contents of a Cluster, a block or a group.
    return {
        {"layout-live-damaged-block", cat({liveStart, liveCluster(badBlocks), liveCluster(goodBlocks)})},
        {"layout-live-cut-last-block", cat({liveStart, liveCluster(goodBlocks), liveCluster(badBlocks)})},
        {"layout-file", file},
        {"layout-damaged-block", cat({ebml, el(0x18538067, cat({info, tracks, cluster, damagedCluster, cluster}))})},
        {"layout-cut", cut(file, 0.6)},
        {"layout-long-duration", cat({ebml, el(0x18538067, cat({longInfo, tracks, cluster}))})},
        {"blocks-damaged", cat({uel(0xE7, 5), el(0xA3, block(0x80, Bytes{1, 2, 3})), damagedBlock()})},
        {"layout-live", cat({ebml, unknownSegment})},
        {"layout-noduration", cat({ebml, el(0x18538067, cat({el(0x1549A966, uel(0x2AD7B1, 1)), tracks, cluster}))})},
        {"tracks-list", cat({entry(1, 1, "V_VP9"), entry(2, 2, "A_AAC"), el(0xEC, {})})},
        {"tracks-entry", entry(3, 2, "A_PCM/INT/BIG")},
        {"blocks-cluster", cat({uel(0xE7, 5), blocks()})},
        {"blocks-simple", block(0x86, Bytes{3, 0x81, 0x9F, 0x81, 1, 2, 3, 4})},
        {"blocks-group", cat({el(0xA1, block(0x02, Bytes{3, 1, 255, 2, 7, 7, 7})), el(0x75A2, Bytes{0xFF})})},
    };
}

}  // namespace bc::fuzz
