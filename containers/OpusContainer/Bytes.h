#pragma once
// Byte buffers and read-only views over them, as every container reader and
// writer of this module passes them around.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace bc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, e.g. a file read into a std::string.
inline ByteView byteView(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline void appendBytes(Bytes& to, ByteView bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// True when `bytes` begins with the ASCII text `prefix`.
inline bool startsWith(ByteView bytes, std::string_view prefix) {
    if (bytes.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (bytes[i] != static_cast<std::uint8_t>(prefix[i])) return false;
    return true;
}

}  // namespace bc
