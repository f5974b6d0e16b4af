/*
 * Lays out an Ogg Opus stream by giving OggWriter one page for the head and one for the tags, then
 * grouping the packets into audio pages. The loop flushes a page before adding the packet that
 * would not fit, so when there are packets at least one is still pending at the end, and the final
 * page can carry the end flag.
 */
#include "containers/OpusContainer/OggOpusWriter.h"

#include <stdexcept>
#include <vector>

#include "containers/OpusContainer/OggPage.h"
#include "containers/OpusContainer/OpusContainerStrings.h"
#include "platform/crypto/Random.h"

namespace bc::OpusFile {

namespace {

constexpr std::size_t kPacketsPerPage = 50;

std::uint32_t randomSerial() {
    for (;;) {
        std::uint8_t raw[4];
        crypto::fillRandom(raw, sizeof raw);
        std::uint32_t value = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (std::uint32_t(raw[3]) << 24);
        // Uniform over 0...0xFFFFFFFE, then + 1, so never 0.
        if (value != 0xFFFFFFFFu) return value + 1;
    }
}

}  // namespace

Bytes writeOgg(const OpusHead& head, const PacketList& packets, std::span<const int> samples, std::int64_t frames) {
    return writeOgg(head, packets, samples, frames, randomSerial());
}

Bytes writeOgg(const OpusHead& head, const PacketList& packets, std::span<const int> samples, std::int64_t frames,
               std::uint32_t serial) {
    if (samples.size() != packets.size()) throw std::logic_error("writeOgg: one sample count per packet");
    OggWriter writer(serial);
    const Bytes headBytes = head.bytes();
    const ByteView headPage[] = {headBytes};
    writer.writePage(headPage, 0, true, false);
    const Bytes tags = OpusTags::bytes(OpusContainerStrings::productName);
    const ByteView tagsPage[] = {tags};
    writer.writePage(tagsPage, 0, false, false);

    std::vector<ByteView> page;
    std::size_t lacing = 0;
    std::int64_t placed = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const ByteView packet = packets[i];
        const std::size_t needed = oggLacingValues(packet.size());
        // Checked before the packet joins the page: with 250 lacing values pending, a 1300-byte
        // packet needs 6 and so starts a new page.
        if (!page.empty() && (page.size() >= kPacketsPerPage || lacing + needed >= 256)) {
            writer.writePage(page, placed, false, false);
            page.clear();
            lacing = 0;
        }
        page.push_back(packet);
        lacing += needed;
        placed += samples[i];
    }
    // The end position may fall short of the decoded total, which trims the tail: 120 packets of
    // 960 samples make 115200, but pre-skip 312 and 114000 frames give 114312, so the last 888
    // samples are dropped.
    writer.writePage(page, head.preSkip + frames, false, true);
    return writer.take();
}

}  // namespace bc::OpusFile
