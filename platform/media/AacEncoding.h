#pragma once
// The two halves of writing AAC into an MPEG-4 audio file, shared by the
// writer that encodes on one thread and the one that encodes segments side
// by side: FFmpeg's encoder, and the file its packets go into. Private to
// platform/media (FFmpeg types stay inside this library).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace bc::media::detail {

struct AacSettings {
    int channels = 0;
    int sampleRate = 0;
    int bitRate = 0;
};

// Checks what AAC in MPEG-4 can hold; Failure naming `path` otherwise.
AacSettings aacSettings(const std::filesystem::path& path, int channels, double sampleRate, int bitRate);

struct FfmpegFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
    void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
    void operator()(AVFormatContext* format) const { avformat_free_context(format); }
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using Packet = std::unique_ptr<AVPacket, FfmpegFree>;

// One encoder. Every instance made from the same settings is configured
// alike, so packets of several instances can follow each other in a file;
// each packet decodes from itself and the one before it alone.
class AacEncoder {
public:
    // `path` names the file in failure sentences only.
    AacEncoder(const AacSettings& settings, const std::filesystem::path& path);

    // Samples per encoder frame.
    int frameSize() const;
    const AVCodecContext& context() const { return *codec_; }

    // Encodes `count` samples of each channel (a whole frame, or less for the
    // stream's last) that start at sample `at` of the stream; appends the
    // packets it gives back, their times in samples.
    void encode(const std::vector<const float*>& channels, int count, std::int64_t at, std::vector<Packet>& out);
    // Ends the stream and appends the packets still held.
    void flush(std::vector<Packet>& out);

private:
    [[noreturn]] void fail(const char* operation, int code) const;
    void drain(std::vector<Packet>& out);

    std::filesystem::path path_;
    std::unique_ptr<AVCodecContext, FfmpegFree> codec_;
    std::unique_ptr<AVFrame, FfmpegFree> frame_;
};

// Where the file's bytes go; lastErrno keeps the first write or seek error.
struct OutputChannel {
    int fd = -1;
    int lastErrno = 0;
};

// The ".m4a" file: created exclusively (SystemFailure with EEXIST when it
// exists), with the movie timescale equal to the sample rate so the stored
// length is exact to the sample. Write errors keep their errno.
class M4aOutput {
public:
    explicit M4aOutput(const std::filesystem::path& path);

    // Writes the header for the stream `encoder` makes.
    void start(const AacEncoder& encoder);
    // Writes one packet whose times are in samples.
    void write(AVPacket& packet);
    // Writes the index and flushes the file.
    void finish();

private:
    [[noreturn]] void fail(const char* operation, int code) const;

    struct File {
        OutputChannel channel;
        File() = default;
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        ~File();
    };

    std::filesystem::path path_;
    // Declared in the order they are made; the format context goes first, the descriptor last.
    std::unique_ptr<File> file_;
    std::unique_ptr<AVIOContext, FfmpegFree> io_;
    std::unique_ptr<AVFormatContext, FfmpegFree> format_;
    AVStream* stream_ = nullptr;
    AVRational timeBase_{1, 1};
};

}  // namespace bc::media::detail
