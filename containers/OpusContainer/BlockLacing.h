#pragma once
// The lacing of Matroska and WebM blocks: splits a block's frame area into
// frames. Shared by the WebM reader and the Matroska reader, which word and
// type their failures differently: the caller passes its detail texts and a
// function that throws its own failure for a detail.

#include <cstddef>
#include <string_view>
#include <vector>

#include "containers/OpusContainer/Bytes.h"

namespace bc {

struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - start; }
    bool operator==(const ByteRange&) const = default;
};

struct LacingTexts {
    std::string_view lacedBlock;  // a laced block with no count byte
    std::string_view fixed;       // fixed-size frames do not divide the area
    std::string_view xiph;        // a Xiph size runs out of block bytes
    std::string_view ebml;        // an EBML size or difference cannot be read
    std::string_view cut;         // a size is negative or passes the block's end
};

// Throws the caller's failure for `detail`; must not return.
using LacingFailure = void (*)(std::string_view detail);

// The frames of the area [start, end) of `bytes` for lacing 0 (none),
// 1 (Xiph), 2 (fixed) or 3 (EBML). The first byte of a laced area is the
// frame count minus one; the last frame is whatever remains (possibly empty).
// EBML lace sizes are vints read within `bytes`. All arithmetic is checked,
// so hostile sizes fail instead of wrapping.
std::vector<ByteRange> lacedFrames(ByteView bytes, std::size_t start, std::size_t end, int lacing,
                                   const LacingTexts& texts, LacingFailure fail);

}  // namespace bc
