#pragma once
// One picture of a video, decoded and ready to be shown as it stands: rows of
// 32-bit pixels 0xffRRGGBB in the machine's byte order (what QImage's
// Format_RGB32 reads), already turned and mirrored as the stream's display
// matrix says and scaled to square pixels. HDR pictures are not tone-mapped.

#include "platform/media/MediaTime.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bc::media {

struct VideoFrame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // width × height, row after row, no padding
    MediaTime time;  // presentation time on the recording's timeline

    std::size_t bytesPerLine() const { return std::size_t(width) * sizeof(std::uint32_t); }
    std::uint32_t pixel(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

}  // namespace bc::media
