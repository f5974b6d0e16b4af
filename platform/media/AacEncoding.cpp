/*
 * Turns planar float samples into AAC packets and writes such packets into an MPEG-4 file through
 * FFmpeg, whose output passes through the write and seek callbacks defined here. Encoder and
 * output are separate objects joined by start(), which copies the encoder's parameters and time
 * base into the file's one stream; it must come before the first write(), and finish() after the
 * last. A failed system call leaves its errno in the output channel, and the output's fail()
 * prefers that over FFmpeg's own code.
 */
#include "platform/media/AacEncoding.h"

extern "C" {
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
#include "platform/media/AacBand.h"
#include "platform/media/CodecKernels.h"
#include "platform/media/FfmpegInput.h"
#include "platform/media/MediaReadFailure.h"

namespace bc::media::detail {

namespace {

// Goes on after a short write until all `size` bytes are out: if 40000 of 65536 were taken, the
// next call starts at byte 40000. A later success does not clear `lastErrno`, so finish() still
// sees an error that no call in between reported.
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

// Size queries are declined, and AVSEEK_FORCE is masked off because lseek knows only the plain
// whence values. The muxer seeks back to fill in sizes it could not know when it wrote a header.
std::int64_t seekOutput(void* opaque, std::int64_t offset, int whence) {
    auto* channel = static_cast<OutputChannel*>(opaque);
    if (whence == AVSEEK_SIZE) return AVERROR(ENOSYS);
    const off_t position = ::lseek(channel->fd, offset, whence & ~AVSEEK_FORCE);
    if (position < 0) channel->lastErrno = errno;
    return position < 0 ? AVERROR(errno) : position;
}

}  // namespace

AacSettings aacSettings(const std::filesystem::path& path, int channels, double sampleRate, int bitRate) {
    // The negated comparison also rejects NaN, for which `sampleRate < 8000` would be false. The
    // rate must be whole because it becomes an int and the denominator of the time bases: 44100.5
    // is refused.
    if (channels < 1 || channels > 2 || !(sampleRate >= 8000) || sampleRate > 96000 || sampleRate != std::floor(sampleRate))
        throw Failure("create " + path.string() + ": unsupported channel count or sample rate for AAC");
    return AacSettings{channels, static_cast<int>(sampleRate), bitRate};
}

AacEncoder::AacEncoder(const AacSettings& settings, const std::filesystem::path& path) : path_(path) {
    quietFfmpegLog();
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder) throw MediaReadFailure("create " + path.string() + ": no AAC encoder");
    codec_.reset(avcodec_alloc_context3(encoder));
    frame_.reset(av_frame_alloc());
    if (!codec_ || !frame_) throw MediaReadFailure("create " + path.string() + ": out of memory");
    // Planar, because encode() copies each channel into a plane of its own.
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = settings.sampleRate;
    av_channel_layout_default(&codec_->ch_layout, settings.channels);
    codec_->bit_rate = settings.bitRate;
    codec_->time_base = AVRational{1, settings.sampleRate};
    // The band the export's polish limits in (aacBandHz): the encoder's own
    // at this rate, given to it so that both are one figure.
    const int band = aacBandHz(settings.bitRate, settings.channels, settings.sampleRate);
    if (band < settings.sampleRate / 2) codec_->cutoff = band;
    // MPEG-4 keeps the decoder configuration in the sample entry, not in the stream.
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // No perceptual noise substitution: its noise is drawn from a random
    // state the decoder carries through the whole stream, so a segment's
    // decoded samples would depend on every packet before it (a segment
    // encoded again would change the peaks of all that follow), and the
    // substituted noise's peaks are no limiter's to hold.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "aac_pns", "0", 0);
    // Intensity stereo, which the band's rule counts on (the encoder's default).
    av_dict_set(&options, "aac_is", "1", 0);
    followRunKernelForm();
    const int result = avcodec_open2(codec_.get(), encoder, &options);
    // Options the encoder did not take stay in the dictionary, so it is freed before the check
    // that may throw.
    av_dict_free(&options);
    if (result < 0) fail("open encoder", result);
    frame_->format = codec_->sample_fmt;
    av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    frame_->sample_rate = settings.sampleRate;
}

int AacEncoder::frameSize() const { return codec_->frame_size > 0 ? codec_->frame_size : 1024; }

void AacEncoder::fail(const char* operation, int code) const {
    throw MediaReadFailure(ffmpegErrorText(operation, path_, code));
}

// Takes packets until the encoder wants more input or has ended; both are normal exits. One frame
// in may give no packet out, because the encoder holds samples back, so callers must not count on
// one packet per call.
void AacEncoder::drain(std::vector<Packet>& out) {
    for (;;) {
        Packet packet(av_packet_alloc());
        if (!packet) throw MediaReadFailure("encode " + path_.string() + ": out of memory");
        const int received = avcodec_receive_packet(codec_.get(), packet.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
        if (received < 0) fail("encode", received);
        out.push_back(std::move(packet));
    }
}

void AacEncoder::encode(const std::vector<const float*>& channels, int count, std::int64_t at, std::vector<Packet>& out) {
    AVFrame* frame = frame_.get();
    frame->nb_samples = count;
    int result = av_frame_get_buffer(frame, 0);
    if (result < 0) fail("encode", result);
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::memcpy(frame->data[c], channels[c], static_cast<std::size_t>(count) * sizeof(float));
    // A sample position serves as the time unchanged because the codec's time base is one sample.
    frame->pts = at;
    result = avcodec_send_frame(codec_.get(), frame);
    // The encoder has its own hold on the samples by now. Unref also resets the frame's fields,
    // and the next av_frame_get_buffer needs the format and layout, so they are restored before
    // the result is checked.
    av_frame_unref(frame);
    frame->format = codec_->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &codec_->ch_layout);
    frame->sample_rate = codec_->sample_rate;
    if (result < 0) fail("encode", result);
    drain(out);
}

void AacEncoder::flush(std::vector<Packet>& out) {
    // A null frame starts draining; the encoder takes no further frames after it.
    const int result = avcodec_send_frame(codec_.get(), nullptr);
    if (result < 0) fail("encode", result);
    drain(out);
}

M4aOutput::File::~File() {
    if (channel.fd >= 0) ::close(channel.fd);
}

M4aOutput::M4aOutput(const std::filesystem::path& path) : path_(path), file_(std::make_unique<File>()) {
    OutputChannel& channel = file_->channel;
    channel.fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    if (channel.fd < 0) throwSystemFailure("create", path.string(), errno);
    quietFfmpegLog();
    AVFormatContext* format = nullptr;
    const int result = avformat_alloc_output_context2(&format, nullptr, "ipod", nullptr);
    format_.reset(format);
    if (result < 0 || !format_) fail("create", result);
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    // The callbacks keep the address of `channel`, which stays valid because File lives on the
    // heap and is destroyed after the I/O context.
    io_.reset(buffer ? avio_alloc_context(buffer, kBufferSize, 1, &channel, nullptr, writePacket, seekOutput) : nullptr);
    if (!io_) {
        // The buffer belongs to the I/O context only once that exists, so here it is freed
        // directly; av_free accepts null.
        av_free(buffer);
        throw MediaReadFailure("create " + path.string() + ": out of memory");
    }
    format_->pb = io_.get();
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->url = av_strdup(path.c_str());  // names the file only; never opened by FFmpeg
}

void M4aOutput::fail(const char* operation, int code) const {
    if (file_->channel.lastErrno != 0) throwSystemFailure(operation, path_.string(), file_->channel.lastErrno);
    throw MediaReadFailure(ffmpegErrorText(operation, path_, code));
}

void M4aOutput::start(const AacEncoder& encoder) {
    stream_ = avformat_new_stream(format_.get(), nullptr);
    if (!stream_) throw MediaReadFailure("create " + path_.string() + ": out of memory");
    const AVCodecContext& codec = encoder.context();
    int result = avcodec_parameters_from_context(stream_->codecpar, &codec);
    if (result < 0) fail("create", result);
    timeBase_ = codec.time_base;
    // This is a request: the muxer may settle on another time base while writing the header, which
    // is why write() rescales to the stream's value.
    stream_->time_base = AVRational{1, codec.sample_rate};

    AVDictionary* options = nullptr;
    // FFmpeg's default movie timescale of 1000 would round the stored length to 1 ms.
    av_dict_set(&options, "movie_timescale", std::to_string(codec.sample_rate).c_str(), 0);
    result = avformat_write_header(format_.get(), &options);
    av_dict_free(&options);
    if (result < 0) fail("write", result);
}

void M4aOutput::write(AVPacket& packet) {
    // Changes the caller's packet in place. av_interleaved_write_frame then takes over its
    // reference and leaves it blank, so the packet cannot be written twice.
    av_packet_rescale_ts(&packet, timeBase_, stream_->time_base);
    packet.stream_index = stream_->index;
    const int result = av_interleaved_write_frame(format_.get(), &packet);
    if (result < 0) fail("write", result);
}

void M4aOutput::finish() {
    const int result = av_write_trailer(format_.get());
    if (result < 0) fail("write", result);
    // Pushes out what is still in the 64 KiB buffer. avio_flush returns nothing, so a failed write
    // shows only in `lastErrno`.
    avio_flush(io_.get());
    if (file_->channel.lastErrno != 0) throwSystemFailure("write", path_.string(), file_->channel.lastErrno);
}

}  // namespace bc::media::detail
