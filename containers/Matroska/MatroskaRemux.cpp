/*
 * Copies a Matroska or WebM file while putting Opus packets in place of one audio track.
 * replaceAudio maps and scans the source, encodes the cleaned audio, has RemuxWriter write the
 * copy and then reads the copy back to check it. The writer goes through the output once, from
 * SeekHead room to Cues, and merges packets with the source's blocks by time, counted in Segment
 * ticks. The Segment size, the SeekHead and, where needed, the Duration are known only at the end
 * and are patched into room left for them. Layout holds offsets into the source bytes, so the
 * mapping must outlive the writing.
 */
#include "containers/Matroska/MatroskaRemux.h"

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaCopyTiming.h"
#include "containers/Matroska/MatroskaElements.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaMappedFile.h"
#include "containers/Matroska/MatroskaReader.h"
#include "containers/Matroska/MatroskaRemuxIndex.h"
#include "containers/Matroska/MatroskaStrings.h"
#include "containers/Matroska/MatroskaTime.h"
#include "containers/OpusContainer/BufferedWriter.h"
#include "containers/OpusContainer/EBML.h"
#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "containers/OpusContainer/SampleTime.h"
#include "containers/OpusContainer/WebMElements.h"
#include "platform/crypto/Sha256.h"
#include "platform/media/AudioFile.h"

namespace bc::Matroska {

namespace S = MatroskaStrings;
namespace E = MatroskaElements;
namespace W = EBMLWriter;

namespace {

// As an upper bound this means that no further Cluster follows, so the last one and the audio-only
// Clusters after it take whatever packets are left.
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kRelativeLimit = 32768;  // block times are signed 16-bit
// Bytes kept at the start of the Segment for the SeekHead, whose positions are known only at the
// end. The SeekHead and the Void behind it must fill exactly this many, or they would run into the
// Info that follows.
constexpr std::size_t kSeekRoom = 200;

// Children of the replaced track's entry that must not survive: those writeTracks writes anew,
// those that describe the old coding, and a CRC-32 that would no longer match. Anything else, such
// as the track's number or language, is carried over.
bool droppedFromEntry(std::uint32_t id) {
    static const std::set<std::uint32_t> ids{E::codecID,         E::codecPrivate,     E::codecDelay,
                                             E::seekPreRoll,     E::audio,            E::defaultDuration,
                                             E::contentEncodings, E::codecName,       E::defaultDecodedFieldDuration,
                                             E::crc32,           E::voidElement};
    return ids.count(id) != 0;
}

// Level-1 elements that write() makes itself or leaves out. A copied SeekHead or Cues would hold
// positions of the source, which do not fit the copy.
bool notCopied(std::uint32_t id) {
    static const std::set<std::uint32_t> ids{E::seekHead, E::info,        E::tracks, E::cluster,
                                             E::cues,     E::voidElement, E::crc32};
    return ids.count(id) != 0;
}

bool getsSeekEntry(std::uint32_t id) { return id == E::chapters || id == E::tags || id == E::attachments; }

// Children of a source Info left out when the copy writes its own Duration.
bool droppedFromInfo(std::uint32_t id) { return id == E::duration || id == E::voidElement || id == E::crc32; }

ByteView slice(ByteView bytes, ByteRange range) { return bytes.subspan(range.start, range.size()); }

// A Void element of exactly `total` bytes (at least 2).
Bytes voidOfLength(std::size_t total) {
    Bytes out;
    // A one-byte size holds at most 126 here, since 127 (all bits set) means unknown size in EBML.
    // A total below 2 would wrap around in this unsigned subtraction.
    if (total - 2 <= 126) {
        out = {0xEC, static_cast<std::uint8_t>(0x80 | (total - 2))};
        out.resize(total, 0);
    } else {
        // Two size bytes make the header three bytes long. For a total of 200 the payload is 197,
        // or 0xC5, so the element starts EC 40 C5. The 14 size bits allow a payload of up to
        // 16,382 bytes.
        out = {0xEC, static_cast<std::uint8_t>(0x40 | ((total - 3) >> 8)), static_cast<std::uint8_t>((total - 3) & 0xFF)};
        out.resize(total, 0);
    }
    return out;
}

// A Cluster's Timestamp as a signed time, damaged beyond 2^63 - 1.
std::int64_t clusterTime(ByteView bytes, const EBMLElement& cluster) {
    return narrowTime(static_cast<Wide>(clusterTimestamp(bytes, cluster.data)));
}

// Writes one copy; write() is meant to run once per object, since next_, the cues and the digests
// are used up or added to as it goes. It keeps references to the layout, the encoded audio and the
// output, which must outlive it.
class RemuxWriter {
public:
    RemuxWriter(ByteView source, const Layout& layout, std::int64_t trackNumber, const OpusFile::Encoded& encoded,
                const CopyTiming& timing, BufferedWriter& out)
        : source_(source), layout_(layout), track_(trackNumber), encoded_(encoded), out_(out),
          contentEnd_(source, layout.tracks, layout.scale) {
        cueTrack_ = cueTrack(layout.tracks, trackNumber);
        tracks_ = trackNumbers(layout.tracks);
        // A recording written live (to a pipe, by a browser) states no
        // length; the copy states the length of what it holds, so that
        // players can show it and seek. So does the copy of one that states
        // more than it holds (cut short, or its writer stopped).
        if (layout.info) stated_ = statedDuration(source, *layout.info);
        // Packet times in Segment ticks on the source's clock: the cleaned
        // audio starts where the replaced track's first sample played; the
        // pre-skip is part of the timeline (announced by CodecDelay).
        const auto scale = static_cast<double>(layout.scale);
        const auto start = static_cast<double>(timing.startNanoseconds());
        times_.reserve(encoded.packets.size());
        std::int64_t count = 0;
        for (int samples : encoded.samples) {
            // Each time is worked out from the running sample count, not by adding rounded
            // lengths, so rounding errors do not pile up. With packets of 120 samples, a start of
            // 0 and a scale of 1,000,000 the exact times 0, 2.5, 5 and 7.5 become 0, 3, 5 and 8.
            times_.push_back(std::llround((start + static_cast<double>(count) * 1e9 / 48000.0) / scale));
            count += samples;
        }
        audioEnd_ = (start + static_cast<double>(encoded.frames) * 1e9 / 48000.0) / scale;
        // Samples the last packet holds beyond the audio. With 51 packets of 960 samples, a
        // pre-skip of 312 and 48,000 frames this is 48,960 - 312 - 48,000 = 648 samples, or 13.5
        // ms, which the player is told to discard.
        const std::int64_t trim = (count - encoded.head.preSkip) - encoded.frames;
        if (trim >= 1) trimNanoseconds_ = samplesToNanoseconds(trim);
        // The track number as an EBML variable-length integer, the form in which it opens each
        // block.
        trackBytes_ = W::sizeBytes(static_cast<std::uint64_t>(trackNumber));
    }

    TrackDigests write(const CancellationCheck& check) {
        out_.copy(source_, 0, layout_.ebml.data.end);
        // The Segment ID, then an eight-byte size field: the marker 0x01 and seven bytes that stay
        // zero until the size is known.
        const Bytes segmentHeader{0x18, 0x53, 0x80, 0x67, 0x01, 0, 0, 0, 0, 0, 0, 0};
        const std::int64_t segmentSizeAt = out_.offset() + 4;
        out_.write(segmentHeader);
        // Seek and Cue positions count from here, the first byte of the Segment's payload, so this
        // must be set before position() is called.
        segmentStart_ = out_.offset();
        out_.write(voidOfLength(kSeekRoom));

        if (!stated_) writeInfoStatingDuration();
        else copyInfo();
        writeTracks();
        // These elements all land ahead of the Clusters, even where the source has them behind,
        // and keep their order among themselves.
        for (const EBMLElement& element : layout_.level1) {
            if (notCopied(element.id)) continue;
            if (getsSeekEntry(element.id)) seek(element.id);
            out_.copy(source_, element.start, element.data.end);
        }

        std::vector<const EBMLElement*> clusters;
        for (const EBMLElement& element : layout_.level1)
            if (element.id == E::cluster) clusters.push_back(&element);
        std::vector<std::int64_t> starts;
        // All Timestamps are read first because each Cluster needs the start of the next one as
        // its bound. A Timestamp out of range thus fails before the first Cluster is written.
        for (const EBMLElement* cluster : clusters) starts.push_back(clusterTime(source_, *cluster));

        // A block can lie at most 32,768 ticks before its Cluster, so packets earlier than that
        // need Clusters of their own. With a first Cluster at 100,000 these are the packets before
        // 67,232. Without source Clusters the bound is so high that the audio-only Clusters take
        // all packets.
        const std::int64_t before = clusters.empty() ? kMaxTime - kRelativeLimit : starts.front() - kRelativeLimit;
        writeAudioOnlyClusters(before);
        for (std::size_t k = 0; k < clusters.size(); ++k) {
            check();
            const std::int64_t next = k + 1 < clusters.size() ? starts[k + 1] : kMaxTime;
            writeCluster(*clusters[k], starts[k], next);
            // Takes the packets that come before the next Cluster but too late for a 16-bit time
            // in this one. With Clusters at 0 and 40,000 these are the packets from 32,768 to
            // 39,999.
            writeAudioOnlyClusters(next);
        }

        if (!cues_.empty()) writeCues();
        // The copied blocks were counted in writeCluster; the new audio may outlast them, so its
        // end has to be counted before the Duration is decided.
        contentEnd_.reach(audioEnd_);
        if (!stated_) out_.patch(durationAt_, W::floatBytes(contentEnd_.ticks()));
        else if (*stated_ > contentEnd_.ticks() + overstatement())
            out_.patch(durationAt_, durationBytes_ == 4 ? floatBytes32(contentEnd_.ticks()) : W::floatBytes(contentEnd_.ticks()));
        const auto segmentSize = static_cast<std::uint64_t>(out_.offset() - segmentStart_);
        Bytes size(7);
        // Big-endian, lowest byte last: a size of 0x1F4 puts F4 in size[6] and 01 in size[5].
        for (int i = 0; i < 7; ++i) size[6 - i] = static_cast<std::uint8_t>(segmentSize >> (8 * i));
        // The offset of 1 leaves the marker byte 0x01 in place, which says that the size field is
        // eight bytes long.
        out_.patch(segmentSizeAt + 1, size);
        // Must come after writeCues, which adds the entry for the Cues to seeks_.
        patchSeekHead();

        TrackDigests result;
        // A track appears in the result only if at least one of its blocks was copied.
        for (auto& [number, digest] : digests_) {
            const auto value = digest.finish();
            result[number] = crypto::toHex(value);
        }
        return result;
    }

private:
    std::int64_t position() const { return out_.offset() - segmentStart_; }
    // Notes the current position, so it has to be called right before the element is written.
    void seek(std::uint32_t id) { seeks_.push_back({id, position()}); }

    // A stated length this much beyond the content is the source's
    // mistake, not its last frame's rounding: 0.1 s, or a tick when coarser.
    double overstatement() const { return std::max(1.0, 1e8 / static_cast<double>(layout_.scale)); }

    // Big-endian single-precision form, for a source Duration of four bytes: the value is
    // overwritten in place and must keep its width.
    static Bytes floatBytes32(double value) {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    }

    // The source's Info verbatim; where its Duration's value lies in the
    // copy is noted, so that an overstated one can be put right at the end.
    void copyInfo() {
        seek(E::info);
        const std::int64_t at = out_.offset();
        // layout_.info is present here, since stated_ is set only when the source has an Info and
        // write() comes here only when stated_ is set.
        out_.copy(source_, layout_.info->start, layout_.info->data.end);
        for (const EBMLElement& child : children(source_, layout_.info->data)) {
            if (child.id != E::duration) continue;
            // The copy is byte for byte, so the value lies as far into the Info as in the source.
            // With the Info at 300 and the value at 340 there, an Info copied to 500 has its value
            // at 540.
            durationAt_ = at + static_cast<std::int64_t>(child.data.start - layout_.info->start);
            durationBytes_ = child.data.size();
        }
    }

    // The source's Info (or, without one, the fields every Info has) with a
    // Duration whose value is patched once every block has been written.
    void writeInfoStatingDuration() {
        Bytes payload;
        if (layout_.info) {
            // The strict walk throws on a malformed child; the tolerant one would stop there and
            // quietly lose the fields behind it.
            for (const EBMLElement& child : strictChildren(source_, layout_.info->data))
                if (!droppedFromInfo(child.id)) appendBytes(payload, slice(source_, child.whole()));
        } else {
            W::appendElement(payload, E::timestampScale, W::unsignedBytes(layout_.scale));
            W::appendElement(payload, WebMElements::muxingApp, byteView(OpusContainerStrings::productName));
            W::appendElement(payload, WebMElements::writingApp, byteView(OpusContainerStrings::productName));
        }
        // Duration must stay the last child: durationAt_ is found by stepping back the eight bytes
        // of its value from the end of the Info.
        W::appendElement(payload, E::duration, W::floatBytes(0));
        seek(E::info);
        out_.write(W::element(E::info, payload));
        durationAt_ = out_.offset() - 8;
    }

    void writeTracks() {
        Bytes payload;
        for (const MatroskaTrackEntry& entry : layout_.tracks) {
            if (entry.number != track_) {
                // Entries of other tracks go over unchanged, as their blocks do.
                appendBytes(payload, slice(source_, entry.element.whole()));
                continue;
            }
            Bytes body;
            for (const EBMLElement& child : strictChildren(source_, entry.element.data))
                if (!droppedFromEntry(child.id)) appendBytes(body, slice(source_, child.whole()));
            W::appendElement(body, E::codecID, byteView("A_OPUS"));
            W::appendElement(body, E::codecPrivate, encoded_.head.bytes());
            // The pre-skip in nanoseconds: 312 samples at 48 kHz give 6,500,000.
            W::appendElement(body, E::codecDelay,
                             W::unsignedBytes(static_cast<std::uint64_t>(samplesToNanoseconds(encoded_.head.preSkip))));
            // 80,000,000 nanoseconds, the 80 ms of decoding ahead that Opus needs after a seek.
            const Bytes preRoll{0x04, 0xC4, 0xB4, 0x00};
            W::appendElement(body, E::seekPreRoll, preRoll);
            Bytes audio;
            W::appendElement(audio, E::samplingFrequency, W::floatBytes(48000.0));
            W::appendElement(audio, E::channels, W::unsignedBytes(static_cast<std::uint64_t>(encoded_.head.channels)));
            W::appendElement(body, E::audio, audio);
            W::appendElement(payload, E::trackEntry, body);
        }
        seek(E::tracks);
        out_.write(W::element(E::tracks, payload));
    }

    void cue(std::int64_t time, std::int64_t track, std::int64_t clusterPosition) {
        // A packet may lie before time 0, but CueTime is unsigned, so such a time is raised to 0.
        cues_.push_back({std::max<std::int64_t>(0, time), track, clusterPosition});
    }

    // Appends the Opus block of packet `next_` to a Cluster whose Timestamp
    // is `clusterStart`.
    void addPacket(Bytes& body, std::int64_t clusterStart, std::int64_t clusterPosition, bool& hasCue) {
        // Packets are used strictly in order and once each; callers check pending() first.
        const std::size_t i = next_++;
        // When the replaced track is the one the Cues follow, no source block can supply the cue,
        // so the Cluster's first packet does.
        if (cueTrack_ == track_ && !hasCue) {
            cue(times_[i], track_, clusterPosition);
            hasCue = true;
        }
        // Block times are two's complement: a packet 20 ticks before the Cluster's Timestamp gets
        // -20, stored as FF EC. The callers see to it that the difference fits 16 bits.
        const auto relative = static_cast<std::uint16_t>(static_cast<std::int16_t>(times_[i] - clusterStart));
        const ByteView packet = encoded_.packets[i];
        // Only the last packet can carry the trim. DiscardPadding exists only in a BlockGroup, so
        // that packet cannot be a SimpleBlock.
        const bool trimmed = i + 1 == encoded_.packets.size() && trimNanoseconds_ >= 1;
        Bytes block = trackBytes_;
        block.push_back(static_cast<std::uint8_t>(relative >> 8));
        block.push_back(static_cast<std::uint8_t>(relative & 0xFF));
        // 0x80 is the keyframe flag of a SimpleBlock. A Block in a BlockGroup has no such flag; it
        // counts as a keyframe because the group names no reference block.
        block.push_back(trimmed ? 0x00 : 0x80);
        appendBytes(block, packet);
        if (!trimmed) {
            W::appendElement(body, E::simpleBlock, block);
            return;
        }
        Bytes group;
        W::appendElement(group, E::block, block);
        W::appendElement(group, E::discardPadding, W::signedBytes(trimNanoseconds_));
        W::appendElement(body, E::blockGroup, group);
    }

    // Must be tested before times_[next_] is read, as fitsAfter() does without a check of its own.
    bool pending() const { return next_ < times_.size(); }
    // The next packet's time fits a block of a Cluster starting at
    // `clusterStart`. It is never too early: the packets left for a Cluster
    // start at its own Timestamp (or, for the first, at most 32,768 ticks
    // before it), since earlier ones went into audio-only Clusters.
    bool fitsAfter(std::int64_t clusterStart) const { return times_[next_] - clusterStart < kRelativeLimit; }

    // The body is complete in memory by now, so the Cluster is written with its exact size and
    // needs no patch.
    void writeClusterBytes(const Bytes& body) {
        Bytes header;
        W::appendElementHeader(header, E::cluster, body.size());
        out_.write(header);
        out_.write(body);
    }

    // Clusters holding only Opus packets, for packets before `bound`.
    void writeAudioOnlyClusters(std::int64_t bound) {
        while (pending() && times_[next_] < bound) {
            // A Timestamp is unsigned, so a packet before 0 goes into a Cluster at 0 with a
            // negative relative time.
            const std::int64_t start = std::max<std::int64_t>(0, times_[next_]);
            const std::int64_t clusterPosition = position();
            Bytes body;
            W::appendElement(body, E::timestamp, W::unsignedBytes(static_cast<std::uint64_t>(start)));
            bool hasCue = false;
            // The first packet goes in without a test, so each round of the outer loop uses up at
            // least one. A Cluster ends where the next packet would lie 32,768 ticks or more after
            // its start.
            do addPacket(body, start, clusterPosition, hasCue);
            while (pending() && times_[next_] < bound && fitsAfter(start));
            writeClusterBytes(body);
        }
    }

    // Rebuilds one source Cluster with its Timestamp kept, so copied blocks keep their relative
    // times and bytes. With a start of 1,000 and a block at timecode 20, waiting packets at 1,000
    // and 1,020 go in before that block, while one at 1,040 waits for a later block or the end of
    // the Cluster.
    void writeCluster(const EBMLElement& cluster, std::int64_t start, std::int64_t next) {
        // Taken before the body is built: nothing reaches the output until writeClusterBytes, so
        // this is where the Cluster's header will start.
        const std::int64_t clusterPosition = position();
        Bytes body;
        body.reserve(cluster.data.size() + 4096);
        W::appendElement(body, E::timestamp, W::unsignedBytes(static_cast<std::uint64_t>(start)));
        bool hasCue = false;
        // Damaged bytes (a block of no track, random bytes over one) belong
        // to nothing the copy holds: the blocks around them are kept.
        for (const EBMLElement& child : clusterChildren(source_, cluster.data, tracks_)) {
            // The Timestamp has been written above; other children, such as a stored position or
            // previous size, would not fit the new layout.
            if (child.id != E::simpleBlock && child.id != E::blockGroup) continue;
            const auto block = blockHeader(source_, child.id, child.data);
            if (!block || block->track == track_) continue;
            // A packet at the time of a source block goes first.
            while (pending() && times_[next_] < next && times_[next_] - start <= block->timecode && fitsAfter(start))
                addPacket(body, start, clusterPosition, hasCue);
            // The sum is made in the wider type, so a start near the 64-bit limit cannot overflow
            // before narrowTime checks it.
            const std::int64_t blockTime = narrowTime(static_cast<Wide>(start) + block->timecode);
            // At most one cue is made per Cluster, at the first keyframe of the cue track. hasCue
            // is shared with addPacket, which sets it when the Opus track is the cue track.
            if (!hasCue && block->track == cueTrack_ && block->keyframe) {
                cue(blockTime, cueTrack_, clusterPosition);
                hasCue = true;
            }
            contentEnd_.add(child, *block, blockTime);
            const ByteView element = slice(source_, child.whole());
            // The digest runs over whole elements, ID and size included, in the order they are
            // copied and across all Clusters.
            digests_[block->track].update(element.data(), element.size());
            appendBytes(body, element);
        }
        while (pending() && times_[next_] < next && fitsAfter(start)) addPacket(body, start, clusterPosition, hasCue);
        writeClusterBytes(body);
    }

    void writeCues() {
        // Noted before the Cues are written, so that the entry points at their first byte.
        seek(E::cues);
        Bytes payload;
        for (const CuePoint& point : cues_) {
            Bytes positions;
            W::appendElement(positions, E::cueTrack, W::unsignedBytes(static_cast<std::uint64_t>(point.track)));
            W::appendElement(positions, E::cueClusterPosition,
                             W::unsignedBytes(static_cast<std::uint64_t>(point.position)));
            Bytes body;
            W::appendElement(body, E::cueTime, W::unsignedBytes(static_cast<std::uint64_t>(point.time)));
            W::appendElement(body, E::cueTrackPositions, positions);
            W::appendElement(payload, E::cuePoint, body);
        }
        out_.write(W::element(E::cues, payload));
    }

    void patchSeekHead() {
        Bytes payload;
        for (const auto& [id, at] : seeks_) {
            Bytes body;
            W::appendElement(body, E::seekID, W::idBytes(id));
            W::appendElement(body, E::seekPosition, W::unsignedBytes(static_cast<std::uint64_t>(at)));
            W::appendElement(payload, E::seek, body);
        }
        Bytes head = W::element(E::seekHead, payload);
        // At least two bytes must be left over, since no Void can be shorter. A SeekHead of 198
        // bytes just fits; one of 199 would leave a gap of one byte that no element can fill.
        if (head.size() > kSeekRoom - 2) throw MatroskaFailure::outputCheckFailed(std::string(S::seekIndexTooLarge));
        appendBytes(head, voidOfLength(kSeekRoom - head.size()));
        out_.patch(segmentStart_, head);
    }

    ByteView source_;
    const Layout& layout_;
    std::int64_t track_;
    const OpusFile::Encoded& encoded_;
    BufferedWriter& out_;
    std::int64_t cueTrack_;
    std::set<std::int64_t> tracks_;
    // One time per packet, in Segment ticks; the index is that of encoded_.packets.
    std::vector<std::int64_t> times_;
    std::int64_t trimNanoseconds_ = 0;
    Bytes trackBytes_;
    // The first packet not yet written. It only moves forward, through the source's Clusters and
    // the audio-only ones alike.
    std::size_t next_ = 0;
    std::int64_t segmentStart_ = 0;
    // Element IDs with their positions in the Segment, in the order written.
    std::vector<std::pair<std::uint32_t, std::int64_t>> seeks_;
    std::vector<CuePoint> cues_;
    std::map<std::int64_t, crypto::Sha256> digests_;
    ContentEnd contentEnd_;
    double audioEnd_ = 0;  // ticks
    std::optional<double> stated_;  // the source's Duration, ticks
    std::int64_t durationAt_ = 0;  // file offset of the copy's Duration value
    std::size_t durationBytes_ = 8;
};

}  // namespace

TrackDigests writeReplacingAudio(ByteView source, std::int64_t trackNumber, const OpusFile::Encoded& encoded,
                                 const std::filesystem::path& output, const CancellationCheck& check) {
    // A full scan is needed: a quick one stops at the first Cluster, and the writer has to see
    // them all.
    const Layout layout = scanLayout(source, true);
    CopyTiming fromZero;
    fromZero.scale = layout.scale;
    return writeReplacingAudio(source, layout, trackNumber, encoded, fromZero, output, check);
}

TrackDigests writeReplacingAudio(ByteView source, const Layout& layout, std::int64_t trackNumber,
                                 const OpusFile::Encoded& encoded, const CopyTiming& timing,
                                 const std::filesystem::path& output, const CancellationCheck& check) {
    bool found = false;
    for (const MatroskaTrackEntry& entry : layout.tracks)
        if (entry.number == trackNumber && entry.type == 2) found = true;
    // Checked before the output is opened, so a wrong track number creates no file.
    if (!found) throw MatroskaFailure::noAudio();

    BufferedWriter out(output, [](int) { throw MatroskaFailure::damaged(std::string(S::couldNotCreate)); });
    try {
        RemuxWriter writer(source, layout, trackNumber, encoded, timing, out);
        TrackDigests digests = writer.write(check);
        out.close();
        return digests;
    } catch (...) {
        // Closes the file without letting a second failure hide the first, which is then passed on
        // to the caller.
        out.closeQuietly();
        throw;
    }
}

namespace {

// The cleaned audio from frame `from` on, coded as Opus.
OpusFile::Encoded encodeFrom(const std::filesystem::path& cleaned, std::int64_t from, int bitRate,
                             const CancellationCheck& check) {
    media::AudioFileReader file(cleaned);
    if (file.sampleRate() != 48000.0 || file.channels() < 1 || file.channels() > 2)
        throw OpusFileFailure::unsupportedChannels(file.channels());
    // Keeps the count of remaining frames from going negative: a file of 500 frames with `from` at
    // 800 leaves 0 to encode.
    std::int64_t position = std::min(from, file.frames());
    return OpusFile::encodeAudio(file.channels(), file.frames() - position,
                                 [&] { return OpusFile::readChunk(file, position); }, bitRate, check);
}

// The copy's SeekHead must fit the room the writer keeps for it: one entry
// for Info, Tracks, Cues and each Chapters, Tags and Attachments, each
// position counted at the most bytes a copy of this source can need.
void requireSeekRoom(ByteView source, const Layout& layout) {
    std::size_t entries = 3;
    for (const EBMLElement& element : layout.level1)
        if (getsSeekEntry(element.id)) ++entries;
    // Twice the source's size and 16 MiB more, taken as the farthest position, because a larger
    // number needs more bytes in its entry.
    const Bytes farthest = W::unsignedBytes(static_cast<std::uint64_t>(source.size()) * 2 + (1u << 24));
    Bytes seek;
    // The IDs that get an entry are all four bytes long, so this one gives the right size for
    // each.
    W::appendElement(seek, E::seekID, W::idBytes(E::attachments));
    W::appendElement(seek, E::seekPosition, farthest);
    Bytes payload;
    for (std::size_t i = 0; i < entries; ++i) W::appendElement(payload, E::seek, seek);
    // The same limit as in patchSeekHead, tested before the audio is encoded and the copy written,
    // so that a lack of room shows early.
    if (W::element(E::seekHead, payload).size() > kSeekRoom - 2)
        throw MatroskaFailure::outputCheckFailed(std::string(S::seekIndexTooLarge));
}

// The members are initialised in the order declared and build on each other: the layout is scanned
// from the mapping, and the timing needs both. Changing their order would read a member before it
// exists.
struct Source {
    MappedFile mapped;
    Layout layout;
    CopyTiming timing;
    explicit Source(const std::filesystem::path& path, std::int64_t trackNumber)
        : mapped(path), layout(scanLayout(mapped.bytes(), true)), timing(copyTiming(mapped.bytes(), layout, trackNumber)) {
        requireSeekRoom(mapped.bytes(), layout);
    }
};

}  // namespace

// Builds a Source and drops it: the mapping, scan, timing and seek room checks that replaceAudio
// starts with run here without encoding or writing, and a failure is thrown.
void requireCopyable(const std::filesystem::path& source, std::int64_t trackNumber) { Source checked(source, trackNumber); }

void replaceAudio(const std::filesystem::path& source, std::int32_t trackNumber,
                  const std::filesystem::path& cleanedAudio, const std::filesystem::path& output, int bitRate,
                  const CancellationCheck& check, const DecodedAudioSink& decoded) {
    // These outlive the inner block, which ends the mapping of the source and frees the encoded
    // packets before the copy is checked.
    TrackDigests digests;
    std::size_t packets = 0;
    std::int64_t frames = 0;
    CleanedOrigin origin;
    origin.cleaned = cleanedAudio;
    {
        const Source read(source, trackNumber);
        origin.timing = read.timing;
        // The lead frames lie before the track's first sample and are left out, so frame
        // leadFrames of the cleaned audio becomes the copy's first.
        const OpusFile::Encoded encoded = encodeFrom(cleanedAudio, origin.timing.leadFrames, bitRate, check);
        digests = writeReplacingAudio(read.mapped.bytes(), read.layout, trackNumber, encoded, origin.timing, output, check);
        packets = encoded.packets.size();
        frames = encoded.frames;
        origin.samples = encoded.samples;
    }
    // Runs only after the output has been closed. If it throws, the copy stays on disk and the
    // caller has to deal with it.
    verifyReplacedAudio(output, trackNumber, digests, packets, frames, check, decoded, origin);
}

}  // namespace bc::Matroska
