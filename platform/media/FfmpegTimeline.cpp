// Where a file's timeline starts and whether a movie header can be believed.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

#include "platform/media/FfmpegInput.h"

namespace bc::media::detail {

namespace {

// Most significant byte first, the order box fields use: 00 00 01 02 gives 258. Up to eight bytes
// fit.
std::uint64_t bigEndian(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Owns a read-only descriptor for bounded box reads. When the open fails, end_ stays 0 and each
// read reports false, so callers see a file without boxes instead of an error. Copying is deleted
// because two owners would close the same descriptor.
class BoxFile {
public:
    explicit BoxFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0) end_ = ::lseek(fd_, 0, SEEK_END);
    }
    ~BoxFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    BoxFile(const BoxFile&) = delete;
    BoxFile& operator=(const BoxFile&) = delete;

    // All or nothing: a range past the end, or a short read, is false.
    bool read(off_t at, std::uint8_t* into, std::size_t n) const {
        return fd_ >= 0 && at >= 0 && at + static_cast<off_t>(n) <= end_ &&
               ::pread(fd_, into, n, at) == static_cast<ssize_t>(n);
    }

    // The box at `at` within [at, limit): its size, type and header length.
    bool header(off_t at, off_t limit, std::uint64_t& size, std::uint32_t& type, int& length) const {
        std::array<std::uint8_t, 16> h{};
        if (at + 8 > limit || !read(at, h.data(), 8)) return false;
        size = bigEndian(h.data(), 4);
        type = static_cast<std::uint32_t>(bigEndian(h.data() + 4, 4));
        length = 8;
        // A 32-bit size of 1 means the real size follows the type as 64 bits, which makes the
        // header 16 bytes long.
        if (size == 1) {
            if (at + 16 > limit || !read(at + 8, h.data() + 8, 8)) return false;
            size = bigEndian(h.data() + 8, 8);
            length = 16;
        } else if (size == 0) {
            // Size 0 means the box runs to the end of what encloses it, here `limit`.
            size = static_cast<std::uint64_t>(limit - at);
        }
        // The lower bound makes a caller's walk move forward at each step, so a corrupt size
        // cannot loop forever; the upper one keeps a box inside its parent.
        return size >= static_cast<std::uint64_t>(length) && size <= static_cast<std::uint64_t>(limit - at);
    }

    off_t end() const { return end_; }

private:
    int fd_;
    off_t end_ = 0;
};

}  // namespace

bool isMovieFormat(const AVFormatContext* format) {
    // The demuxer's name is a comma-separated list of short names, hence a search within it and
    // not a comparison.
    return format && format->iformat && std::string(format->iformat->name).find("mp4") != std::string::npos;
}

std::int64_t timelineZero(const AVFormatContext* format) {
    if (!format || isMovieFormat(format) || format->start_time == AV_NOPTS_VALUE) return 0;
    return format->start_time;
}

bool movieHeaderUnusable(const std::filesystem::path& path) {
    const BoxFile file(path);
    constexpr std::uint32_t moov = 0x6d6f6f76, mvhd = 0x6d766864;
    std::uint64_t size = 0;
    std::uint32_t type = 0;
    int length = 0;
    // The walk ends when header() fails, which includes reaching the end of the file.
    for (off_t at = 0; file.header(at, file.end(), size, type, length); at += static_cast<off_t>(size)) {
        if (type != moov) continue;
        const off_t moovEnd = at + static_cast<off_t>(size);
        std::uint64_t childSize = 0;
        std::uint32_t childType = 0;
        int childLength = 0;
        // Children are bounded by the moov's end, not the file's, so a damaged child cannot lead
        // into the next top-level box.
        for (off_t child = at + length; file.header(child, moovEnd, childSize, childType, childLength);
             child += static_cast<off_t>(childSize)) {
            if (childType != mvhd) continue;
            // Version and flags, then creation and modification times, the
            // timescale and the duration (32 bits each in version 0, times
            // and duration 64 bits in version 1).
            std::array<std::uint8_t, 32> body{};
            const off_t payload = child + childLength;
            // The version byte is read alone first, since it decides how many more bytes must be
            // present.
            if (!file.read(payload, body.data(), 1)) return false;
            const bool wide = body[0] == 1;
            // Version 1 takes 4+8+8+4+8 = 32 bytes, version 0 takes 4+4+4+4+4 = 20; the timescale
            // thus starts at 20 or 12.
            const std::size_t need = wide ? 32 : 20;
            if (childSize < static_cast<std::uint64_t>(childLength) + need || !file.read(payload, body.data(), need)) return false;
            const std::uint64_t timescale = bigEndian(body.data() + (wide ? 20 : 12), 4);
            const std::uint64_t duration = wide ? bigEndian(body.data() + 24, 8) : bigEndian(body.data() + 16, 4);
            const std::uint64_t allOnes = wide ? ~std::uint64_t{0} : 0xffffffffu;
            return timescale == 0 || duration == allOnes;
        }
        // The first moov decides: without an mvhd in it, later boxes are not searched.
        return false;
    }
    return false;
}

}  // namespace bc::media::detail
