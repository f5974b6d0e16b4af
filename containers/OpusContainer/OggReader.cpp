/*
 * Walks the file page by page, verifies each checksum and appends the page's segments to the
 * stream its serial currently maps to. A packet grows as an open tail until a lacing value below
 * 255 closes it, so it can span pages, and granules gets one entry per closed packet. After the
 * walk, the first stream whose opening packet has the prefix is picked, and later matching streams
 * that do not overlap become its links.
 */
#include "containers/OpusContainer/OggReader.h"

#include <unordered_map>

#include "containers/OpusContainer/OggPage.h"
#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/text/Format.h"

namespace bc {

namespace S = OpusContainerStrings;

namespace {

constexpr std::int64_t kNoGranule = -1;

std::uint64_t getLE(ByteView bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
    return value;
}

}  // namespace

OggPacket OggReader::Stream::packet(std::size_t index) const {
    OggPacket p{packets[index], std::nullopt};
    if (granules[index] != kNoGranule) p.granule = granules[index];
    return p;
}

OggReader::Result OggReader::read(ByteView file, std::string_view firstPacketPrefix) {
    std::vector<Stream> streams;
    // Lookup by serial keeps files with very many streams linear.
    std::unordered_map<std::uint32_t, std::size_t> bySerial;

    std::size_t pos = 0;
    while (file.size() - pos >= 27) {
        if (!startsWith(file.subspan(pos), "OggS"))
            throw OpusFileFailure::damaged(std::string(S::notOggPage) + formatInteger(static_cast<std::int64_t>(pos)));
        const std::size_t segments = file[pos + 26];
        const std::size_t lacingStart = pos + 27;
        // Compared by subtraction, which cannot wrap here because at least 27 bytes remain; a page
        // cut short ends the walk and keeps the packets read so far.
        if (file.size() - lacingStart < segments) break;
        std::size_t dataBytes = 0;
        for (std::size_t i = 0; i < segments; ++i) dataBytes += file[lacingStart + i];
        const std::size_t dataStart = lacingStart + segments;
        if (file.size() - dataStart < dataBytes) break;
        const std::size_t pageEnd = dataStart + dataBytes;
        const ByteView page = file.subspan(pos, pageEnd - pos);

        if (oggPageCRC(page) != static_cast<std::uint32_t>(getLE(page, 22, 4)))
            throw OpusFileFailure::damaged(std::string(S::oggChecksum) + formatInteger(static_cast<std::int64_t>(pos)));

        const auto serial = static_cast<std::uint32_t>(getLE(page, 14, 4));
        auto [found, isNew] = bySerial.try_emplace(serial, streams.size());
        // A first page whose serial is taken begins a new stream: a chain
        // may repeat a link (`cat a.opus b.opus a.opus`).
        if (!isNew && (page[5] & 0x02) != 0 && !streams[found->second].packets.empty()) {
            // Later pages with this serial now go to the new stream, while the old one keeps its
            // place in streams.
            found->second = streams.size();
            isNew = true;
        }
        if (isNew) {
            streams.emplace_back();
            streams.back().serial = serial;
            streams.back().firstPage = pos;
        }
        Stream& stream = streams[found->second];
        stream.lastPage = pos;

        // Without the continued flag the page starts a fresh packet, so one left unfinished by the
        // stream's earlier page is dropped instead of being glued to it.
        if ((page[5] & 0x01) == 0) stream.packets.discardOpen();
        const auto granule = static_cast<std::int64_t>(getLE(page, 6, 8));
        bool completed = false;
        std::size_t at = dataStart;
        for (std::size_t i = 0; i < segments; ++i) {
            const std::size_t length = file[lacingStart + i];
            stream.packets.appendOpen(file.subspan(at, length));
            at += length;
            // Lacing values 255, 255, 10 make one packet of 520 bytes, and 255, 0 one of 255; a
            // page ending in 255 leaves its packet open for the stream's next page.
            if (length < 255) {
                stream.packets.closeOpen();
                stream.granules.push_back(kNoGranule);
                completed = true;
            }
        }
        // The position belongs to the last packet that ends on the page: three packets ending on a
        // page with granule 2880 get -1, -1 and 2880.
        if (completed && granule != kNoGranule) stream.granules.back() = granule;
        pos = pageEnd;
    }

    Result result;
    const auto matches = [&](const Stream& stream) {
        return !stream.packets.empty() && startsWith(stream.packets[0], firstPacketPrefix);
    };
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (!matches(streams[i])) continue;
        ByteView first = streams[i].packets[0];
        // Copied out before the stream is moved into the result below.
        result.firstPacket = Bytes(first.begin(), first.end());
        std::size_t previousEnd = streams[i].lastPage;
        for (std::size_t j = i + 1; j < streams.size(); ++j) {
            // With the chosen stream's last page at 9000, a match first seen at 4000 ran alongside
            // it and is passed over; one starting at 12000 becomes a link, and its own last page
            // is the new bound.
            if (!matches(streams[j]) || streams[j].firstPage <= previousEnd) continue;
            previousEnd = streams[j].lastPage;
            streams[j].packets.discardOpen();
            result.links.push_back(std::move(streams[j]));
        }
        streams[i].packets.discardOpen();
        result.stream = std::move(streams[i]);
        return result;
    }
    if (!streams.empty() && !streams.front().packets.empty()) {
        ByteView first = streams.front().packets[0];
        result.firstPacket = Bytes(first.begin(), first.end());
    }
    return result;
}

}  // namespace bc
