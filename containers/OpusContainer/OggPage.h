#pragma once
// Ogg pages (RFC 3533): the page checksum and the writer of whole pages.

#include <cstdint>
#include <span>

#include "containers/OpusContainer/Bytes.h"

namespace bc {

// CRC-32 of Ogg: polynomial 0x04C11DB7, MSB first, initial 0, no reflection,
// no final XOR. `crc` continues an earlier value.
std::uint32_t oggCRC(ByteView bytes, std::uint32_t crc = 0);

// Entry `index` of the checksum table (built once per process).
std::uint32_t oggCRCTableEntry(std::uint8_t index);

// The checksum of a whole page as stored at bytes 22-25: computed with the
// checksum field taken as zeros. Requires page.size() >= 27.
std::uint32_t oggPageCRC(ByteView page);

// Writes the pages of one logical stream into a growing buffer.
class OggWriter {
public:
    explicit OggWriter(std::uint32_t serial) : serial_(serial) {}

    // Appends one page holding the whole `packets`, with header type 0x02 when
    // `firstPage`, 0x04 when `lastPage`. The packets must need at most 255
    // lacing values in total (a programming error otherwise).
    void writePage(std::span<const ByteView> packets, std::int64_t granule, bool firstPage, bool lastPage);

    std::uint32_t serial() const { return serial_; }
    std::uint32_t sequence() const { return sequence_; }
    const Bytes& data() const { return data_; }
    Bytes take() { return std::move(data_); }

private:
    Bytes data_;
    std::uint32_t serial_;
    std::uint32_t sequence_ = 0;
};

// Lacing values a packet of `length` bytes needs: floor(length / 255) + 1.
inline std::size_t oggLacingValues(std::size_t length) { return length / 255 + 1; }

}  // namespace bc
