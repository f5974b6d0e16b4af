#pragma once
// Our own reader of the movie structure of MPEG-4 and QuickTime files: the
// boxes an export's check compares, read without FFmpeg so the check never
// trusts the writer's own opinion of its output.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/errors/Failure.h"

namespace bc::media::isobmff {

// The file is not a movie we can read: no or damaged movie box.
class IsoBmffFailure : public Failure {
public:
    using Failure::Failure;
};

// "avc1" as 0x61766331.
constexpr std::uint32_t fourCC(const char (&text)[5]) {
    return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}
std::string fourCCText(std::uint32_t code);

struct Box {
    std::uint32_t type = 0;
    std::string payload;  // the bytes after the box header
    std::size_t offset = 0;  // where the payload starts within its parent's payload
    // The same box: type and content, wherever it sits.
    bool operator==(const Box& other) const { return type == other.type && payload == other.payload; }
};

struct EditEntry {
    std::int64_t segmentDuration = 0;  // movie timescale
    std::int64_t mediaTime = 0;  // media timescale; -1 for an empty edit
    std::int32_t rate = 0x10000;  // 16.16
    bool operator==(const EditEntry&) const = default;
};

struct SampleEntry {
    std::uint32_t type = 0;  // codec four-character code
    std::vector<Box> children;  // boxes inside a visual sample entry, in order
};

// Colour description of a "colr" box of kind "nclx" or "nclc".
struct Colour {
    int primaries = 2, transfer = 2, matrix = 2;  // 2 = unspecified
    bool fullRange = false;
    bool operator==(const Colour&) const = default;
};

struct Track {
    std::uint64_t headerOffset = 0;  // file offset of the tkhd payload (its version byte)
    std::uint32_t trackId = 0;
    std::uint32_t flags = 0;  // tkhd flags: 1 enabled, 2 in movie, 4 in preview
    std::array<std::int32_t, 9> matrix{};
    std::int16_t volume = 0;  // 8.8
    std::uint64_t duration = 0;  // tkhd, movie timescale
    bool hasEditList = false;
    std::vector<EditEntry> edits;
    std::uint32_t mediaTimescale = 0;
    std::uint64_t mediaDuration = 0;  // mdhd
    std::uint16_t languageCode = 0;  // mdhd as stored (ISO packed or a QuickTime code)
    std::string language;  // three letters of an ISO packed code ("und" too); else empty
    std::uint32_t handler = 0;  // "vide", "soun", "text", "meta", "tmcd", ...
    std::vector<SampleEntry> sampleEntries;
    std::string sampleDescription;  // the "stsd" payload as stored
    std::uint64_t sampleCount = 0;  // from stts
    std::uint64_t sttsDuration = 0;  // sum of sample durations, media timescale

    bool enabled() const { return (flags & 1) != 0; }
    // Presentation start and length in seconds, after the edit list (an
    // absent list presents the whole media from 0; without a movie
    // timescale, the edits have no unit and the media is presented whole).
    double presentationStart(std::uint32_t movieTimescale) const;
    double presentationDuration(std::uint32_t movieTimescale) const;
    // The first sample entry's colour box, if any.
    bool colour(Colour& out) const;
};

struct Movie {
    std::uint32_t timescale = 0;  // 0: the header states none (its tracks' edits then have no unit)
    std::uint64_t duration = 0;  // mvhd, movie timescale
    bool durationUnknown = false;  // mvhd's duration is all ones, as writers leave an unknown length
    std::vector<Track> tracks;  // file order
    double durationSeconds() const { return timescale ? static_cast<double>(duration) / timescale : 0.0; }
    // Whether the movie header states a length at all.
    bool headerUsable() const { return timescale != 0 && !durationUnknown; }
    // The movie's length: the header's, or where it states none, the
    // longest track's (its presentation, or its media without a timescale).
    double lengthSeconds() const;
    const Track* firstTrackOf(std::uint32_t handler) const;
    const Track* trackWithId(std::uint32_t id) const;
};

// Reads the movie box of a file (only it is loaded, at most 256 MiB).
// SystemFailure when the file can't be read, IsoBmffFailure when it holds no
// well-formed movie box.
Movie readMovie(const std::filesystem::path& path);

// Rewrites, in place, the enabled flag and volume of each track of the file
// whose ID has a track in `wanted` (fields of fixed size, so nothing moves),
// then syncs the file. SystemFailure for file errors, IsoBmffFailure when
// the file holds no well-formed movie.
void restoreTrackHeaders(const std::filesystem::path& path, const std::vector<Track>& wanted);

// Gives each video track of `output` the sample description of the track of
// `source` with the same ID and codec, where they differ: the packets are the
// source's, so its description (with boxes FFmpeg drops or rewrites) is the
// right one. Only the movie box changes; it must be the file's last box, else
// nothing is done and false is returned. SystemFailure for file errors,
// IsoBmffFailure for a damaged movie.
bool restoreVideoSampleDescriptions(const std::filesystem::path& output, const std::filesystem::path& source);

// Presents track `trackId` of the file from `emptyDuration` (movie timescale)
// on: an empty edit of that length goes before its one edit, which starts as
// much later in its media and is as much shorter, so every sample it still
// presents plays when it did. Only the movie box changes; it must be the
// file's last box. False, with nothing done, when it is not, or the track
// has no single edit at normal rate longer than that. SystemFailure for file
// errors, IsoBmffFailure for a damaged movie. With `offset`, the track's
// media plays that much later as well (a clock offset every track of the
// source shares, which the track's media left out): only emptyDuration -
// offset of it is skipped.
bool presentTrackLater(const std::filesystem::path& path, std::uint32_t trackId, std::int64_t emptyDuration, std::int64_t offset = 0);

// The same over a whole file's bytes in memory (the fuzzing entry).
Movie parseMovieFile(std::span<const std::uint8_t> bytes);

}  // namespace bc::media::isobmff
