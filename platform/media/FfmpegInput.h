#pragma once
// Internal to platform/media: a media file opened by FFmpeg so that it can
// reach nothing but itself — our own I/O over one descriptor, no protocols,
// no nested opens (playlists, references, concat), an allow-list of demuxers.

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <filesystem>
#include <string>

namespace bc::media::detail {

class FfmpegInput {
public:
    // Throws SystemFailure when the file can't be opened, MediaReadFailure
    // when FFmpeg refuses it. With `ownEditLists`, a movie's packets keep
    // their media times: its caller places them by the edit list itself.
    explicit FfmpegInput(const std::filesystem::path& path, bool ownEditLists = false);
    ~FfmpegInput();
    FfmpegInput(const FfmpegInput&) = delete;
    FfmpegInput& operator=(const FfmpegInput&) = delete;

    AVFormatContext* context() const { return format_; }
    const std::filesystem::path& path() const { return path_; }

private:
    void closeAll() noexcept;

public:
    // The descriptor, and two bytes of the file FFmpeg reads otherwise (see
    // wavValidBitsPatch in the source).
    struct Source {
        int fd = -1;
        std::int64_t patchAt = -1;
        std::uint8_t patch[2] = {0, 0};
    };

private:
    std::filesystem::path path_;
    Source source_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

// Whether an ISO-BMFF file is fragmented: a top-level 'moof', or an 'mvex'
// in its 'moov'. Reads box headers only; false for anything else.
bool isFragmentedMovie(const std::filesystem::path& path);

// An MPEG-4/QuickTime movie (FFmpeg's "mov,mp4,..." demuxer): its sample
// tables and edit lists state exact lengths on a timeline from zero.
bool isMovieFormat(const AVFormatContext* format);

// Where the file's timeline starts, in AV_TIME_BASE units: zero for a
// movie (a track that starts late keeps its lead), else the file's first
// timestamp, as players count them.
std::int64_t timelineZero(const AVFormatContext* format);

// Whether an ISO-BMFF file's movie header ('mvhd') states no usable
// length: a timescale of 0, or a duration of all ones (the value writers
// leave when the length is unknown). Reads box headers only; false for
// anything else.
bool movieHeaderUnusable(const std::filesystem::path& path);

// Keeps FFmpeg's log quiet (once per process).
void quietFfmpegLog();

// "<operation> <path>: <FFmpeg's reason>".
std::string ffmpegErrorText(const std::string& operation, const std::filesystem::path& path, int code);

}  // namespace bc::media::detail
