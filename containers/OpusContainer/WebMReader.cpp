#include "containers/OpusContainer/WebMReader.h"

#include <cmath>
#include <cstring>

#include "containers/OpusContainer/EBML.h"
#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "containers/OpusContainer/WebMElements.h"

namespace bc {

namespace S = OpusContainerStrings;
namespace E = WebMElements;

namespace {

[[noreturn]] void fail(std::string_view detail) { throw OpusFileFailure::damaged(std::string(detail)); }

constexpr LacingTexts kLacingTexts{S::webmLacedBlock, S::webmFixedLacing, S::webmXiphLacing, S::webmEBMLLacing,
                                   S::webmLacing};

std::uint64_t readUnsigned(ByteView payload) {
    std::uint64_t value = 0;
    for (std::uint8_t b : payload) value = (value << 8) | b;
    return value;
}

double readFloat(ByteView payload) {
    const std::uint64_t bits = readUnsigned(payload);
    if (payload.size() == 4) {
        const auto narrow = static_cast<std::uint32_t>(bits);
        float value;
        std::memcpy(&value, &narrow, sizeof value);
        return value;
    }
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::int64_t readSigned(ByteView payload) {
    if (payload.empty()) return 0;
    std::uint64_t value = (payload[0] & 0x80) ? ~std::uint64_t(0) : 0;
    for (std::uint8_t b : payload) value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

bool isEntered(std::uint64_t id) {
    return id == E::segment || id == E::cluster || id == E::tracks || id == E::trackEntry || id == E::blockGroup;
}

// A block's frame area; its frames are cut again at the end only for the
// Opus track, so memory follows the number of blocks, not of laced frames.
struct BlockRecord {
    std::uint64_t track;
    std::size_t start;
    std::size_t end;
    int lacing;
    std::int64_t ticks;  // the block's time: its Cluster's Timestamp and its own offset
    std::int64_t discardPadding = 0;  // of the block's last frame
};

}  // namespace

std::vector<ByteRange> WebMReader::lacedFrames(ByteView bytes, std::size_t start, std::size_t end, int lacing) {
    return bc::lacedFrames(bytes, start, end, lacing, kLacingTexts, fail);
}

WebMReader::Result WebMReader::read(ByteView file) {
    // Only the most recent TrackEntry can still change (the walk is flat, so
    // a later track field sets it wherever it appears); earlier ones are
    // folded into what the result needs, keeping memory independent of the
    // number of tracks.
    std::optional<Track> current;
    std::optional<Track> firstOpus;
    std::optional<std::string> firstAudioCodec;
    bool hasVideo = false;
    auto fold = [&] {
        if (!current) return;
        if (!firstOpus && current->codec == "A_OPUS") firstOpus = *current;
        if (!firstAudioCodec && current->type == 2) firstAudioCodec = current->codec;
        if (current->type == 1) hasVideo = true;
    };

    std::vector<BlockRecord> blocks;
    constexpr std::size_t noTarget = static_cast<std::size_t>(-1);
    std::size_t discardTarget = noTarget;
    bool stoppedEarly = false;
    std::uint64_t scale = 1'000'000;
    double durationTicks = 0;
    std::int64_t clusterTicks = 0;

    // The end of the Cluster being walked when its stated size lies within
    // the file: its children must be whole up to it. A child that cannot be
    // read or runs past it is a damaged block, not the end of the file.
    std::size_t pos = 0;
    std::size_t clusterEnd = 0;
    auto insideWholeCluster = [&] { return pos < clusterEnd; };
    auto damagedBlock = [&] { fail(std::string(S::webmDamagedBlock) + std::to_string(pos)); };
    // Damage inside a whole Cluster (random bytes over a block, its size
    // overwritten) costs the damaged bytes only: the walk goes on at the
    // next block whose end meets another block or the Cluster's end.
    auto block = [&](std::size_t at) -> std::optional<std::size_t> {
        if (at >= clusterEnd || (file[at] != E::simpleBlock && file[at] != E::blockGroup)) return std::nullopt;
        const auto h = EBMLReader::readElementHeader(file, at);
        if (!h || !h->fitsBefore(clusterEnd)) return std::nullopt;
        return h->payloadStart + static_cast<std::size_t>(h->size);
    };
    auto resync = [&] {
        for (std::size_t at = pos + 1; at < clusterEnd; ++at)
            if (const auto end = block(at); end && (*end == clusterEnd || block(*end))) {
                pos = at;
                return;
            }
        pos = clusterEnd;
    };

    // Past the first Cluster, an element that cannot be read or runs past
    // the end of the file ends a file cut short; when Clusters still follow
    // it, a damaged size would hide the rest of the recording.
    bool seenCluster = false;
    auto damagedIfClustersFollow = [&](std::size_t from) {
        if (seenCluster && EBMLReader::idOccursAfter(file, from, E::cluster)) damagedBlock();
    };

    while (pos < file.size()) {
        const auto header = EBMLReader::readElementHeader(file, pos);
        if (!header && insideWholeCluster()) {
            resync();
            continue;
        }
        if (!header) {
            damagedIfClustersFollow(pos);
            stoppedEarly = true;
            break;
        }
        if (insideWholeCluster() && !(header->unknownSize && isEntered(header->id)) && !header->fitsBefore(clusterEnd)) {
            resync();
            continue;
        }
        if (header->id == E::cluster) seenCluster = true;
        if (header->id == E::cluster && pos >= clusterEnd)
            clusterEnd = header->fitsBefore(file.size()) ? header->payloadStart + static_cast<std::size_t>(header->size) : 0;
        const bool atStart = pos == 0;
        if (atStart && header->id != E::ebml) fail(S::notWebM);
        if (!atStart && isEntered(header->id)) {
            if (header->id == E::trackEntry) {
                fold();
                current.emplace();
            }
            if (header->id == E::blockGroup) discardTarget = noTarget;
            pos = header->payloadStart;
            continue;
        }
        // A whole Info is entered for its scale and Duration, which the
        // length is checked against.
        if (!atStart && header->id == E::info && header->fitsBefore(file.size())) {
            pos = header->payloadStart;
            continue;
        }
        if (header->unknownSize) fail(S::webmUnknownSize);
        if (!header->fitsBefore(file.size())) {
            damagedIfClustersFollow(header->payloadStart);
            stoppedEarly = true;
            break;
        }
        const std::size_t payloadEnd = header->payloadStart + static_cast<std::size_t>(header->size);
        const ByteView payload = file.subspan(header->payloadStart, payloadEnd - header->payloadStart);

        switch (atStart ? 0 : header->id) {
        case E::trackType:
            if (current) current->type = readUnsigned(payload);
            break;
        case E::codecID:
            if (current) current->codec = EBMLReader::decodeUTF8Lossy(payload);
            break;
        case E::trackNumber:
            if (current) current->number = readUnsigned(payload);
            break;
        case E::codecDelay:
            if (current) current->codecDelay = readUnsigned(payload);
            break;
        case E::codecPrivate:
            if (current) current->codecPrivate.assign(payload.begin(), payload.end());
            break;
        case E::simpleBlock:
        case E::block: {
            const auto track = EBMLReader::readVarInt(file, header->payloadStart, false);
            if (!track || payloadEnd - header->payloadStart < track->length + 3) fail(S::webmMalformedBlock);
            const std::size_t flagsAt = header->payloadStart + track->length + 2;
            const int lacing = (file[flagsAt] >> 1) & 3;
            // Validates the block; lace sizes are read within the block, never
            // from the elements that follow it.
            lacedFrames(file.first(payloadEnd), flagsAt + 1, payloadEnd, lacing);
            const auto offset = static_cast<std::int16_t>(static_cast<std::uint16_t>(file[flagsAt - 2] << 8 | file[flagsAt - 1]));
            blocks.push_back({track->value, flagsAt + 1, payloadEnd, lacing, clusterTicks + offset});
            if (header->id == E::block) discardTarget = blocks.size() - 1;
            else discardTarget = noTarget;
            break;
        }
        case E::timestampScale:
            scale = readUnsigned(payload);
            break;
        case E::timestamp: {
            // Damaged beyond 2^62 ticks, it is held there (the gaps it would
            // open are bounded where they are made).
            const std::uint64_t ticks = readUnsigned(payload);
            clusterTicks = static_cast<std::int64_t>(std::min<std::uint64_t>(ticks, std::uint64_t{1} << 62));
            break;
        }
        case E::duration:
            if (payload.size() == 8 || payload.size() == 4) durationTicks = readFloat(payload);
            break;
        case E::discardPadding:
            if (discardTarget != noTarget) blocks[discardTarget].discardPadding = readSigned(payload);
            break;
        default:
            break;
        }
        pos = payloadEnd;
    }

    Result result;
    if (!current) {
        result.kind = "unknown";
        return result;
    }
    fold();
    if (!firstOpus) {
        if (firstAudioCodec) result.kind = *firstAudioCodec;
        else result.kind = hasVideo ? std::string(S::noAudioKind) : "unknown";
        return result;
    }

    OpusTrack out;
    out.codecPrivate = std::move(firstOpus->codecPrivate);
    out.codecDelay = firstOpus->codecDelay;
    out.hasVideo = hasVideo;
    const double declared = durationTicks * static_cast<double>(scale) / 1e9;
    out.declaredSeconds = std::isfinite(declared) && declared > 0 ? declared : 0;
    bool anyFrame = false;
    bool emptyFrame = false;
    for (const BlockRecord& block : blocks) {
        if (block.track != firstOpus->number || emptyFrame) continue;
        anyFrame = true;
        const auto nanoseconds = static_cast<__int128>(block.ticks) * static_cast<__int128>(scale);
        out.blocks.push_back({out.packets.size(), static_cast<std::int64_t>(std::clamp<__int128>(
                                                      nanoseconds, -(__int128{1} << 62), __int128{1} << 62))});
        for (const ByteRange& frame : lacedFrames(file.first(block.end), block.start, block.end, block.lacing)) {
            out.packets.push_back(file.subspan(frame.start, frame.size()));
            // An empty frame is never a valid Opus packet, so parsing will
            // reject the track at it; keep no more (hostile files could
            // otherwise lace hundreds of empty frames into a few bytes).
            if (frame.size() == 0) {
                emptyFrame = true;
                break;
            }
        }
        out.lastDiscardPadding = block.discardPadding;
    }
    if (stoppedEarly && !anyFrame) fail(S::webmEndsBeforeAudio);
    result.opus = std::move(out);
    return result;
}

}  // namespace bc
