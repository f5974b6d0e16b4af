#pragma once
// Splits a whole Ogg file held in memory into the packets of its logical
// streams and picks the stream whose first packet has a given prefix.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "containers/OpusContainer/Bytes.h"
#include "containers/OpusContainer/PacketList.h"

namespace bc {

// One reassembled packet. `granule` is present only on the last packet
// completed on a page whose granule position is not -1.
struct OggPacket {
    ByteView bytes;
    std::optional<std::int64_t> granule;
};

struct OggReader {
    // One logical stream: its packets in page order.
    struct Stream {
        std::uint32_t serial = 0;
        PacketList packets;
        std::vector<std::int64_t> granules;  // -1 where the packet has none
        // Byte offsets of the stream's first and last page.
        std::size_t firstPage = 0;
        std::size_t lastPage = 0;

        std::size_t size() const { return packets.size(); }
        OggPacket packet(std::size_t index) const;
    };

    struct Result {
        // The first stream whose first packet begins with the prefix.
        std::optional<Stream> stream;
        // That stream's first packet; without a stream, the first packet of
        // the file's first stream (absent when it has none or there is no page).
        std::optional<Bytes> firstPacket;
        // The links that follow `stream` in a chained file (RFC 3533: one
        // stream after another, as `cat a.opus b.opus` makes): later streams
        // with the prefix, each beginning after the last page of the link
        // before it. Streams multiplexed alongside it are not links.
        std::vector<Stream> links;
    };

    // Throws OpusFileFailure::damaged for a missing capture pattern (pages
    // must follow one another without gaps) or a checksum mismatch. A page
    // cut short at the end, fewer than 27 trailing bytes and packets left
    // open are ignored. Time and memory are linear in the input.
    static Result read(ByteView file, std::string_view firstPacketPrefix);
};

}  // namespace bc
