#pragma once
// Where an Ogg page's packets end. FFmpeg stamps the first packet of each
// Ogg FLAC page with the granule of the page before it, so after a lost
// page the next one plays in its place; each page's own granule places
// its packets instead.

#include <cstdint>
#include <optional>

namespace bc::media {

struct OggPageEnd {
    std::int64_t granule = -1;  // the end of the last packet completed on the page
    bool continues = false;  // the page's last packet goes on into the next page
    std::uint32_t sequence = 0;  // the page's number in its stream: a jump tells lost pages
};

// The page at byte `offset` of the open file `fd`; none where no page
// with a known granule starts there.
std::optional<OggPageEnd> oggPageEnd(int fd, std::int64_t offset);

}  // namespace bc::media
