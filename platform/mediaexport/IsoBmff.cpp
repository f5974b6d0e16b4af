/*
 * Reads the box tree of MP4 and QuickTime files into Movie and Track values and patches the movie
 * box of existing files. loadMovieBox() walks the top-level headers and loads the movie box, then
 * readMovieBox() and readTrack() go down through it, splitting each level with children(). Small
 * header fields are overwritten in place at offsets noted while parsing. Larger changes rebuild
 * the whole movie box through rewriteTracks(), which may change its size and therefore needs it to
 * be the last box of the file. Malformed input ends in an IsoBmffFailure, a failed system call in
 * throwSystemFailure().
 */
#include "platform/mediaexport/IsoBmff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>

#include "platform/fs/SafeFiles.h"

namespace bc::media::isobmff {

namespace {

// 256 MiB. The movie box is loaded into memory whole, so a damaged size field must not decide how
// much is allocated.
constexpr std::uint64_t kMaxMovieBox = 256ull << 20;

[[noreturn]] void damaged(const std::string& what) { throw IsoBmffFailure("damaged movie: " + what); }

// Bounds-checked big-endian reading of one box's payload.
class Reader {
public:
    // Keeps a view, not a copy, so the bytes must outlive the reader.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // Can't wrap below zero, because skip() and unsignedBytes() check before they move at_.
    std::size_t left() const { return bytes_.size() - at_; }
    std::size_t position() const { return at_; }
    void skip(std::size_t n) {
        if (n > left()) damaged("box too short");
        at_ += n;
    }
    // Takes up to 8 bytes, highest first: 00 00 01 F4 gives 500. The cast to an unsigned byte
    // keeps values from 0x80 up from being sign-extended over the bytes already read.
    std::uint64_t unsignedBytes(int n) {
        if (static_cast<std::size_t>(n) > left()) damaged("box too short");
        std::uint64_t value = 0;
        for (int i = 0; i < n; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes_[at_++]);
        return value;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(unsignedBytes(4)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(unsignedBytes(2)); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(unsignedBytes(1)); }
    std::uint64_t u64() { return unsignedBytes(8); }
    std::string_view rest() const { return bytes_.substr(at_); }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// The boxes directly inside `bytes`, in order.
std::vector<Box> children(std::string_view bytes) {
    std::vector<Box> boxes;
    Reader r(bytes);
    while (r.left() > 0) {
        if (r.left() < 8) {
            // QuickTime allows a 32-bit zero terminator at the end of a list.
            if (r.left() == 4 && r.u32() == 0) break;
            damaged("truncated box header");
        }
        const std::size_t start = r.position();
        std::uint64_t size = r.u32();
        const std::uint32_t type = r.u32();
        // Size 1 means a 64-bit size follows, which makes the header 16 bytes long. Size 0 means
        // the box runs to the end of its parent: with 92 bytes left after an 8-byte header, it
        // becomes 100.
        if (size == 1) size = r.u64();
        else if (size == 0) size = r.left() + (r.position() - start);
        const std::size_t header = r.position() - start;
        // The first test keeps the subtraction from wrapping. Comparing the payload with what is
        // left avoids adding a huge size to a position.
        if (size < header || size - header > r.left()) damaged("box " + fourCCText(type) + " overruns its parent");
        // The offset stored is that of the payload, counted from the start of `bytes`; callers add
        // the parent's own offset to get a file position.
        boxes.push_back(Box{type, std::string(r.rest().substr(0, static_cast<std::size_t>(size - header))), r.position()});
        r.skip(static_cast<std::size_t>(size - header));
    }
    return boxes;
}

// The first match wins when a type occurs twice. The pointer leads into `boxes`, so it is good for
// as long as that vector stays as it is.
const Box* find(const std::vector<Box>& boxes, std::uint32_t type) {
    for (const auto& box : boxes)
        if (box.type == type) return &box;
    return nullptr;
}

// For boxes a movie can't be read without; optional ones go through find().
const Box& require(const std::vector<Box>& boxes, std::uint32_t type) {
    const Box* box = find(boxes, type);
    if (!box) damaged("missing " + fourCCText(type));
    return *box;
}

bool isVisual(std::uint32_t handler) { return handler == fourCC("vide"); }

// Sample entries of an "stsd" box; children are kept for visual entries.
std::vector<SampleEntry> sampleEntries(const std::string& payload, std::uint32_t handler) {
    Reader r(payload);
    r.skip(4);  // version, flags
    const std::uint32_t count = r.u32();
    std::vector<Box> entries = children(r.rest());
    // More entries than the count states are accepted, fewer are taken as damage.
    if (entries.size() < count) damaged("sample description count");
    std::vector<SampleEntry> result;
    for (const auto& entry : entries) {
        SampleEntry sample{entry.type, {}};
        // 8 bytes of sample entry, then 70 of visual sample entry.
        constexpr std::size_t kVisualHeader = 78;
        // After the 78 fixed bytes a visual entry holds ordinary boxes, such as the "colr" that
        // Track::colour() looks for. Shorter entries and those of other handlers keep an empty
        // child list.
        if (isVisual(handler) && entry.payload.size() >= kVisualHeader)
            sample.children = children(std::string_view(entry.payload).substr(kVisualHeader));
        result.push_back(std::move(sample));
    }
    return result;
}

// The fields are read strictly in order, so every skip counts. restoreTrackHeaders() computes the
// place of the volume from this same layout and must agree with it.
void readTrackHeader(const std::string& payload, Track& track) {
    Reader r(payload);
    const int version = r.u8();
    track.flags = static_cast<std::uint32_t>(r.unsignedBytes(3));
    // Version 1 stores the two times, and the duration further down, in 64 bits instead of 32.
    r.skip(version == 1 ? 16 : 8);  // creation and modification times
    track.trackId = r.u32();
    r.skip(4);
    track.duration = version == 1 ? r.u64() : r.u32();
    r.skip(8 + 2 + 2);  // reserved, layer, alternate group
    // Signed fixed point with 8 fraction bits: 0x0100 is full volume.
    track.volume = static_cast<std::int16_t>(r.u16());
    r.skip(2);
    for (auto& value : track.matrix) value = static_cast<std::int32_t>(r.u32());
}

void readMediaHeader(const std::string& payload, Track& track) {
    Reader r(payload);
    const int version = r.u8();
    r.skip(3);
    r.skip(version == 1 ? 16 : 8);
    track.mediaTimescale = r.u32();
    track.mediaDuration = version == 1 ? r.u64() : r.u32();
    const std::uint16_t packed = r.u16();
    // The raw code is kept even where no letters can be made from it.
    track.languageCode = packed;
    // Below 0x400 a QuickTime language code; 0x7fff unspecified.
    if (packed < 0x400 || packed == 0x7fff) return;
    // Three letters of five bits each, counted from 0x60: 0x15C7 splits into 5, 14 and 7, which is
    // "eng".
    for (int shift : {10, 5, 0}) track.language.push_back(static_cast<char>(((packed >> shift) & 0x1f) + 0x60));
}

void readEditList(const std::string& payload, Track& track) {
    Reader r(payload);
    const int version = r.u8();
    r.skip(3);
    const std::uint32_t count = r.u32();
    const std::size_t entrySize = version == 1 ? 20 : 12;
    // Dividing what is left, rather than multiplying the count, can't overflow, and it bounds the
    // loop by the real size of the box.
    if (count > r.left() / entrySize) damaged("edit list count");
    for (std::uint32_t i = 0; i < count; ++i) {
        EditEntry edit;
        if (version == 1) {
            edit.segmentDuration = static_cast<std::int64_t>(r.u64());
            edit.mediaTime = static_cast<std::int64_t>(r.u64());
        } else {
            edit.segmentDuration = r.u32();
            // An empty edit is stored as 0xffffffff here. Going through a signed 32-bit value
            // makes it -1, the same as in version 1, which presentationStart() tests for.
            edit.mediaTime = static_cast<std::int32_t>(r.u32());
        }
        edit.rate = static_cast<std::int32_t>(r.u32());
        track.edits.push_back(edit);
    }
    // Set for a list without entries too, so users of the edits must still check whether there are
    // any.
    track.hasEditList = true;
}

void readTimeToSample(const std::string& payload, Track& track) {
    Reader r(payload);
    r.skip(4);
    const std::uint32_t count = r.u32();
    if (count > r.left() / 8) damaged("time-to-sample count");
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t samples = r.u32();
        const std::uint64_t delta = r.u32();
        // Entries are runs of samples of equal length: 300 samples with a delta of 512 add 300 to
        // the count and 153600 to the duration, in media timescale ticks.
        track.sampleCount += samples;
        track.sttsDuration += samples * delta;
    }
}

// "tkhd", "mdia" and "mdhd" must be there. Without one of the other boxes the fields it would fill
// keep their defaults.
Track readTrack(const std::string& payload, std::uint64_t payloadOffset) {
    Track track;
    const auto boxes = children(payload);
    const Box& header = require(boxes, fourCC("tkhd"));
    // Position of the "tkhd" payload in the file, given that `payloadOffset` is the file position
    // of the track's payload. restoreTrackHeaders() writes relative to it.
    track.headerOffset = payloadOffset + header.offset;
    readTrackHeader(header.payload, track);
    if (const Box* edts = find(boxes, fourCC("edts"))) {
        const auto edits = children(edts->payload);
        if (const Box* elst = find(edits, fourCC("elst"))) readEditList(elst->payload, track);
    }
    const auto media = children(require(boxes, fourCC("mdia")).payload);
    readMediaHeader(require(media, fourCC("mdhd")).payload, track);
    // Must come before the sample table, because sampleEntries() needs the handler to know whether
    // the entries are visual.
    if (const Box* hdlr = find(media, fourCC("hdlr"))) {
        Reader r(hdlr->payload);
        r.skip(8);  // version, flags, component type
        track.handler = r.u32();
    }
    if (const Box* minf = find(media, fourCC("minf"))) {
        const auto info = children(minf->payload);
        if (const Box* stbl = find(info, fourCC("stbl"))) {
            const auto table = children(stbl->payload);
            if (const Box* stsd = find(table, fourCC("stsd"))) {
                track.sampleEntries = sampleEntries(stsd->payload, track.handler);
                track.sampleDescription = stsd->payload;
            }
            if (const Box* stts = find(table, fourCC("stts"))) readTimeToSample(stts->payload, track);
        }
    }
    return track;
}

Movie readMovieBox(const std::string& payload, std::uint64_t payloadOffset) {
    Movie movie;
    const auto boxes = children(payload);
    Reader r(require(boxes, fourCC("mvhd")).payload);
    const int version = r.u8();
    r.skip(3);
    r.skip(version == 1 ? 16 : 8);
    movie.timescale = r.u32();
    movie.duration = version == 1 ? r.u64() : r.u32();
    // A timescale of 0 or a duration of all ones states no length; the
    // tracks still do (see lengthSeconds).
    movie.durationUnknown = movie.duration == (version == 1 ? ~std::uint64_t{0} : 0xffffffffu);
    // One Track for each "trak", in file order. The rewriting code pairs tracks with boxes by
    // index and depends on this.
    for (const auto& box : boxes)
        if (box.type == fourCC("trak")) movie.tracks.push_back(readTrack(box.payload, payloadOffset + box.offset));
    return movie;
}

// Repeats short and interrupted reads, so a result below `count` means the file ended there.
// Returns -1 with errno set on failure.
ssize_t readAt(int fd, void* buffer, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

std::string fourCCText(std::uint32_t code) {
    std::string text;
    for (int shift : {24, 16, 8, 0}) {
        const char c = static_cast<char>((code >> shift) & 0xff);
        // Bytes outside printable ASCII become '?', which keeps error messages readable for
        // damaged types.
        text.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return text;
}

// Seconds of nothing before the track's first picture or sound. Leading edits with media time -1
// are added up, so 500 ticks at a timescale of 1000 give 0.5; empty edits further on are gaps and
// don't count.
double Track::presentationStart(std::uint32_t movieTimescale) const {
    if (!hasEditList || movieTimescale == 0) return 0.0;
    std::int64_t empty = 0;
    for (const auto& edit : edits) {
        if (edit.mediaTime != -1) break;
        empty += edit.segmentDuration;
    }
    return static_cast<double>(empty) / movieTimescale;
}

double Movie::lengthSeconds() const {
    if (headerUsable()) return durationSeconds();
    double longest = 0;
    // Without a usable header the movie lasts until its latest track ends: one that starts at 0.5
    // s and plays for 10 s gives 10.5.
    for (const Track& track : tracks)
        longest = std::max(longest, track.presentationStart(timescale) + track.presentationDuration(timescale));
    return longest;
}

double Track::presentationDuration(std::uint32_t movieTimescale) const {
    // With no edits to go by, the length comes from the media header, which counts in the track's
    // own timescale and not the movie's.
    if (!hasEditList || edits.empty() || movieTimescale == 0)
        return mediaTimescale ? static_cast<double>(mediaDuration) / mediaTimescale : 0.0;
    std::int64_t total = 0;
    bool leading = true;
    for (const auto& edit : edits) {
        // Leading empty edits belong to presentationStart(), later ones are part of the length. At
        // a timescale of 1000, edits of 500 empty, 3000 media and 200 empty give 3.2 s.
        if (leading && edit.mediaTime == -1) continue;
        leading = false;
        total += edit.segmentDuration;
    }
    return static_cast<double>(total) / movieTimescale;
}

// Looks at the first sample entry alone. `out` is left untouched when the result is false.
bool Track::colour(Colour& out) const {
    if (sampleEntries.empty()) return false;
    for (const auto& box : sampleEntries.front().children) {
        // Ten bytes are the four of the kind and three 16-bit codes, so the reads below can't run
        // short.
        if (box.type != fourCC("colr") || box.payload.size() < 10) continue;
        const std::string_view kind = std::string_view(box.payload).substr(0, 4);
        if (kind != "nclx" && kind != "nclc") continue;
        Reader r(std::string_view(box.payload).substr(4));
        out.primaries = r.u16();
        out.transfer = r.u16();
        out.matrix = r.u16();
        // The range flag is the top bit of a byte that "nclx" has and "nclc" lacks; without that
        // byte the range counts as limited.
        out.fullRange = kind == "nclx" && r.left() >= 1 && (r.u8() & 0x80) != 0;
        return true;
    }
    return false;
}

const Track* Movie::firstTrackOf(std::uint32_t handler) const {
    for (const auto& track : tracks)
        if (track.handler == handler) return &track;
    return nullptr;
}

// The pointer leads into `tracks`; restoreVideoSampleDescriptions() subtracts the start of the
// vector from it to get the track's index.
const Track* Movie::trackWithId(std::uint32_t id) const {
    for (const auto& track : tracks)
        if (track.trackId == id) return &track;
    return nullptr;
}

Movie parseMovieFile(std::span<const std::uint8_t> bytes) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Every top-level box has to lie whole within `bytes`, even one after the movie box, since
    // children() checks them all first. loadMovieBox() reads just the headers on its way.
    for (const auto& box : children(view))
        if (box.type == fourCC("moov")) return readMovieBox(box.payload, box.offset);
    throw IsoBmffFailure("not a movie: no movie box");
}

// Overwrites fields of unchanged size, so no box moves and the movie box may sit anywhere in the
// file.
void restoreTrackHeaders(const std::filesystem::path& path, const std::vector<Track>& wanted) {
    const Movie movie = readMovie(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throwSystemFailure("open", path.string(), errno);
    fs::UniqueFd file(fd);
    // Writes the low `bytes` bytes of `value`, highest first; the buffer limits that to four.
    // 0x0100 in two bytes is written as 01 00.
    auto put = [&](std::uint64_t offset, std::uint64_t value, int bytes) {
        unsigned char buffer[4];
        for (int i = bytes - 1; i >= 0; --i, value >>= 8) buffer[i] = static_cast<unsigned char>(value & 0xff);
        if (::pwrite(fd, buffer, static_cast<std::size_t>(bytes), static_cast<off_t>(offset)) != bytes)
            throwSystemFailure("write", path.string(), errno ? errno : EIO);
    };
    for (const auto& track : movie.tracks) {
        const Track* source = nullptr;
        for (const auto& candidate : wanted)
            if (candidate.trackId == track.trackId) source = &candidate;
        if (!source) continue;
        // Version byte, 3 flag bytes, times, ID, reserved, duration, 8 reserved, layer, group, volume.
        const std::uint32_t flags = (track.flags & ~1u) | (source->flags & 1u);
        if (flags != track.flags) put(track.headerOffset + 1, flags, 3);
        if (source->volume != track.volume) {
            // Track doesn't keep the header's version, yet the position of the volume depends on
            // it, so that byte is read again.
            unsigned char version = 0;
            if (::pread(fd, &version, 1, static_cast<off_t>(track.headerOffset)) != 1) version = 0;
            // Counted from the version byte: 4 + 20 + 8 + 4 puts the volume at 36 in version 0,
            // and the wider times and duration put it at 48 in version 1.
            const std::uint64_t volumeAt = track.headerOffset + 4 + (version == 1 ? 32 : 20) + 8 + 4;
            put(volumeAt, static_cast<std::uint16_t>(source->volume), 2);
        }
    }
    if (::fsync(fd) != 0) throwSystemFailure("write", path.string(), errno);
}

namespace {

// The movie box of a file as raw bytes, and where it sits.
struct MovieBoxBytes {
    std::uint64_t offset = 0;  // of the box header
    std::uint64_t size = 0;  // header included
    std::uint64_t headerSize = 8;
    std::uint64_t fileSize = 0;
    std::string payload;
};

MovieBoxBytes loadMovieBox(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwSystemFailure("read", path.string(), errno);
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t offset = 0;
    // The bound ends the walk through a file made up of countless tiny boxes.
    for (int boxes = 0; boxes < 100000; ++boxes) {
        unsigned char header[16];
        // Sixteen bytes cover both header forms in one read. Media data is stepped over and not
        // read.
        const ssize_t got = readAt(fd, header, 16, offset);
        if (got < 0) throwSystemFailure("read", path.string(), errno);
        if (got < 8) break;
        auto be = [&](int at, int n) {
            std::uint64_t v = 0;
            for (int i = 0; i < n; ++i) v = (v << 8) | header[at + i];
            return v;
        };
        std::uint64_t size = be(0, 4);
        const auto type = static_cast<std::uint32_t>(be(4, 4));
        std::uint64_t headerSize = 8;
        if (size == 1) {
            if (got < 16) break;
            size = be(8, 8);
            headerSize = 16;
        } else if (size == 0) {
            size = fileSize - offset;
        }
        // A size below the header's own would step to a place inside the same header, or not
        // forward at all.
        if (size < headerSize) damaged("top-level box size");
        if (type == fourCC("moov")) {
            // Checked before the string is allocated, as the size comes straight from the file.
            if (size - headerSize > kMaxMovieBox) damaged("movie box too large");
            MovieBoxBytes movie{offset, size, headerSize, fileSize, std::string(static_cast<std::size_t>(size - headerSize), '\0')};
            const ssize_t read = readAt(fd, movie.payload.data(), movie.payload.size(), offset + headerSize);
            if (read < 0) throwSystemFailure("read", path.string(), errno);
            if (static_cast<std::size_t>(read) != movie.payload.size()) damaged("truncated movie box");
            return movie;
        }
        // Keeps the next offset from wrapping round to an earlier box. An offset past the end of
        // the file merely reads nothing and ends the loop.
        if (size > UINT64_MAX - offset) break;
        offset += size;
    }
    throw IsoBmffFailure("not a movie: no movie box");
}

fs::UniqueFd openFile(const std::filesystem::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throwSystemFailure("open", path.string(), errno);
    return fs::UniqueFd(fd);
}

std::string boxBytes(std::uint32_t type, const std::string& payload) {
    // A 32-bit size field is written whatever form the box had before, so payload and header
    // together must fit in it.
    if (payload.size() > 0xffffffffu - 8) damaged("box too large to write");
    const auto size = static_cast<std::uint32_t>(payload.size() + 8);
    std::string bytes;
    for (std::uint32_t v : {size, type})
        for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
    return bytes + payload;
}

// `payload` with the first box along `path` given `leaf` as its payload and
// every enclosing box resized.
std::string withReplaced(const std::string& payload, std::span<const std::uint32_t> path, const std::string& leaf) {
    std::string result;
    bool done = false;
    // The whole level is written anew, the boxes off the path with their payload unchanged. Each
    // recursion drops one type from `path`, which must not be empty; a type missing at any depth
    // throws.
    for (const auto& box : children(payload)) {
        if (!done && box.type == path.front()) {
            done = true;
            result += boxBytes(box.type, path.size() == 1 ? leaf : withReplaced(box.payload, path.subspan(1), leaf));
        } else {
            result += boxBytes(box.type, box.payload);
        }
    }
    if (!done) damaged("missing " + fourCCText(path.front()));
    return result;
}

// The payload of a track's "stsd" box, if it has one.
std::optional<std::string> sampleDescription(const std::string& trackPayload) {
    std::string payload = trackPayload;
    for (const char* type : {"mdia", "minf", "stbl", "stsd"}) {
        const auto boxes = children(payload);
        const Box* box = nullptr;
        for (const auto& candidate : boxes)
            if (fourCCText(candidate.type) == type) {
                box = &candidate;
                break;
            }
        if (!box) return std::nullopt;
        payload = box->payload;
    }
    return payload;
}

// Writes a new movie box over the old one, the file's last box, and syncs.
void writeMovieBoxAtEnd(int fd, const std::filesystem::path& path, const MovieBoxBytes& old, const std::string& payload) {
    const std::string movie = boxBytes(fourCC("moov"), payload);
    std::size_t done = 0;
    while (done < movie.size()) {
        const ssize_t put = ::pwrite(fd, movie.data() + done, movie.size() - done, static_cast<off_t>(old.offset + done));
        if (put < 0 && errno == EINTR) continue;
        // A write of zero bytes is treated as an I/O error; otherwise the loop could go on
        // forever.
        if (put <= 0) throwSystemFailure("write", path.string(), put < 0 ? errno : EIO);
        done += static_cast<std::size_t>(put);
    }
    // A new box shorter than the old one would leave the old one's tail behind it, so the file is
    // cut to the new end.
    if (::ftruncate(fd, static_cast<off_t>(old.offset + movie.size())) != 0 || ::fsync(fd) != 0)
        throwSystemFailure("write", path.string(), errno);
}

// The movie box with each track as `edit` gives it (none: as it is),
// written over the old one when any track changed; whether one did.
bool rewriteTracks(int fd, const std::filesystem::path& path, const MovieBoxBytes& to, const Movie& movie,
                   const std::function<std::optional<std::string>(const std::string& trackPayload, const Track&)>& edit) {
    std::string payload;
    bool changed = false;
    std::size_t trackIndex = 0;
    for (const auto& box : children(to.payload)) {
        if (box.type != fourCC("trak")) {
            payload += boxBytes(box.type, box.payload);
            continue;
        }
        // `movie` must have been parsed from `to`, so that the index counts the same tracks; at()
        // throws if it runs past them.
        const auto edited = edit(box.payload, movie.tracks.at(trackIndex++));
        changed = changed || edited.has_value();
        payload += boxBytes(box.type, edited.value_or(box.payload));
    }
    // When no track was edited, nothing is written and the file keeps its bytes.
    if (changed) writeMovieBoxAtEnd(fd, path, to, payload);
    return changed;
}

}  // namespace

Movie readMovie(const std::filesystem::path& path) {
    const fs::UniqueFd file = openFile(path, O_RDONLY);
    const MovieBoxBytes movie = loadMovieBox(file.get(), path);
    // Passing the payload's file position makes each track's headerOffset a file position too.
    return readMovieBox(movie.payload, movie.offset + movie.headerSize);
}

bool restoreVideoSampleDescriptions(const std::filesystem::path& output, const std::filesystem::path& source) {
    const fs::UniqueFd in = openFile(source, O_RDONLY);
    const MovieBoxBytes from = loadMovieBox(in.get(), source);
    const Movie sourceMovie = readMovieBox(from.payload, from.offset + from.headerSize);
    const fs::UniqueFd out = openFile(output, O_RDWR);
    const MovieBoxBytes to = loadMovieBox(out.get(), output);
    const Movie outputMovie = readMovieBox(to.payload, to.offset + to.headerSize);
    // Only a movie box at the very end can grow without moving any media.
    if (to.offset + to.size != to.fileSize) return false;

    std::vector<std::string> sourceTracks;
    for (const auto& box : children(from.payload))
        if (box.type == fourCC("trak")) sourceTracks.push_back(box.payload);
    rewriteTracks(out.get(), output, to, outputMovie, [&](const std::string& payload, const Track& track) -> std::optional<std::string> {
        const Track* original = sourceMovie.trackWithId(track.trackId);
        // A description is carried over just between video tracks of the same ID whose first
        // entries have the same type; one for another codec would not fit the samples written.
        if (!original || track.handler != fourCC("vide") || original->handler != track.handler ||
            original->sampleEntries.empty() || track.sampleEntries.empty() ||
            original->sampleEntries.front().type != track.sampleEntries.front().type)
            return std::nullopt;
        // The place of the track in the vector is also its place in sourceTracks, since both hold
        // one element per "trak" in file order.
        const auto at = static_cast<std::size_t>(original - sourceMovie.tracks.data());
        const auto wanted = sampleDescription(sourceTracks.at(at));
        const auto written = sampleDescription(payload);
        // Equal descriptions give no edit, which spares the file a rewrite.
        if (!wanted || !written || *wanted == *written) return std::nullopt;
        const std::uint32_t path[] = {fourCC("mdia"), fourCC("minf"), fourCC("stbl"), fourCC("stsd")};
        return withReplaced(payload, path, *wanted);
    });
    // True also when no track needed a change; false is kept for a movie box that isn't at the
    // end.
    return true;
}

// Puts `emptyDuration` of nothing before the track and moves its content `offset` later, leaving
// out the part that would fall into the empty stretch. Both are in the movie's timescale.
bool presentTrackLater(const std::filesystem::path& path, std::uint32_t trackId, std::int64_t emptyDuration, std::int64_t offset) {
    const fs::UniqueFd out = openFile(path, O_RDWR);
    const MovieBoxBytes to = loadMovieBox(out.get(), path);
    const Movie movie = readMovieBox(to.payload, to.offset + to.headerSize);
    // How much of the track's beginning the empty stretch hides: 500 empty with an offset of 100
    // leaves out the first 400 ticks.
    const std::int64_t shownLater = emptyDuration - offset;
    if (to.offset + to.size != to.fileSize || emptyDuration <= 0 || offset < 0 || shownLater < 0 || movie.timescale == 0) return false;
    return rewriteTracks(out.get(), path, to, movie, [&](const std::string& payload, const Track& track) -> std::optional<std::string> {
        // Restricted to one non-empty edit at normal speed, 0x10000 in 16.16 fixed point, for
        // which the shift is a plain sum.
        const bool oneEdit = track.hasEditList && track.edits.size() == 1 && track.edits.front().mediaTime >= 0 &&
                             track.edits.front().rate == 0x10000 && track.mediaTimescale > 0;
        // Something must remain to be shown, or the second edit would get a length of zero or
        // less.
        if (track.trackId != trackId || !oneEdit || shownLater >= track.edits.front().segmentDuration) return std::nullopt;
        const EditEntry& edit = track.edits.front();
        // Media times count in the track's own timescale: 400 ticks at 1000 become 19200 at 48000.
        const auto skipped = static_cast<std::int64_t>(
            std::llround(static_cast<double>(shownLater) * track.mediaTimescale / static_cast<double>(movie.timescale)));
        std::string list;
        const auto put = [&](std::uint64_t value, int bytes) {
            for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) list.push_back(static_cast<char>((value >> shift) & 0xff));
        };
        // Version 1 gives the 64-bit fields written below; readEditList() expects the same 20
        // bytes per entry.
        put(1u << 24, 4);  // version 1, no flags
        put(2, 4);
        // With 500 empty, offset 100 and an old edit of 10000 from media time 0, the list becomes
        // 500 of nothing, then 9600 from 19200. The end moves from 10000 to 10100, later by the
        // offset. The media time -1 is written as 64 one bits.
        for (const auto& [duration, time] : {std::pair{emptyDuration, std::int64_t{-1}},
                                             std::pair{edit.segmentDuration - shownLater, edit.mediaTime + skipped}}) {
            put(static_cast<std::uint64_t>(duration), 8);
            put(static_cast<std::uint64_t>(time), 8);
            put(0x10000, 4);
        }
        const std::uint32_t editPath[] = {fourCC("edts"), fourCC("elst")};
        return withReplaced(payload, editPath, list);
    });
}

}  // namespace bc::media::isobmff
