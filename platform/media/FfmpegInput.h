#pragma once
// Internal to platform/media: a media file opened by FFmpeg so that it can
// reach nothing but itself — our own I/O over one descriptor, no protocols,
// no nested opens (playlists, references, concat), an allow-list of demuxers.

extern "C" {
#include <libavformat/avformat.h>
}

#include <filesystem>
#include <string>

namespace bc::media::detail {

class FfmpegInput {
public:
    // Throws SystemFailure when the file can't be opened, MediaReadFailure
    // when FFmpeg refuses it.
    explicit FfmpegInput(const std::filesystem::path& path);
    ~FfmpegInput();
    FfmpegInput(const FfmpegInput&) = delete;
    FfmpegInput& operator=(const FfmpegInput&) = delete;

    AVFormatContext* context() const { return format_; }
    const std::filesystem::path& path() const { return path_; }

private:
    void closeAll() noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
};

// Whether an ISO-BMFF file is fragmented: a top-level 'moof', or an 'mvex'
// in its 'moov'. Reads box headers only; false for anything else.
bool isFragmentedMovie(const std::filesystem::path& path);

// Keeps FFmpeg's log quiet (once per process).
void quietFfmpegLog();

// "<operation> <path>: <FFmpeg's reason>".
std::string ffmpegErrorText(const std::string& operation, const std::filesystem::path& path, int code);

}  // namespace bc::media::detail
