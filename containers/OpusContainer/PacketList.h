#pragma once
// An ordered list of packets kept in one contiguous buffer. Readers of
// outside files build their packet lists this way so that memory stays a
// small multiple of the file's size, however small the packets are.

#include <cstddef>
#include <vector>

#include "containers/OpusContainer/Bytes.h"

namespace bc {

class PacketList {
public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    ByteView operator[](std::size_t index) const;
    ByteView back() const { return (*this)[size() - 1]; }
    // Bytes of all complete packets.
    std::size_t totalBytes() const { return ends_.empty() ? 0 : ends_.back(); }

    void push_back(ByteView packet);
    void reserve(std::size_t packets, std::size_t bytes);

    // A packet assembled piece by piece (Ogg segments): append pieces, then
    // close it into a packet or discard it. Complete packets are unaffected.
    void appendOpen(ByteView piece);
    void closeOpen() { ends_.push_back(data_.size()); }
    void discardOpen() { data_.resize(totalBytes()); }

    bool operator==(const PacketList& other) const = default;

private:
    Bytes data_;
    std::vector<std::size_t> ends_;
};

}  // namespace bc
