/*
 * Computes the page checksum with a byte-wise lookup table and serialises pages around it.
 * writePage appends a header with a zero checksum, the lacing values and the packet data to one
 * buffer, then runs oggPageCRC over the bytes just added and patches the result in. The sequence
 * number goes up by one per page, so pages must be written in stream order.
 */
#include "containers/OpusContainer/OggPage.h"

#include <array>
#include <stdexcept>

namespace bc {

namespace {

const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            // Eight steps push one byte out of the top; entry 1 becomes 0x04C11DB7, as its bit
            // leaves in the last step.
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    return table;
}

void putLE(Bytes& out, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::uint32_t oggCRC(ByteView bytes, std::uint32_t crc) {
    const auto& table = crcTable();
    for (std::uint8_t b : bytes) crc = table[((crc >> 24) ^ b) & 0xFF] ^ (crc << 8);
    return crc;
}

std::uint32_t oggCRCTableEntry(std::uint8_t index) { return crcTable()[index]; }

std::uint32_t oggPageCRC(ByteView page) {
    // Four zeros stand in for bytes 22 to 25, so the result is the same before and after the
    // checksum is stored, and OggReader can check pages with this function too.
    static constexpr std::uint8_t zeros[4] = {0, 0, 0, 0};
    std::uint32_t crc = oggCRC(page.first(22));
    crc = oggCRC(zeros, crc);
    return oggCRC(page.subspan(26), crc);
}

void OggWriter::writePage(std::span<const ByteView> packets, std::int64_t granule, bool firstPage, bool lastPage) {
    std::size_t segments = 0;
    std::size_t dataBytes = 0;
    for (ByteView packet : packets) {
        segments += oggLacingValues(packet.size());
        dataBytes += packet.size();
    }
    // Comes before the first append, so a throw leaves the buffer and the sequence number as they
    // were.
    if (segments > 255) throw std::logic_error("OggWriter::writePage: more than 255 lacing values");

    const std::size_t start = data_.size();
    data_.reserve(start + 27 + segments + dataBytes);
    for (char c : std::string_view("OggS")) data_.push_back(static_cast<std::uint8_t>(c));
    data_.push_back(0);
    data_.push_back(static_cast<std::uint8_t>((firstPage ? 0x02 : 0) | (lastPage ? 0x04 : 0)));
    putLE(data_, static_cast<std::uint64_t>(granule), 8);
    putLE(data_, serial_, 4);
    putLE(data_, sequence_, 4);
    putLE(data_, 0, 4);
    data_.push_back(static_cast<std::uint8_t>(segments));
    for (ByteView packet : packets) {
        // A value below 255 ends a packet: 510 bytes are stored as 255, 255, 0, and an empty
        // packet as a single 0.
        data_.insert(data_.end(), packet.size() / 255, 255);
        data_.push_back(static_cast<std::uint8_t>(packet.size() % 255));
    }
    for (ByteView packet : packets) appendBytes(data_, packet);

    const std::uint32_t crc = oggPageCRC(ByteView(data_).subspan(start));
    for (int i = 0; i < 4; ++i) data_[start + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    ++sequence_;
}

}  // namespace bc
