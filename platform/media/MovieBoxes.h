#pragma once
// Internal to platform/media: the boxes of an MPEG-4/QuickTime movie read
// from its bytes, for the readers that take a track's own tables from the
// file rather than FFmpeg's reading of them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bc::media::detail {

std::uint64_t bigEndian(const unsigned char* p, int bytes);

// One box inside [at, to) of `data`: its type, and where its payload is.
struct MovieBox {
    std::string_view type;
    std::size_t payload = 0, end = 0;
};
std::optional<MovieBox> boxAt(std::string_view data, std::size_t at, std::size_t to);
// The first child of `parent` of `type`.
std::optional<MovieBox> childBox(std::string_view data, const MovieBox& parent, std::string_view type);

// The largest 'moov' a reader takes whole.
inline constexpr std::uint64_t kMostMovieBytes = std::uint64_t{256} << 20;
// The file's top-level 'moov' box, read whole (bounded); none without one.
std::optional<std::string> movieBox(const std::filesystem::path& path);
// The top-level 'moov' box within `bytes`.
std::optional<MovieBox> findMovie(std::string_view bytes);
// The track ID a 'trak' box states in its 'tkhd'; none when it states none.
std::optional<std::uint32_t> trackIdOf(std::string_view data, const MovieBox& trak);

}  // namespace bc::media::detail
