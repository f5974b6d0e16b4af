#include "platform/media/FfmpegInput.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/errors/Failure.h"
#include "platform/media/MediaFormats.h"
#include "platform/media/MediaReadFailure.h"

namespace bc::media::detail {

namespace {

int readPacket(void* opaque, std::uint8_t* buffer, int size) {
    auto& source = *static_cast<FfmpegInput::Source*>(opaque);
    const int fd = source.fd;
    const off_t at = source.patchAt >= 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (got > 0) {
            for (int i = 0; i < 2 && at >= 0; ++i) {
                const std::int64_t k = source.patchAt + i - at;
                if (k >= 0 && k < got) buffer[k] = source.patch[i];
            }
            return static_cast<int>(got);
        }
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seekPacket(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<FfmpegInput::Source*>(opaque)->fd;
    if (whence == AVSEEK_SIZE) {
        const off_t here = ::lseek(fd, 0, SEEK_CUR);
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (here < 0 || end < 0 || ::lseek(fd, here, SEEK_SET) < 0) return AVERROR(errno);
        return end;
    }
    const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : position;
}

// Nested opens (HLS segments, external data references, image sequences)
// are refused outright.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

std::uint64_t bigEndian(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

std::uint32_t littleEndian(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// A WAVE_FORMAT_EXTENSIBLE header whose samples hold fewer valid bits than
// their containers (24 in 32, 20 in 32, 16 in 24, as audio workstations
// write them): FFmpeg sizes the samples by the valid bits, so it reads
// 32-bit containers as 3-byte samples (noise, and a length 4/3 too long).
// The valid bits are the containers' most significant ones, so reading
// each container as a whole sample is the same audio: FFmpeg is shown the
// container size as the valid bits. Returns where those two bytes stand,
// or -1 for any other file.
std::int64_t wavValidBitsPatch(int fd, std::uint8_t (&patch)[2]) {
    std::array<std::uint8_t, 4096> head{};
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 12 || (std::memcmp(head.data(), "RIFF", 4) != 0 && std::memcmp(head.data(), "RF64", 4) != 0) ||
        std::memcmp(head.data() + 8, "WAVE", 4) != 0)
        return -1;
    for (std::size_t at = 12; at + 8 <= static_cast<std::size_t>(got);) {
        const std::uint32_t size = littleEndian(head.data() + at + 4, 4);
        if (std::memcmp(head.data() + at, "fmt ", 4) == 0) {
            const std::size_t body = at + 8;
            if (size < 40 || body + 20 > static_cast<std::size_t>(got) || littleEndian(head.data() + body, 2) != 0xFFFE) return -1;
            const std::uint32_t container = littleEndian(head.data() + body + 14, 2);
            const std::uint32_t valid = littleEndian(head.data() + body + 18, 2);
            if (valid == 0 || valid >= container || container % 8 != 0) return -1;
            patch[0] = head[body + 14];
            patch[1] = head[body + 15];
            return static_cast<std::int64_t>(body + 18);
        }
        if (std::memcmp(head.data() + at, "data", 4) == 0) return -1;
        at += 8 + static_cast<std::size_t>(size) + (size & 1u);
    }
    return -1;
}

}  // namespace

// Top-level boxes and the children of the moov, headers only.
bool isFragmentedMovie(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    auto header = [&](off_t at, std::uint64_t& size, std::uint32_t& type, int& length) {
        std::array<std::uint8_t, 16> h{};
        if (at + 8 > end || ::pread(fd, h.data(), 16, at) < 8) return false;
        size = bigEndian(h.data(), 4);
        type = static_cast<std::uint32_t>(bigEndian(h.data() + 4, 4));
        length = 8;
        if (size == 1) {
            if (at + 16 > end) return false;
            size = bigEndian(h.data() + 8, 8);
            length = 16;
        } else if (size == 0) {
            size = static_cast<std::uint64_t>(end - at);
        }
        return size >= static_cast<std::uint64_t>(length) && size <= static_cast<std::uint64_t>(end - at);
    };
    constexpr std::uint32_t moov = 0x6d6f6f76, moof = 0x6d6f6f66, mvex = 0x6d766578;
    bool fragmented = false;
    std::uint64_t size = 0;
    std::uint32_t type = 0;
    int length = 0;
    for (off_t at = 0; !fragmented && header(at, size, type, length); at += static_cast<off_t>(size)) {
        if (type == moof) fragmented = true;
        if (type != moov) continue;
        const off_t moovEnd = at + static_cast<off_t>(size);
        std::uint64_t childSize = 0;
        std::uint32_t childType = 0;
        int childLength = 0;
        for (off_t child = at + length; child < moovEnd && header(child, childSize, childType, childLength);
             child += static_cast<off_t>(childSize))
            if (childType == mvex) fragmented = true;
    }
    ::close(fd);
    return fragmented;
}

std::string ffmpegErrorText(const std::string& operation, const std::filesystem::path& path, int code) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, reason, sizeof reason);
    return operation + " " + path.string() + ": " + reason;
}

void quietFfmpegLog() {
    // Failures reach callers as exceptions; FFmpeg's own chatter stays off stderr.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

FfmpegInput::FfmpegInput(const std::filesystem::path& path, bool ownEditLists) : path_(path) {
    quietFfmpegLog();
    source_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source_.fd < 0) throwSystemFailure("open", path.string(), errno);
    source_.patchAt = wavValidBitsPatch(source_.fd, source_.patch);
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    io_ = buffer ? avio_alloc_context(buffer, kBufferSize, 0, &source_, readPacket, nullptr, seekPacket) : nullptr;
    if (!io_) {
        av_free(buffer);
        ::close(source_.fd);
        throw MediaReadFailure("open " + path.string() + ": out of memory");
    }
    // The format is found before FFmpeg may use it, so that one it knows
    // for certain but the program does not open is named, not taken for
    // damage. The probe reads the same bytes avformat_open_input would.
    const AVInputFormat* found = nullptr;
    const int score = av_probe_input_buffer2(io_, &found, "", nullptr, 0, 0);
    if (score < 0 || !found || !isAcceptedDemuxer(found->name)) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        ::close(source_.fd);
        source_.fd = -1;
        if (score < 0 || !found) throw MediaReadFailure(ffmpegErrorText("open", path, score < 0 ? score : AVERROR_INVALIDDATA));
        const std::string detail = "open " + path.string() + ": " + found->name + " is not an accepted format";
        if (score > AVPROBE_SCORE_EXTENSION) throw FormatNotAccepted(detail, found->name, formatLabel(found->name));
        throw MediaReadFailure(detail);
    }
    format_ = avformat_alloc_context();
    if (!format_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        ::close(source_.fd);
        throw MediaReadFailure("open " + path.string() + ": out of memory");
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->io_open = refuseOpen;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", acceptedDemuxerList().c_str(), 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    if (ownEditLists) av_dict_set(&options, "ignore_editlist", "1", 0);
    // The file name only names the file in messages; it is never opened by FFmpeg.
    int result = avformat_open_input(&format_, "", found, &options);
    av_dict_free(&options);
    if (result < 0) {
        // avformat_open_input frees the context on failure; the I/O is ours.
        format_ = nullptr;
        av_freep(&io_->buffer);
        avio_context_free(&io_);
        ::close(source_.fd);
        source_.fd = -1;
        throw MediaReadFailure(ffmpegErrorText("open", path, result));
    }
    result = avformat_find_stream_info(format_, nullptr);
    if (result < 0) {
        closeAll();
        throw MediaReadFailure(ffmpegErrorText("inspect", path, result));
    }
}

FfmpegInput::~FfmpegInput() { closeAll(); }

void FfmpegInput::closeAll() noexcept {
    if (format_) avformat_close_input(&format_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (source_.fd >= 0) ::close(source_.fd);
    source_.fd = -1;
}

}  // namespace bc::media::detail
