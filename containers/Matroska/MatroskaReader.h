#pragma once
// The reading layer of Matroska and WebM files held in memory: element
// headers, child lists, value readers, the layout scan of a whole file,
// TrackEntry parsing, block headers and lacing. Elements are described by
// offsets into the bytes, never copied. Pure functions over immutable bytes;
// failures are MatroskaFailure::damaged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "containers/OpusContainer/BlockLacing.h"
#include "containers/OpusContainer/Bytes.h"

namespace bc {

// One element found in the bytes.
struct EBMLElement {
    std::uint32_t id = 0;  // as stored, marker bits included
    std::size_t start = 0;  // offset of the first byte of the ID
    ByteRange data;         // the payload
    // From the first byte of the ID to the end of the payload.
    ByteRange whole() const { return {start, data.end}; }
    bool operator==(const EBMLElement&) const = default;
};

// One TrackEntry as parsed; absent elements leave the defaults.
struct MatroskaTrackEntry {
    EBMLElement element;
    std::int64_t number = 0;
    std::int64_t type = 0;  // 1 video, 2 audio
    std::string codec;
    Bytes codecPrivate;
    std::uint64_t codecDelay = 0;  // nanoseconds
    std::int64_t channels = 1;
    double sampleRate = 8000.0;
    std::int64_t bitDepth = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string name;
    std::string language = "eng";
    Bytes stripHeader;           // header-stripping ContentCompSettings
    bool otherEncoding = false;  // any other compression, or encryption
};

// What the block reader gives for a SimpleBlock or BlockGroup.
struct MatroskaBlockHeader {
    std::int64_t track = 0;
    std::int16_t timecode = 0;  // ticks relative to the Cluster
    bool keyframe = false;
    int lacing = 0;             // 0 none, 1 Xiph, 2 fixed, 3 EBML
    ByteRange frames;           // after the flags byte, to the end of the block
    std::int64_t discardPadding = 0;  // nanoseconds
};

namespace Matroska {

// The result of scanning one file.
struct Layout {
    std::string docType = "matroska";
    EBMLElement ebml;
    std::vector<EBMLElement> level1;  // in the Segment, in file order
    std::optional<EBMLElement> info;  // the last Info
    std::size_t segmentPayloadStart = 0;
    std::uint64_t scale = 1'000'000;  // nanoseconds per tick
    double duration = 0;              // seconds, 0 when unknown
    std::vector<MatroskaTrackEntry> tracks;  // of the last Tracks
};

struct ElementHeader {
    std::uint32_t id = 0;
    std::size_t payloadStart = 0;
    std::uint64_t size = 0;  // 0 when unknown
    bool unknownSize = false;
};

// The eight level-1 IDs that end an unknown-size Cluster.
const std::set<std::uint32_t>& levelOneIDs();

// The header at `offset` (ID of at most 4 bytes); none when unreadable.
std::optional<ElementHeader> elementHeader(ByteView bytes, std::size_t offset);

// Children of [range.start, range.end). The tolerant walk stops quietly at
// the first bad, unknown-size or overlong child; the strict one throws
// damaged("malformed element") there.
std::vector<EBMLElement> children(ByteView bytes, ByteRange range);
std::vector<EBMLElement> strictChildren(ByteView bytes, ByteRange range);

// The children of a Cluster's payload, read past damage as a bad sector or
// random bytes leave it: where a child cannot be read, reaches past the
// Cluster, is no element a Cluster holds, or is a block of no track in
// `tracks`, the walk goes on at the next offset where a SimpleBlock or
// BlockGroup of one of `tracks` starts whose end meets the Cluster's end
// or another such child. Only the damaged bytes are lost.
std::vector<EBMLElement> clusterChildren(ByteView bytes, ByteRange payload, const std::set<std::int64_t>& tracks);

// The track numbers of `tracks`.
std::set<std::int64_t> trackNumbers(const std::vector<MatroskaTrackEntry>& tracks);

// Payload readers. Unsigned: 1 to 8 bytes big-endian, else 0. Float: 8 or 4
// bytes, else 0. String: up to the first zero byte, invalid UTF-8 replaced.
// Signed: two's complement over the payload, 0 when empty.
std::uint64_t readUnsigned(ByteView bytes, ByteRange range);
double readFloat(ByteView bytes, ByteRange range);
std::string readString(ByteView bytes, ByteRange range);
std::int64_t readSigned(ByteView bytes, ByteRange range);

// Scans the EBML header and the Segment's level-1 elements. A quick scan
// stops at the first Cluster once Info and a track list are known; a full
// scan walks every Cluster header (and takes the duration from the last
// Cluster when Info has none).
Layout scanLayout(ByteView bytes, bool fullScan);

// Where an unknown-size Cluster whose payload starts at `start` ends.
std::size_t clusterEnd(ByteView bytes, std::size_t start, std::size_t limit);

// The Timestamp of a Cluster (its first one among the tolerant children), 0
// when missing.
std::uint64_t clusterTimestamp(ByteView bytes, ByteRange payload);

MatroskaTrackEntry parseTrackEntry(ByteView bytes, const EBMLElement& entry);
std::vector<MatroskaTrackEntry> trackEntries(ByteView bytes, ByteRange tracksPayload);

// The header of a SimpleBlock (0xA3) or BlockGroup (0xA0) element; none for
// other IDs, a BlockGroup without Block, or a block too short to hold one.
std::optional<MatroskaBlockHeader> blockHeader(ByteView bytes, std::uint32_t id, ByteRange payload);

// The frames of a block. Lace sizes are read inside the block only.
std::vector<ByteRange> lacedFrames(ByteView bytes, const MatroskaBlockHeader& header);

}  // namespace Matroska

}  // namespace bc
