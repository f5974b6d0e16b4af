#pragma once
// Recipes that damage valid recordings the way real files get damaged: cut
// short, with broken sample tables, with a block whose size was overwritten.
// Shared by the damaged-input tests and the fuzz seed writers.

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bc::testing::damage {

using Bytes = std::string;

Bytes read(const std::filesystem::path& path);
void write(const std::filesystem::path& path, const Bytes& bytes);

// The first `fraction` of the bytes.
Bytes cutAt(const Bytes& bytes, double fraction);
// The checksum of an Ogg page whose own checksum field is zero.
std::uint32_t oggPageCrc(std::string_view page);
Bytes concatenate(const std::vector<Bytes>& parts);

// ISO-BMFF: offsets of every box of `type` (its size field), walking the
// container boxes.
std::vector<std::size_t> findBoxes(const Bytes& bytes, const char (&type)[5]);
// Every 'mdhd' timescale set to 0.
Bytes zeroMediaTimescale(Bytes bytes);
// Every 'stco' chunk offset moved past the end of the file.
Bytes chunkOffsetsOutside(Bytes bytes);
// The movie, track and media durations (32-bit boxes) all set to 0xFFFFFFFF.
Bytes allOnesDurations(Bytes bytes);

// The sound track's edit list (version 0, its first entry) made to start
// `seconds` later into the track's media, its stated length kept.
Bytes soundEditStartingLater(Bytes bytes, double seconds);

// Matroska/WebM: the size field of the SimpleBlock nearest `fraction` of
// the file overwritten with 01 00 FF FF FF FF FF FF (a size far beyond the
// file), as a bad sector or a careless tool leaves it.
Bytes damageBlockSize(Bytes bytes, double fraction);
// Every Cluster's size field made "unknown" (all value bits set, same
// length), as live recorders write them; the Clusters then end where the
// next one starts.
Bytes unknownClusterSizes(Bytes bytes);
// The track number of the SimpleBlocks of track `track` whose ordinals
// (counting that track's SimpleBlocks from 0) are listed overwritten with
// `value` (0xC1: track 65, no track of the file), as a flipped bit leaves it.
// The track number of every SimpleBlock, in file order (Clusters of known size).
std::vector<int> simpleBlockTracks(const Bytes& bytes);
Bytes foreignTrackNumber(Bytes bytes, int track, const std::vector<int>& ordinals, unsigned char value = 0xC1);

// Ogg: every page, where it starts, how long it is and its granule.
struct OggPageSpan {
    std::size_t at = 0, size = 0;
    std::int64_t granule = 0;
};
std::vector<OggPageSpan> oggPages(const Bytes& bytes);

// ISO-BMFF: one entry of an edit list, in seconds; an empty edit has no
// media time.
struct Edit {
    std::optional<double> mediaSeconds;
    double seconds = 0;
};
// The edit list of every track (of the sound tracks only, when
// `soundOnly`) replaced by `edits`, their media times counted from the
// track's first media edit (its encoder's priming stays left out), and the
// track and movie durations set to the edits' sum. The file's movie box
// must follow its media (ffmpeg's default), and each track must have an
// edit list (ffmpeg's `-use_editlist 1`).
Bytes withEdits(Bytes bytes, const std::vector<Edit>& edits, bool soundOnly);

}  // namespace bc::testing::damage
