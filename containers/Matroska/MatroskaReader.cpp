/*
 * Reads Matroska structure as offsets into the file's bytes. scanLayout comes first: it checks the
 * EBML header, finds the Segment and records its level-1 elements, parsing Info and Tracks on the
 * way. A Cluster's range then goes to clusterChildren with the set from trackNumbers, each block
 * to blockHeader, and that header to lacedFrames. Metadata goes through a strict walk that throws
 * on a malformed child, while block data goes through tolerant ones that stop or search onward.
 * Offsets count from the start of the bytes, so the same view must be passed throughout.
 */
#include "containers/Matroska/MatroskaReader.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "containers/Matroska/MatroskaElements.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaStrings.h"
#include "containers/OpusContainer/EBML.h"

namespace bc::Matroska {

namespace S = MatroskaStrings;
namespace E = MatroskaElements;

namespace {

// Being noreturn, it lets callers use an optional right after a failed check has been sent here.
[[noreturn]] void damaged(std::string_view detail) { throw MatroskaFailure::damaged(std::string(detail)); }

// One step of a child walk: the header at `pos` if it is well formed (ID of
// 1 to 4 bytes with a first byte of at least 0x10, a valid size vint).
struct ChildHeader {
    std::uint32_t id;
    std::size_t payloadStart;
    std::uint64_t size;
    bool unknownSize;
};

std::optional<ChildHeader> childHeader(ByteView bytes, std::size_t pos) {
    // The bounds test must come first, as the second test reads the byte at `pos`.
    if (pos >= bytes.size() || bytes[pos] < 0x10) return std::nullopt;
    const auto header = EBMLReader::readElementHeader(bytes, pos);
    if (!header || header->idLength > 4) return std::nullopt;
    return ChildHeader{static_cast<std::uint32_t>(header->id), header->payloadStart, header->size,
                       header->unknownSize};
}

// Walks [range.start, range.end); `strict` throws where the tolerant walk
// stops.
// The child at `pos` of a range ending at `b`, or none where a child walk
// stops: a bad header, an unknown size, or a child reaching past `b`.
std::optional<EBMLElement> childAt(ByteView bytes, std::size_t pos, std::size_t b) {
    const auto header = childHeader(bytes, pos);
    // The start is compared with `b` before the subtraction, which would otherwise wrap. The size
    // is held against the room left, not added to the start, so a huge 64-bit size cannot
    // overflow. With `b` 100 and a payload at 90, size 10 fits and 11 is refused.
    if (!header || header->unknownSize || header->payloadStart > b || header->size > b - header->payloadStart)
        return std::nullopt;
    return EBMLElement{header->id, pos, {header->payloadStart, header->payloadStart + static_cast<std::size_t>(header->size)}};
}

std::vector<EBMLElement> walk(ByteView bytes, ByteRange range, bool strict) {
    std::vector<EBMLElement> out;
    const std::size_t b = std::min(range.end, bytes.size());
    // The step reads the child just stored, which is there because a failed read leaves the loop
    // first. Even an empty child moves `pos` on by its header, so the walk ends.
    for (std::size_t pos = range.start; pos < b; pos = out.back().data.end) {
        const auto child = childAt(bytes, pos, b);
        if (!child) {
            if (strict) damaged(S::malformedElement);
            break;
        }
        out.push_back(*child);
    }
    return out;
}

// Makes no bounds check of its own: the range must lie inside `bytes`, as the ranges from childAt
// do.
ByteView view(ByteView bytes, ByteRange range) { return bytes.subspan(range.start, range.size()); }

// Integer fields of the data model are signed 64-bit: a value of 2^63 or
// more cannot be represented and only occurs in damaged files.
std::int64_t readCount(ByteView bytes, ByteRange range) {
    const std::uint64_t value = readUnsigned(bytes, range);
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) damaged(S::malformedElement);
    return static_cast<std::int64_t>(value);
}

void parseEncodings(ByteView bytes, ByteRange range, MatroskaTrackEntry& entry) {
    for (const EBMLElement& encoding : strictChildren(bytes, range)) {
        if (encoding.id != E::contentEncoding) continue;
        for (const EBMLElement& part : strictChildren(bytes, encoding.data)) {
            if (part.id == E::contentCompression) {
                // Algorithm and settings may come in either order, so both are gathered before the
                // choice below. A compression part that names no algorithm counts as 0 and sets
                // otherEncoding.
                std::uint64_t algorithm = 0;
                Bytes settings;
                for (const EBMLElement& field : strictChildren(bytes, part.data)) {
                    if (field.id == E::contentCompAlgo) algorithm = readUnsigned(bytes, field.data);
                    else if (field.id == E::contentCompSettings) {
                        const ByteView payload = view(bytes, field.data);
                        settings.assign(payload.begin(), payload.end());
                    }
                }
                if (algorithm == 3) entry.stripHeader = std::move(settings);
                else entry.otherEncoding = true;
            } else if (part.id == E::contentEncryption) {
                entry.otherEncoding = true;
            }
        }
    }
}

// Has the plain function form that bc::lacedFrames takes for reporting errors, so bad lacing ends
// in the same MatroskaFailure as other damage.
void lacingFailure(std::string_view detail) { damaged(detail); }

constexpr LacingTexts kLacingTexts{S::lacedBlock, S::fixedLacing, S::xiphLacing, S::ebmlLacing, S::lacing};

}  // namespace

const std::set<std::uint32_t>& levelOneIDs() {
    // Built on the first call and shared afterwards. clusterEnd takes any of these IDs as the end
    // of a Cluster of unknown size, so adding or dropping one moves where such Clusters stop.
    static const std::set<std::uint32_t> ids{E::seekHead, E::info,     E::tracks, E::cluster,
                                             E::cues,     E::chapters, E::tags,   E::attachments};
    return ids;
}

std::optional<ElementHeader> elementHeader(ByteView bytes, std::size_t offset) {
    const auto header = EBMLReader::readElementHeader(bytes, offset);
    if (!header || header->idLength > 4) return std::nullopt;
    // An unknown size is given as 0, so callers must test the flag before they use the size.
    return ElementHeader{static_cast<std::uint32_t>(header->id), header->payloadStart,
                         header->unknownSize ? 0 : header->size, header->unknownSize};
}

std::vector<EBMLElement> children(ByteView bytes, ByteRange range) { return walk(bytes, range, false); }

std::vector<EBMLElement> strictChildren(ByteView bytes, ByteRange range) { return walk(bytes, range, true); }

namespace {

// A child a Cluster holds, whole: its Timestamp, position fields, padding,
// or a block of one of `tracks`.
bool clusterChild(ByteView bytes, const EBMLElement& child, const std::set<std::int64_t>& tracks) {
    constexpr std::uint32_t position = 0xA7, previousSize = 0xAB, silentTracks = 0x5854;
    switch (child.id) {
    case E::timestamp:
    case position:
    case previousSize:
    case silentTracks:
    case E::voidElement:
    case E::crc32: return true;
    case E::simpleBlock:
    case E::blockGroup: {
        // The track test rejects stray bytes that happen to parse as a block but name a track the
        // file doesn't have.
        const auto block = blockHeader(bytes, child.id, child.data);
        return block && tracks.count(block->track) != 0;
    }
    // An unlisted ID counts as damage even when its header is well formed, and sends
    // clusterChildren searching for the next block.
    default: return false;
    }
}

}  // namespace

// Lists a Cluster's children like children(), but goes on after damage instead of stopping there,
// so one bad stretch doesn't cost the blocks behind it.
std::vector<EBMLElement> clusterChildren(ByteView bytes, ByteRange payload, const std::set<std::int64_t>& tracks) {
    std::vector<EBMLElement> out;
    const std::size_t b = std::min(payload.end, bytes.size());
    const auto whole = [&](std::size_t pos) -> std::optional<EBMLElement> {
        auto child = childAt(bytes, pos, b);
        if (child && clusterChild(bytes, *child, tracks)) return child;
        return std::nullopt;
    };
    for (std::size_t pos = payload.start; pos < b;) {
        if (const auto child = whole(pos)) {
            out.push_back(*child);
            pos = child->data.end;
            continue;
        }
        // Damage: on to the next block that a whole child or the end follows.
        std::size_t next = pos + 1;
        // Starting one byte past the damage guarantees progress. Only the two block types are
        // looked for, and their IDs are one byte long, so a single byte can be compared.
        for (; next < b; ++next) {
            if (bytes[next] != E::simpleBlock && bytes[next] != E::blockGroup) continue;
            const auto candidate = whole(next);
            // One plausible header can occur by chance inside frame data, so a second must agree.
            // A candidate spanning 52 to 80 in a Cluster ending at 200 is taken only if a whole
            // child starts at 80. If no candidate passes, `next` reaches `b` and the outer loop
            // ends.
            if (candidate && (candidate->data.end == b || whole(candidate->data.end))) break;
        }
        pos = next;
    }
    return out;
}

std::set<std::int64_t> trackNumbers(const std::vector<MatroskaTrackEntry>& tracks) {
    std::set<std::int64_t> numbers;
    for (const MatroskaTrackEntry& entry : tracks) numbers.insert(entry.number);
    return numbers;
}

std::uint64_t readUnsigned(ByteView bytes, ByteRange range) {
    // An empty field or one longer than 8 bytes reads as 0 rather than failing. Otherwise the
    // bytes are big-endian: 01 02 gives 258.
    if (range.size() < 1 || range.size() > 8) return 0;
    std::uint64_t value = 0;
    for (std::uint8_t b : view(bytes, range)) value = (value << 8) | b;
    return value;
}

double readFloat(ByteView bytes, ByteRange range) {
    const ByteView payload = view(bytes, range);
    if (payload.size() == 8) {
        std::uint64_t bits = 0;
        for (std::uint8_t b : payload) bits = (bits << 8) | b;
        // The bits are assembled by shifts first, so the result doesn't depend on the machine's
        // byte order. Lengths other than 4 and 8 fall through to 0.
        return std::bit_cast<double>(bits);
    }
    if (payload.size() == 4) {
        std::uint32_t bits = 0;
        for (std::uint8_t b : payload) bits = (bits << 8) | b;
        return static_cast<double>(std::bit_cast<float>(bits));
    }
    return 0;
}

std::string readString(ByteView bytes, ByteRange range) {
    ByteView payload = view(bytes, range);
    // Text ends at the first zero byte, which drops any zero padding that fills up the field.
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(payload.data(), 0, payload.size()));
    if (zero) payload = payload.first(static_cast<std::size_t>(zero - payload.data()));
    return EBMLReader::decodeUTF8Lossy(payload);
}

std::int64_t readSigned(ByteView bytes, ByteRange range) {
    const ByteView payload = view(bytes, range);
    if (payload.empty()) return 0;
    // Starting from all ones carries the sign into the bytes the field leaves out: FF 38 becomes
    // -200, where a start from 0 would give 65336.
    std::uint64_t value = (payload[0] & 0x80) ? ~std::uint64_t(0) : 0;
    for (std::uint8_t b : payload) value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

std::size_t clusterEnd(ByteView bytes, std::size_t start, std::size_t limit) {
    limit = std::min(limit, bytes.size());
    // A child that cannot be read or runs past the end ends a Cluster cut by
    // the end of the file; when Clusters still follow, its header was
    // damaged and would hide the rest of the recording.
    const auto damagedIfClustersFollow = [&](std::size_t from) {
        if (EBMLReader::idOccursAfter(bytes.first(limit), from, E::cluster)) damaged(S::malformedElement);
    };
    std::size_t pos = start;
    while (pos < limit) {
        const auto header = childHeader(bytes, pos);
        if (!header) {
            damagedIfClustersFollow(pos);
            return pos;
        }
        // This test must precede the size checks. The next Cluster may itself have an unknown size
        // or run past `limit`, and would then be handled as a broken child instead of ending this
        // one.
        if (levelOneIDs().count(header->id)) return pos;
        if (header->unknownSize || header->payloadStart > limit || header->size > limit - header->payloadStart) {
            // The search starts after this child's header. If no further Cluster turns up, the
            // child is taken as cut off and the Cluster reaches to `limit`.
            damagedIfClustersFollow(header->payloadStart);
            return limit;
        }
        pos = header->payloadStart + static_cast<std::size_t>(header->size);
    }
    return std::min(pos, limit);
}

std::uint64_t clusterTimestamp(ByteView bytes, ByteRange payload) {
    // The tolerant walk, stopped at the first Timestamp: a Cluster's blocks
    // need not be listed to find it.
    const std::size_t b = std::min(payload.end, bytes.size());
    for (std::size_t pos = payload.start; pos < b;) {
        const auto child = childAt(bytes, pos, b);
        if (!child) break;
        if (child->id == E::timestamp) return readUnsigned(bytes, child->data);
        pos = child->data.end;
    }
    // A Cluster with no readable Timestamp counts as starting at 0.
    return 0;
}

MatroskaTrackEntry parseTrackEntry(ByteView bytes, const EBMLElement& element) {
    MatroskaTrackEntry entry;
    entry.element = element;
    std::string bcp47;
    // Fields may come in any order, and a repeated one replaces the earlier value. Missing ones
    // keep the defaults of MatroskaTrackEntry. The strict walk makes a malformed entry fail the
    // whole parse.
    for (const EBMLElement& child : strictChildren(bytes, element.data)) {
        switch (child.id) {
        case E::trackType: entry.type = readCount(bytes, child.data); break;
        case E::trackNumber: entry.number = readCount(bytes, child.data); break;
        case E::codecDelay: entry.codecDelay = readUnsigned(bytes, child.data); break;
        case E::codecID: entry.codec = readString(bytes, child.data); break;
        case E::name: entry.name = readString(bytes, child.data); break;
        case E::language: entry.language = readString(bytes, child.data); break;
        case E::languageBCP47: bcp47 = readString(bytes, child.data); break;
        case E::codecPrivate: {
            const ByteView payload = view(bytes, child.data);
            entry.codecPrivate.assign(payload.begin(), payload.end());
            break;
        }
        case E::video:
            for (const EBMLElement& field : strictChildren(bytes, child.data)) {
                if (field.id == E::pixelWidth) entry.width = readCount(bytes, field.data);
                else if (field.id == E::pixelHeight) entry.height = readCount(bytes, field.data);
            }
            break;
        case E::audio:
            for (const EBMLElement& field : strictChildren(bytes, child.data)) {
                if (field.id == E::channels) entry.channels = readCount(bytes, field.data);
                else if (field.id == E::bitDepth) entry.bitDepth = readCount(bytes, field.data);
                else if (field.id == E::samplingFrequency) {
                    entry.sampleRate = readFloat(bytes, field.data);
                    // Infinite or NaN rates have no meaning and would poison
                    // every time computed from them.
                    if (!std::isfinite(entry.sampleRate)) damaged(S::malformedElement);
                }
            }
            break;
        case E::contentEncodings: parseEncodings(bytes, child.data, entry); break;
        default: break;
        }
    }
    // Applied after the loop so that the BCP 47 tag wins wherever it stood among the children. An
    // empty one leaves the plain language in place.
    if (!bcp47.empty()) entry.language = bcp47;
    return entry;
}

std::vector<MatroskaTrackEntry> trackEntries(ByteView bytes, ByteRange tracksPayload) {
    std::vector<MatroskaTrackEntry> entries;
    for (const EBMLElement& child : strictChildren(bytes, tracksPayload))
        if (child.id == E::trackEntry) entries.push_back(parseTrackEntry(bytes, child));
    return entries;
}

// Without `fullScan` the scan stops at the first Cluster met once both Info and tracks are known,
// so `level1` may lack whatever follows. With it, the scan goes on through the Segment and can
// estimate a missing duration.
Layout scanLayout(ByteView bytes, bool fullScan) {
    const std::size_t length = bytes.size();
    Layout layout;
    const auto ebml = elementHeader(bytes, 0);
    if (!ebml || ebml->unknownSize || ebml->id != E::ebml || ebml->payloadStart > length ||
        ebml->size > length - ebml->payloadStart)
        damaged(S::notMatroska);
    const std::size_t ebmlEnd = ebml->payloadStart + static_cast<std::size_t>(ebml->size);
    layout.ebml = {E::ebml, 0, {ebml->payloadStart, ebmlEnd}};
    for (const EBMLElement& field : strictChildren(bytes, layout.ebml.data))
        if (field.id == E::docType) layout.docType = readString(bytes, field.data);

    // Top level: skip anything up to the Segment.
    std::size_t pos = ebmlEnd;
    std::optional<ChildHeader> segment;
    for (;;) {
        const auto header = childHeader(bytes, pos);
        if (!header) damaged(S::noSegment);
        if (header->id == E::segment) {
            segment = header;
            break;
        }
        // Without a size there is no way to tell where the next element starts.
        if (header->unknownSize) damaged(S::noSegment);
        // Clamping the size keeps the sum from overflowing. In a file of 1000 bytes a claimed size
        // of 2^50 counts as 1000, which puts `pos` past the end, and the next header read reports
        // a missing Segment.
        pos = header->payloadStart + static_cast<std::size_t>(std::min<std::uint64_t>(header->size, length));
    }
    const std::size_t segmentStart = segment->payloadStart;
    // A Segment of unknown size, or one claiming more than the file holds, runs to the end of the
    // data, so a recording cut short can still be scanned. A payload at 50 claiming 2000 bytes in
    // a 1000-byte file ends at 1000.
    const std::size_t segmentEnd =
        segment->unknownSize || segment->size > length - segmentStart
            ? length
            : segmentStart + static_cast<std::size_t>(segment->size);
    layout.segmentPayloadStart = segmentStart;

    double durationTicks = 0;
    bool haveDuration = false;
    std::uint64_t lastClusterTime = 0;
    pos = segmentStart;
    while (pos < segmentEnd) {
        const auto header = childHeader(bytes, pos);
        // An unreadable header ends the scan without an error and keeps what was found; only a
        // missing track list fails it further down.
        if (!header || header->payloadStart > segmentEnd) break;
        std::size_t end;
        if (header->unknownSize) {
            // Only a Cluster's end can be worked out from its contents, through clusterEnd.
            if (header->id != E::cluster) damaged(S::unknownSize);
            end = clusterEnd(bytes, header->payloadStart, segmentEnd);
        } else {
            // A Cluster that runs past the end (a file cut short) holds
            // its blocks up to the cut.
            if (header->size > length && header->id != E::cluster) break;
            if (header->size > segmentEnd - header->payloadStart) {
                if (header->id != E::cluster) break;
                end = segmentEnd;
            } else {
                end = header->payloadStart + static_cast<std::size_t>(header->size);
            }
        }
        const EBMLElement element{header->id, pos, {header->payloadStart, end}};
        // Recorded before the early stop below, so the Cluster that ends a short scan is still
        // listed.
        layout.level1.push_back(element);
        if (header->id == E::cluster) {
            if (!fullScan && layout.info && !layout.tracks.empty()) break;
            lastClusterTime = clusterTimestamp(bytes, element.data);
        } else if (header->id == E::tracks) {
            layout.tracks = trackEntries(bytes, element.data);
        } else if (header->id == E::info) {
            // A later Info replaces the duration of an earlier one, even if it has none itself.
            // The ticks are converted only after the loop, since the scale may follow them.
            haveDuration = false;
            durationTicks = 0;
            for (const EBMLElement& field : strictChildren(bytes, element.data)) {
                if (field.id == E::duration) {
                    durationTicks = readFloat(bytes, field.data);
                    haveDuration = true;
                } else if (field.id == E::timestampScale) {
                    const std::uint64_t scale = readUnsigned(bytes, field.data);
                    // A scale of 0 would turn every time into 0, so it is raised to 1.
                    layout.scale = scale <= 1 ? 1 : scale;
                }
            }
            // The scale is nanoseconds per tick: 5000 ticks at a scale of 1000000 make 5 seconds.
            layout.duration = haveDuration ? durationTicks * static_cast<double>(layout.scale) / 1e9 : 0;
            // Duration is only a hint; a value with no meaning is "unknown".
            if (!std::isfinite(layout.duration) || layout.duration < 0) layout.duration = 0;
            layout.info = element;
        }
        // An unknown-size Cluster may end where it started (a level-1 ID
        // right away); step over its header then.
        pos = std::max(end, header->payloadStart);
    }
    if (layout.tracks.empty()) damaged(S::noTrackList);
    // The start of the last Cluster stands in for a missing duration. At a scale of 1000000, a
    // last Timestamp of 90000 gives 90 seconds; that Cluster's own length is not counted.
    if (fullScan && layout.duration == 0)
        layout.duration = static_cast<double>(lastClusterTime) * static_cast<double>(layout.scale) / 1e9;
    return layout;
}

std::optional<MatroskaBlockHeader> blockHeader(ByteView bytes, std::uint32_t id, ByteRange payload) {
    MatroskaBlockHeader header;
    ByteRange block;
    if (id == E::simpleBlock) {
        block = payload;
    } else if (id == E::blockGroup) {
        bool found = false;
        // A BlockGroup has its keyframe state settled by its children: it is one unless a
        // ReferenceBlock turns up.
        header.keyframe = true;
        for (const EBMLElement& child : children(bytes, payload)) {
            if (child.id == E::block) {
                block = child.data;
                found = true;
            } else if (child.id == E::referenceBlock) {
                header.keyframe = false;
            } else if (child.id == E::discardPadding) {
                header.discardPadding = readSigned(bytes, child.data);
            }
        }
        if (!found) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Cutting the view at the block's end keeps a truncated track number from borrowing bytes of
    // the next element.
    const auto track = EBMLReader::readVarInt(bytes.first(block.end), block.start, false);
    if (!track) return std::nullopt;
    const std::size_t after = block.start + track->length;
    // Two timecode bytes and one flags byte must follow the track number. Exactly 3 left is
    // accepted and gives an empty frame range.
    if (block.end - after < 3) return std::nullopt;
    header.track = static_cast<std::int64_t>(track->value);  // at most 56 bits
    // The timecode is signed, so the cast through 16 bits matters: FF F6 is -10, not 65526.
    header.timecode = static_cast<std::int16_t>(static_cast<std::uint16_t>((bytes[after] << 8) | bytes[after + 1]));
    const std::uint8_t flags = bytes[after + 2];
    // For a BlockGroup the answer found among its children stands.
    if (id == E::simpleBlock) header.keyframe = (flags & 0x80) != 0;
    // Bits 1 and 2 hold the lacing mode: flags of 86 hex give 3, and in a SimpleBlock also mark a
    // keyframe.
    header.lacing = (flags >> 1) & 3;
    // In a laced block this range still begins with the lace sizes, so it must go through
    // lacedFrames to get the single frames.
    header.frames = {after + 3, block.end};
    return header;
}

std::vector<ByteRange> lacedFrames(ByteView bytes, const MatroskaBlockHeader& header) {
    // Only the block's own bytes: an EBML lace size must not be read from
    // whatever follows the block in the file.
    return bc::lacedFrames(bytes.first(header.frames.end), header.frames.start, header.frames.end, header.lacing,
                           kLacingTexts, lacingFailure);
}

}  // namespace bc::Matroska
