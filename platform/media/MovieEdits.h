#pragma once
// A movie track's edit list as its file states it, for the decoder that
// places the track's samples by it: FFmpeg's reading of an edit list lands
// every edit after the first on a packet boundary (an editor's cut plays up
// to a packet early), and an empty edit that every track of the movie
// shares is the file's clock offset (a capture stamped from an hour in),
// which players start after.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace bc::media {

struct MovieEdit {
    std::int64_t duration = 0;  // in the movie's timescale
    std::int64_t mediaTime = -1;  // in the track's timescale; -1: an empty edit
};

struct MovieEdits {
    std::uint32_t movieTimescale = 0;
    std::uint32_t mediaTimescale = 0;
    std::vector<MovieEdit> edits;  // empty: the track has no edit list
    // The empty edit at the start of every track (the shortest), in the
    // movie's timescale: the file's clock offset. 0 when a track has none.
    std::int64_t sharedOffset = 0;

    // Whether the edits show the media in its own order at normal speed,
    // each edit's media after the one before: a decoder reading the media
    // once from its start can place every edit.
    bool inMediaOrder() const;
};

// The edits of track `trackId`, and the movie's shared offset; none when the
// file holds no such track (or no readable movie box).
std::optional<MovieEdits> readMovieEdits(const std::filesystem::path& path, int trackId);
std::optional<MovieEdits> movieEditsFromBytes(std::string_view bytes, int trackId);

}  // namespace bc::media
