/*
 * Turns the edit lists in a movie's 'moov' into the MovieEdits of one track. movieEditsFromBytes
 * visits every 'trak', not just the one asked for, because the shared offset is the shortest
 * leading empty time over all of them; trackEdits parses each. An unreadable list fails the call
 * only in the track asked for; in another track it counts as an offset of 0.
 */
#include "platform/media/MovieEdits.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/media/MovieBoxes.h"

namespace bc::media {

namespace {

using detail::bigEndian;
using detail::childBox;
using detail::MovieBox;

// No edit may reach beyond this many ticks: sums of them stay in int64.
constexpr std::int64_t kMostTicks = std::int64_t{1} << 52;
constexpr std::size_t kMostEdits = 4096;

// An unreadable list may leave the edits parsed before the bad entry in `edits`, so check
// `readable` before using them. A track without a list is readable and has no edits.
struct TrackEdits {
    std::uint32_t id = 0;
    std::uint32_t mediaTimescale = 0;
    std::vector<MovieEdit> edits;
    bool normalRate = true;
    bool readable = true;
};

// Serves 'mvhd' and 'mdhd' alike: both put the timescale after 4 bytes of version and flags and
// two times, of 4 bytes each or, in version 1, of 8.
std::optional<std::uint32_t> timescaleOf(std::string_view data, const MovieBox& header) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t at = header.payload + (p[header.payload] == 1 ? 20 : 12);
    if (header.payload >= header.end || at + 4 > header.end) return std::nullopt;
    return static_cast<std::uint32_t>(bigEndian(p + at, 4));
}

TrackEdits trackEdits(std::string_view data, const MovieBox& trak) {
    TrackEdits track;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    track.id = detail::trackIdOf(data, trak).value_or(0);
    std::optional<MovieBox> mdhd = childBox(data, trak, "mdia");
    if (mdhd) mdhd = childBox(data, *mdhd, "mdhd");
    if (mdhd) track.mediaTimescale = timescaleOf(data, *mdhd).value_or(0);
    std::optional<MovieBox> elst = childBox(data, trak, "edts");
    if (elst) elst = childBox(data, *elst, "elst");
    if (!elst) return track;
    if (elst->payload + 8 > elst->end) {
        track.readable = false;
        return track;
    }
    const bool wide = p[elst->payload] == 1;
    const std::size_t entrySize = wide ? 20 : 12;
    const std::uint64_t count = bigEndian(p + elst->payload + 4, 4);
    // Dividing the room left avoids a product that could overflow: a 32-byte payload leaves 24
    // bytes, enough for two 12-byte entries.
    if (count > kMostEdits || count > (elst->end - elst->payload - 8) / entrySize) {
        track.readable = false;
        return track;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* entry = p + elst->payload + 8 + entrySize * i;
        MovieEdit edit;
        const std::uint64_t duration = wide ? bigEndian(entry, 8) : bigEndian(entry, 4);
        // The narrow form goes through int32 to keep its sign: 0xFFFFFFFF must become -1, an empty
        // edit, and not 4294967295.
        const std::int64_t time = wide ? static_cast<std::int64_t>(bigEndian(entry + 8, 8))
                                       : static_cast<std::int32_t>(bigEndian(entry + 4, 4));
        const std::uint64_t rate = bigEndian(entry + (wide ? 16 : 8), 4);
        // The duration is compared unsigned, before its cast, so a value with the top bit set is
        // refused too.
        if (duration > static_cast<std::uint64_t>(kMostTicks) || time > kMostTicks || time < -1) {
            track.readable = false;
            return track;
        }
        edit.duration = static_cast<std::int64_t>(duration);
        edit.mediaTime = time;
        // The rate is 16.16 fixed point, so 0x10000 is 1.0. An empty edit shows no media, and its
        // rate does not matter.
        if (time >= 0 && rate != 0x10000) track.normalRate = false;
        track.edits.push_back(edit);
    }
    return track;
}

}  // namespace

bool MovieEdits::inMediaOrder() const {
    if (movieTimescale == 0 || mediaTimescale == 0) return false;
    std::int64_t reached = 0;
    for (const MovieEdit& edit : edits) {
        if (edit.mediaTime < 0) continue;
        if (edit.mediaTime < reached) return false;
        // Where this edit's media ends, in track ticks: 500 movie ticks at 1000 a second from
        // media time 0 reach 24000 at 48000, and the next edit may start there or later. The cast
        // drops a fraction of a tick.
        reached = edit.mediaTime + static_cast<std::int64_t>(static_cast<double>(edit.duration) * mediaTimescale / movieTimescale);
    }
    return true;
}

std::optional<MovieEdits> movieEditsFromBytes(std::string_view bytes, int trackId) {
    const std::string_view data = bytes.substr(0, std::min<std::size_t>(bytes.size(), detail::kMostMovieBytes));
    const std::optional<MovieBox> moov = detail::findMovie(data);
    if (!moov) return std::nullopt;
    const auto mvhd = childBox(data, *moov, "mvhd");
    if (!mvhd) return std::nullopt;
    MovieEdits result;
    result.movieTimescale = timescaleOf(data, *mvhd).value_or(0);
    bool found = false;
    std::int64_t shared = std::numeric_limits<std::int64_t>::max();
    for (std::optional<MovieBox> trak = detail::boxAt(data, moov->payload, moov->end); trak; trak = detail::boxAt(data, trak->end, moov->end)) {
        if (trak->type != "trak") continue;
        const TrackEdits track = trackEdits(data, *trak);
        std::int64_t empty = 0;
        for (const MovieEdit& edit : track.edits) {
            if (edit.mediaTime >= 0) break;
            empty += edit.duration;
        }
        // Taken before the track is matched, so that other tracks count. Leading empty times of
        // 3000 and 3500 give 3000; a track without an edit list brings it to 0.
        shared = std::min(shared, track.readable ? empty : 0);
        if (static_cast<int>(track.id) != trackId) continue;
        if (!track.readable || !track.normalRate) return std::nullopt;
        found = true;
        result.mediaTimescale = track.mediaTimescale;
        result.edits = track.edits;
    }
    if (!found) return std::nullopt;
    result.sharedOffset = shared == std::numeric_limits<std::int64_t>::max() ? 0 : shared;
    return result;
}

std::optional<MovieEdits> readMovieEdits(const std::filesystem::path& path, int trackId) {
    const std::optional<std::string> movie = detail::movieBox(path);
    if (!movie) return std::nullopt;
    return movieEditsFromBytes(*movie, trackId);
}

}  // namespace bc::media
