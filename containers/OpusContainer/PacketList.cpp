/*
 * Stores packets back to back and marks only where each one ends, so a packet begins at its
 * predecessor's end.
 */
#include "containers/OpusContainer/PacketList.h"

namespace bc {

ByteView PacketList::operator[](std::size_t index) const {
    std::size_t start = index == 0 ? 0 : ends_[index - 1];
    return ByteView(data_).subspan(start, ends_[index] - start);
}

void PacketList::push_back(ByteView packet) {
    // Leftover open pieces would otherwise become part of this packet.
    discardOpen();
    appendBytes(data_, packet);
    ends_.push_back(data_.size());
}

void PacketList::reserve(std::size_t packets, std::size_t bytes) {
    ends_.reserve(packets);
    data_.reserve(bytes);
}

void PacketList::appendOpen(ByteView piece) { appendBytes(data_, piece); }

}  // namespace bc
