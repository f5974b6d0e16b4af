/*
 * Builds a complete WebM file in memory from finished Opus packets. Elements are assembled from
 * the inside out, because a parent can only be appended once its payload is complete. Info and
 * Tracks go into the segment first, then the packets are grouped into clusters. A running sample
 * position gives each block its time, and the last packet carries the trim when the packets hold
 * more audio than was asked for.
 */
#include "containers/OpusContainer/WebMWriter.h"

#include <stdexcept>

#include "containers/OpusContainer/EBML.h"
#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/SampleTime.h"
#include "containers/OpusContainer/WebMElements.h"

namespace bc::OpusFile {

namespace E = WebMElements;
namespace W = EBMLWriter;

namespace {

// A block stores its time as a signed 16-bit millisecond offset from its cluster, so a cluster may
// not span more than 32,767 ms. Starting a new one after 5 s stays far below that.
constexpr std::int64_t kClusterSamples = 240'000;  // 5 s

void addUnsigned(Bytes& out, std::uint32_t id, std::uint64_t value) { W::appendElement(out, id, W::unsignedBytes(value)); }

void addText(Bytes& out, std::uint32_t id, std::string_view text) { W::appendElement(out, id, byteView(text)); }

void addFloat(Bytes& out, std::uint32_t id, double value) { W::appendElement(out, id, W::floatBytes(value)); }

// Track 1 (0x81), 16-bit relative time, flags, the packet.
Bytes blockPayload(std::int64_t relativeMs, std::uint8_t flags, ByteView packet) {
    // Checked before the narrowing cast, which would otherwise wrap silently and misplace the
    // packet. An offset of 300 ms is 0x012C and is written as the bytes 01 2C.
    if (relativeMs < -32768 || relativeMs > 32767) throw std::logic_error("writeWebM: block time out of range");
    Bytes out;
    out.reserve(4 + packet.size());
    out.push_back(0x81);
    const auto relative = static_cast<std::uint16_t>(static_cast<std::int16_t>(relativeMs));
    out.push_back(static_cast<std::uint8_t>(relative >> 8));
    out.push_back(static_cast<std::uint8_t>(relative));
    out.push_back(flags);
    appendBytes(out, packet);
    return out;
}

}  // namespace

Bytes writeWebM(const OpusHead& head, const PacketList& packets, std::span<const int> samples, std::int64_t frames) {
    if (samples.size() != packets.size()) throw std::logic_error("writeWebM: one sample count per packet");

    Bytes ebml;
    addUnsigned(ebml, E::ebmlVersion, 1);
    addUnsigned(ebml, E::ebmlReadVersion, 1);
    addUnsigned(ebml, E::ebmlMaxIDLength, 4);
    addUnsigned(ebml, E::ebmlMaxSizeLength, 8);
    addText(ebml, E::docType, "webm");
    addUnsigned(ebml, E::docTypeVersion, 4);
    addUnsigned(ebml, E::docTypeReadVersion, 2);

    Bytes info;
    addUnsigned(info, E::timestampScale, 1'000'000);
    addText(info, E::muxingApp, OpusContainerStrings::productName);
    addText(info, E::writingApp, OpusContainerStrings::productName);
    // Duration counts in units of the timestamp scale, here 1,000,000 ns or 1 ms, so 96,000 frames
    // give 2000.0. Pre-skip and trimmed samples are not part of it.
    addFloat(info, E::duration, static_cast<double>(frames) * 1000.0 / 48000.0);

    Bytes audio;
    addFloat(audio, E::samplingFrequency, 48000.0);
    addUnsigned(audio, E::channels, static_cast<std::uint64_t>(head.channels));

    Bytes entry;
    addUnsigned(entry, E::trackNumber, 1);
    addUnsigned(entry, E::trackUID, 1);
    addUnsigned(entry, E::trackType, 2);
    addText(entry, E::codecID, "A_OPUS");
    W::appendElement(entry, E::codecPrivate, head.bytes());
    // Nanoseconds, unlike the millisecond block times: a pre-skip of 312 samples becomes
    // 6,500,000.
    addUnsigned(entry, E::codecDelay, static_cast<std::uint64_t>(samplesToNanoseconds(head.preSkip)));
    addUnsigned(entry, E::seekPreRoll, 80'000'000);
    W::appendElement(entry, E::audio, audio);

    Bytes tracks;
    W::appendElement(tracks, E::trackEntry, entry);

    Bytes segment;
    segment.reserve(packets.totalBytes() + packets.size() * 8 + 1024);
    W::appendElement(segment, E::info, info);
    W::appendElement(segment, E::tracks, tracks);

    std::int64_t total = 0;
    for (int s : samples) total += s;
    // Samples left over after the pre-skip and the wanted frames. Three packets of 960 with a
    // pre-skip of 312 and 2000 frames leave 2880 - 312 - 2000 = 568 to discard. Zero or less means
    // nothing is trimmed.
    const std::int64_t trim = total - head.preSkip - frames;

    Bytes cluster;
    std::int64_t clusterStartSamples = 0;
    std::int64_t clusterMs = 0;
    auto closeCluster = [&] {
        // The first call comes before any packet was added, and the check keeps it from writing an
        // empty cluster.
        if (!cluster.empty()) W::appendElement(segment, E::cluster, cluster);
        cluster.clear();
    };

    std::int64_t start = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // With packets of 960 samples, packets 0 to 249 share a cluster and packet 250, starting
        // at 240,000, opens the next.
        if (i == 0 || start - clusterStartSamples >= kClusterSamples) {
            closeCluster();
            clusterStartSamples = start;
            clusterMs = samplesToMilliseconds(start);
            addUnsigned(cluster, E::timestamp, static_cast<std::uint64_t>(clusterMs));
        }
        // Both times are converted from absolute sample positions, so rounding to milliseconds
        // does not add up over the packets.
        const std::int64_t relative = samplesToMilliseconds(start) - clusterMs;
        // A SimpleBlock has no room for DiscardPadding, so a trimmed last packet needs a
        // BlockGroup. The keyframe flag 0x80 exists only in a SimpleBlock, hence flags of 0 here.
        if (i + 1 == packets.size() && trim > 0) {
            Bytes group;
            W::appendElement(group, E::block, blockPayload(relative, 0x00, packets[i]));
            W::appendElement(group, E::discardPadding, W::signedBytes(samplesToNanoseconds(trim)));
            W::appendElement(cluster, E::blockGroup, group);
        } else {
            W::appendElement(cluster, E::simpleBlock, blockPayload(relative, 0x80, packets[i]));
        }
        start += samples[i];
    }
    closeCluster();

    Bytes out;
    out.reserve(segment.size() + 64);
    W::appendElement(out, E::ebml, ebml);
    W::appendElement(out, E::segment, segment);
    return out;
}

}  // namespace bc::OpusFile
