/*
 * Reads one Ogg page's header and segment table with pread, which leaves the descriptor's own
 * position alone.
 */
#include "platform/media/OggPageEnd.h"

#include <unistd.h>

#include <array>
#include <cstring>

namespace bc::media {

std::optional<OggPageEnd> oggPageEnd(int fd, std::int64_t offset) {
    std::array<unsigned char, 27 + 255> header{};
    if (fd < 0 || offset < 0 || ::pread(fd, header.data(), 27, static_cast<off_t>(offset)) != 27) return std::nullopt;
    if (std::memcmp(header.data(), "OggS", 4) != 0 || header[4] != 0) return std::nullopt;
    std::int64_t granule = 0;
    // Ogg numbers are little-endian, so the loop starts from the highest byte.
    for (int i = 7; i >= 0; --i) granule = granule << 8 | header[6 + static_cast<std::size_t>(i)];
    if (granule < 0) return std::nullopt;  // -1: no packet ends on the page
    const int segments = header[26];
    if (segments == 0 || ::pread(fd, header.data() + 27, static_cast<std::size_t>(segments), static_cast<off_t>(offset + 27)) != segments)
        return std::nullopt;
    std::uint32_t sequence = 0;
    for (int i = 3; i >= 0; --i) sequence = sequence << 8 | header[18 + static_cast<std::size_t>(i)];
    // The segment table starts at byte 27, so with 3 segments its last entry is header[29]. A 255
    // there means the packet goes on; a smaller value ends it.
    return OggPageEnd{granule, header[26 + static_cast<std::size_t>(segments)] == 255, sequence};
}

}  // namespace bc::media
