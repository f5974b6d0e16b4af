/*
 * Walks the size-prefixed boxes of a movie, first on disk and then in memory. movieBox steps over
 * the file's top-level boxes by their headers and loads the 'moov' alone; the rest work on views
 * into such bytes, with offsets counted from the start of the buffer, not from the parent box.
 * boxAt does the bounds checks the others rely on, so a walk from one box's end to the next moves
 * forward and stays in range.
 */
#include "platform/media/MovieBoxes.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace bc::media::detail {

std::uint64_t bigEndian(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

std::optional<MovieBox> boxAt(std::string_view data, std::size_t at, std::size_t to) {
    if (at + 8 > to) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    std::uint64_t size = bigEndian(p, 4);
    std::size_t header = 8;
    if (size == 1) {
        if (at + 16 > to) return std::nullopt;
        size = bigEndian(p + 8, 8);
        header = 16;
    } else if (size == 0) {
        size = to - at;
    }
    // A size below the header's would stall a walk on the same box. Comparing with what is left,
    // not adding to `at` first, keeps a huge 64-bit size from wrapping.
    if (size < header || size > to - at) return std::nullopt;
    return MovieBox{data.substr(at + 4, 4), at + header, at + static_cast<std::size_t>(size)};
}

std::optional<MovieBox> childBox(std::string_view data, const MovieBox& parent, std::string_view type) {
    for (std::optional<MovieBox> box = boxAt(data, parent.payload, parent.end); box; box = boxAt(data, box->end, parent.end))
        if (box->type == type) return box;
    return std::nullopt;
}

std::optional<std::string> movieBox(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    std::optional<std::string> out;
    for (off_t at = 0; at + 8 <= end;) {
        std::array<unsigned char, 16> h{};
        // The last box may be shorter than 16 bytes, so 8 are enough; the zeroed rest makes a
        // missing 64-bit size fail the check below.
        if (::pread(fd, h.data(), h.size(), at) < 8) break;
        std::uint64_t size = bigEndian(h.data(), 4);
        if (size == 1) size = bigEndian(h.data() + 8, 8);
        else if (size == 0) size = static_cast<std::uint64_t>(end - at);
        if (size < 8 || size > static_cast<std::uint64_t>(end - at)) break;
        if (std::string_view(reinterpret_cast<const char*>(h.data() + 4), 4) == "moov") {
            if (size > kMostMovieBytes) break;
            std::string bytes(static_cast<std::size_t>(size), '\0');
            if (::pread(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size())) out = std::move(bytes);
            break;
        }
        at += static_cast<off_t>(size);
    }
    ::close(fd);
    return out;
}

std::optional<MovieBox> findMovie(std::string_view bytes) {
    std::optional<MovieBox> moov = boxAt(bytes, 0, bytes.size());
    while (moov && moov->type != "moov") moov = boxAt(bytes, moov->end, bytes.size());
    return moov;
}

std::optional<std::uint32_t> trackIdOf(std::string_view data, const MovieBox& trak) {
    const auto tkhd = childBox(data, trak, "tkhd");
    if (!tkhd || tkhd->payload + 24 > tkhd->end) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    // Version 1 has 8-byte times: 4 + 8 + 8 = 20, against 4 + 4 + 4 = 12. The 24 bytes required
    // above cover either.
    const std::size_t idAt = tkhd->payload + (p[tkhd->payload] == 1 ? 20 : 12);
    return static_cast<std::uint32_t>(bigEndian(p + idAt, 4));
}

}  // namespace bc::media::detail
