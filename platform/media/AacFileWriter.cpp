#include "platform/media/AacFileWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/errors/Failure.h"
#include "platform/media/FfmpegInput.h"
#include "platform/media/MediaReadFailure.h"

namespace bc::media {

namespace {

struct OutputChannel {
    int fd = -1;
    int lastErrno = 0;
};

int writePacket(void* opaque, std::uint8_t* buffer, int size) {
    auto* channel = static_cast<OutputChannel*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t put = ::write(channel->fd, buffer + done, static_cast<std::size_t>(size - done));
        if (put < 0) {
            if (errno == EINTR) continue;
            channel->lastErrno = errno;
            return AVERROR(errno);
        }
        done += static_cast<int>(put);
    }
    return size;
}

std::int64_t seekOutput(void* opaque, std::int64_t offset, int whence) {
    auto* channel = static_cast<OutputChannel*>(opaque);
    if (whence == AVSEEK_SIZE) return AVERROR(ENOSYS);
    const off_t position = ::lseek(channel->fd, offset, whence & ~AVSEEK_FORCE);
    if (position < 0) channel->lastErrno = errno;
    return position < 0 ? AVERROR(errno) : position;
}

}  // namespace

struct AacFileWriter::State {
    std::filesystem::path path;
    OutputChannel channel;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int channels = 0;
    std::vector<std::vector<float>> pending;  // less than one encoder frame
    std::int64_t sent = 0;
    std::int64_t written = 0;
    bool headerWritten = false;
    bool closed = false;

    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (format) avformat_free_context(format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (channel.fd >= 0) ::close(channel.fd);
    }

    [[noreturn]] void fail(const char* operation, int code) const {
        if (channel.lastErrno != 0) throwSystemFailure(operation, path.string(), channel.lastErrno);
        throw MediaReadFailure(detail::ffmpegErrorText(operation, path, code));
    }

    void drain() {
        for (;;) {
            const int received = avcodec_receive_packet(codec, packet);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
            if (received < 0) fail("encode", received);
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int result = av_interleaved_write_frame(format, packet);
            if (result < 0) fail("write", result);
        }
    }

    void encode(std::int64_t count) {
        frame->nb_samples = static_cast<int>(count);
        int result = av_frame_get_buffer(frame, 0);
        if (result < 0) fail("encode", result);
        for (int c = 0; c < channels; ++c)
            std::memcpy(frame->data[c], pending[static_cast<std::size_t>(c)].data(), static_cast<std::size_t>(count) * sizeof(float));
        for (auto& channelSamples : pending) channelSamples.erase(channelSamples.begin(), channelSamples.begin() + count);
        frame->pts = sent;
        sent += count;
        result = avcodec_send_frame(codec, frame);
        av_frame_unref(frame);
        frame->format = codec->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
        frame->sample_rate = codec->sample_rate;
        if (result < 0) fail("encode", result);
        drain();
    }
};

AacFileWriter::AacFileWriter(const std::filesystem::path& path, int channels, double sampleRate, int bitRate)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.path = path;
    s.channels = channels;
    if (channels < 1 || channels > 2 || !(sampleRate >= 8000) || sampleRate > 96000 || sampleRate != std::floor(sampleRate))
        throw Failure("create " + path.string() + ": unsupported channel count or sample rate for AAC");
    const int rate = static_cast<int>(sampleRate);
    s.channel.fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    if (s.channel.fd < 0) throwSystemFailure("create", path.string(), errno);

    detail::quietFfmpegLog();
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder) throw MediaReadFailure("create " + path.string() + ": no AAC encoder");
    int result = avformat_alloc_output_context2(&s.format, nullptr, "ipod", nullptr);
    if (result < 0 || !s.format) s.fail("create", result);
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    s.io = buffer ? avio_alloc_context(buffer, kBufferSize, 1, &s.channel, nullptr, writePacket, seekOutput) : nullptr;
    if (!s.io) {
        av_free(buffer);
        throw MediaReadFailure("create " + path.string() + ": out of memory");
    }
    s.format->pb = s.io;
    s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    s.format->url = av_strdup(path.c_str());  // names the file only; never opened by FFmpeg

    s.codec = avcodec_alloc_context3(encoder);
    s.frame = av_frame_alloc();
    s.packet = av_packet_alloc();
    s.stream = avformat_new_stream(s.format, nullptr);
    if (!s.codec || !s.frame || !s.packet || !s.stream) throw MediaReadFailure("create " + path.string() + ": out of memory");
    s.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s.codec->sample_rate = rate;
    av_channel_layout_default(&s.codec->ch_layout, channels);
    s.codec->bit_rate = bitRate;
    s.codec->time_base = AVRational{1, rate};
    if (s.format->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    result = avcodec_open2(s.codec, encoder, nullptr);
    if (result < 0) s.fail("open encoder", result);
    result = avcodec_parameters_from_context(s.stream->codecpar, s.codec);
    if (result < 0) s.fail("create", result);
    s.stream->time_base = AVRational{1, rate};

    AVDictionary* options = nullptr;
    // FFmpeg's default movie timescale of 1000 would round the stored length to 1 ms.
    av_dict_set(&options, "movie_timescale", std::to_string(rate).c_str(), 0);
    result = avformat_write_header(s.format, &options);
    av_dict_free(&options);
    if (result < 0) s.fail("write", result);
    s.headerWritten = true;

    s.frame->format = s.codec->sample_fmt;
    av_channel_layout_copy(&s.frame->ch_layout, &s.codec->ch_layout);
    s.frame->sample_rate = rate;
    s.pending.assign(static_cast<std::size_t>(channels), {});
}

AacFileWriter::~AacFileWriter() = default;

void AacFileWriter::write(const std::vector<std::span<const float>>& planar) {
    State& s = *state_;
    if (s.closed) throw Failure("write " + s.path.string() + ": the file is closed");
    if (static_cast<int>(planar.size()) != s.channels) throw Failure("write " + s.path.string() + ": wrong channel count");
    for (const auto& channel : planar)
        if (channel.size() != planar.front().size()) throw Failure("write " + s.path.string() + ": channels differ in length");
    for (int c = 0; c < s.channels; ++c)
        s.pending[static_cast<std::size_t>(c)].insert(s.pending[static_cast<std::size_t>(c)].end(), planar[static_cast<std::size_t>(c)].begin(),
                                                      planar[static_cast<std::size_t>(c)].end());
    s.written += static_cast<std::int64_t>(planar.front().size());
    const std::int64_t frameSize = s.codec->frame_size > 0 ? s.codec->frame_size : 1024;
    while (static_cast<std::int64_t>(s.pending.front().size()) >= frameSize) s.encode(frameSize);
}

void AacFileWriter::close() {
    State& s = *state_;
    if (s.closed) return;
    s.closed = true;
    if (!s.pending.front().empty()) s.encode(static_cast<std::int64_t>(s.pending.front().size()));
    int result = avcodec_send_frame(s.codec, nullptr);
    if (result < 0) s.fail("encode", result);
    s.drain();
    result = av_write_trailer(s.format);
    if (result < 0) s.fail("write", result);
    avio_flush(s.io);
    if (s.channel.lastErrno != 0) throwSystemFailure("write", s.path.string(), s.channel.lastErrno);
}

std::int64_t AacFileWriter::framesWritten() const { return state_->written; }

}  // namespace bc::media
