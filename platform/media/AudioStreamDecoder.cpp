#include "platform/media/AudioStreamDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/media/FfmpegInput.h"
#include "platform/media/MediaReadFailure.h"

namespace bc::media {

namespace {

float sampleAt(const AVFrame* frame, AVSampleFormat format, int channel, int index, int channelCount) {
    const bool planar = av_sample_fmt_is_planar(format);
    const std::uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
    const int at = planar ? index : index * channelCount + channel;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: return (static_cast<float>(base[at]) - 128.0f) / 128.0f;
        case AV_SAMPLE_FMT_S16: {
            std::int16_t v;
            std::memcpy(&v, base + at * 2, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case AV_SAMPLE_FMT_S32: {
            std::int32_t v;
            std::memcpy(&v, base + at * 4, 4);
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
        case AV_SAMPLE_FMT_S64: {
            std::int64_t v;
            std::memcpy(&v, base + at * 8, 8);
            return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
        }
        case AV_SAMPLE_FMT_FLT: {
            float v;
            std::memcpy(&v, base + at * 4, 4);
            return v;
        }
        case AV_SAMPLE_FMT_DBL: {
            double v;
            std::memcpy(&v, base + at * 8, 8);
            return static_cast<float>(v);
        }
        default: return 0.0f;
    }
}

// Channel `channel` of the first `count` samples of `frame` as float, with
// exactly sampleAt's arithmetic; false for a format left to sampleAt.
template <class Sample, class Convert>
void convertSamples(const std::uint8_t* base, std::int64_t count, std::int64_t first, std::int64_t stride, float* out,
                    Convert convert) {
    for (std::int64_t i = 0; i < count; ++i) {
        Sample v;
        std::memcpy(&v, base + (first + i * stride) * static_cast<std::int64_t>(sizeof(Sample)), sizeof(Sample));
        out[i] = convert(v);
    }
}

bool convertChannel(const AVFrame* frame, AVSampleFormat format, int channel, int channelCount, std::int64_t count, float* out) {
    const bool planar = av_sample_fmt_is_planar(format);
    const std::uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
    const std::int64_t first = planar ? 0 : channel;
    const std::int64_t stride = planar ? 1 : channelCount;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            convertSamples<std::uint8_t>(base, count, first, stride, out, [](std::uint8_t v) { return (static_cast<float>(v) - 128.0f) / 128.0f; });
            return true;
        case AV_SAMPLE_FMT_S16:
            convertSamples<std::int16_t>(base, count, first, stride, out, [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
            return true;
        case AV_SAMPLE_FMT_S32:
            convertSamples<std::int32_t>(base, count, first, stride, out,
                                         [](std::int32_t v) { return static_cast<float>(static_cast<double>(v) / 2147483648.0); });
            return true;
        case AV_SAMPLE_FMT_FLT:
            if (stride == 1) {
                std::memcpy(out, base, static_cast<std::size_t>(count) * sizeof(float));
                return true;
            }
            convertSamples<float>(base, count, first, stride, out, [](float v) { return v; });
            return true;
        case AV_SAMPLE_FMT_DBL:
            convertSamples<double>(base, count, first, stride, out, [](double v) { return static_cast<float>(v); });
            return true;
        default: return false;
    }
}

}  // namespace

struct AudioStreamDecoder::State {
    std::unique_ptr<detail::FfmpegInput> input;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int channels = 0;
    int rate = 0;
    std::optional<std::int64_t> declared;
    bool exactLength = false;  // `declared` is a sample table's, so a shortfall is damage
    std::int64_t delivered = 0;
    bool flushed = false;
    bool finished = false;

    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }

    [[noreturn]] void fail(const char* operation, int code) const {
        throw MediaReadFailure(detail::ffmpegErrorText(operation, input->path(), code));
    }

    // Next decoded frame into `frame`; false at the end.
    bool nextFrame() {
        for (;;) {
            const int received = avcodec_receive_frame(codec, frame);
            if (received == 0) return true;
            if (received == AVERROR_EOF) return false;
            if (received != AVERROR(EAGAIN)) fail("decode", received);
            if (flushed) return false;
            int result;
            for (;;) {
                result = av_read_frame(input->context(), packet);
                if (result < 0 || packet->stream_index == stream->index) break;
                av_packet_unref(packet);
            }
            if (result == AVERROR_EOF) {
                flushed = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (result < 0) fail("read", result);
            result = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            // A damaged packet is a decoding failure, not something to skip silently.
            if (result < 0 && result != AVERROR(EAGAIN)) fail("decode", result);
        }
    }
};

AudioStreamDecoder::AudioStreamDecoder(const std::filesystem::path& path, int streamIndex, int channels)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.input = std::make_unique<detail::FfmpegInput>(path);
    AVFormatContext* format = s.input->context();
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= format->nb_streams ||
        format->streams[streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        throw MediaReadFailure("decode " + path.string() + ": no such audio stream");
    s.stream = format->streams[streamIndex];
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    const AVCodec* decoder = avcodec_find_decoder(s.stream->codecpar->codec_id);
    if (!decoder) throw MediaReadFailure("decode " + path.string() + ": no decoder for " + avcodec_get_name(s.stream->codecpar->codec_id));
    s.codec = avcodec_alloc_context3(decoder);
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    if (!s.codec || !s.packet || !s.frame) throw MediaReadFailure("decode " + path.string() + ": out of memory");
    int result = avcodec_parameters_to_context(s.codec, s.stream->codecpar);
    if (result < 0) s.fail("decode", result);
    s.codec->pkt_timebase = s.stream->time_base;
    s.codec->thread_count = 1;
    result = avcodec_open2(s.codec, decoder, nullptr);
    if (result < 0) s.fail("open decoder", result);
    // WAV's packets are 4 KiB by default (a thousand stereo frames): an hour
    // would be 170,000 reads and decodes. Larger ones decode to the same
    // samples. Set only now: the format's probing of its first packets
    // grows with their size. Other formats have no such option (and those
    // without options have no option table to look it up in).
    if (format->priv_data && format->iformat->priv_class) av_opt_set_int(format->priv_data, "max_size", 1 << 18, 0);
    s.channels = channels;
    s.rate = s.codec->sample_rate > 0 ? s.codec->sample_rate : s.stream->codecpar->sample_rate;
    if (s.channels < 1 || s.rate < 1) throw MediaReadFailure("decode " + path.string() + ": the stream declares no audio format");
    // A length FFmpeg guessed from the bit rate or from the last timestamps
    // it found (MPEG-TS and MPEG-PS, whose last packet holds several frames)
    // is no length the file states.
    if (s.stream->duration != AV_NOPTS_VALUE && s.stream->duration > 0 &&
        format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
        format->duration_estimation_method != AVFMT_DURATION_FROM_PTS)
        s.declared = av_rescale_q(s.stream->duration, s.stream->time_base, AVRational{1, s.rate});
    // A movie's edit list may state more than its media holds after the
    // edit's start (FFmpeg then stretches the last packet's duration to the
    // stated end): the sample table's own end, its last packet plus one
    // frame, is what decodes, as FFmpeg plays it. Only ever shortened, and
    // hostile times far out are left alone.
    const int entries = avformat_index_get_entries_count(s.stream);
    if (s.declared && entries > 0 && s.stream->codecpar->frame_size > 0 &&
        std::string(format->iformat->name).find("mp4") != std::string::npos) {
        const AVIndexEntry* last = avformat_index_get_entry(s.stream, entries - 1);
        const std::int64_t start = s.stream->start_time != AV_NOPTS_VALUE ? s.stream->start_time : 0;
        constexpr std::int64_t kFar = std::int64_t{1} << 53;
        if (last && last->timestamp > -kFar && last->timestamp < kFar && start > -kFar && start < kFar) {
            const std::int64_t end =
                last->timestamp + av_rescale_q(s.stream->codecpar->frame_size, AVRational{1, s.rate}, s.stream->time_base);
            const std::int64_t held = av_rescale_q(end - start, s.stream->time_base, AVRational{1, s.rate});
            if (held > 0 && held < *s.declared) s.declared = held;
        }
    }
    // A fragmented movie's stated length is FFmpeg's estimate from its
    // fragments, not a sample table: it caps the audio but proves no loss.
    s.exactLength = s.declared && !(std::string(format->iformat->name).find("mp4") != std::string::npos &&
                                     detail::isFragmentedMovie(path));
}

AudioStreamDecoder::~AudioStreamDecoder() = default;

int AudioStreamDecoder::channels() const { return state_->channels; }
double AudioStreamDecoder::sampleRate() const { return state_->rate; }
std::optional<std::int64_t> AudioStreamDecoder::declaredFrames() const { return state_->declared; }
std::int64_t AudioStreamDecoder::shortfallTolerance() const { return std::max<std::int64_t>(1, state_->rate / 10); }

bool AudioStreamDecoder::read(DecodedAudio& block) {
    State& s = *state_;
    while (!s.finished) {
        if (!s.nextFrame()) {
            s.finished = true;
            if (s.exactLength && *s.declared - s.delivered > shortfallTolerance())
                throw MediaReadFailure("decode " + s.input->path().string() + ": the audio ends after " + std::to_string(s.delivered) +
                                       " of its " + std::to_string(*s.declared) + " frames");
            break;
        }
        AVFrame* frame = s.frame;
        if (frame->sample_rate != s.rate) throw MediaReadFailure("decode " + s.input->path().string() + ": the sample rate changes midway");
        std::int64_t count = frame->nb_samples;
        if (s.declared) count = std::min(count, *s.declared - s.delivered);
        if (count <= 0) {
            av_frame_unref(frame);
            s.finished = s.declared && s.delivered >= *s.declared;
            continue;
        }
        const auto format = static_cast<AVSampleFormat>(frame->format);
        const int have = frame->ch_layout.nb_channels;
        block.planar.resize(static_cast<std::size_t>(s.channels));
        for (auto& out : block.planar) out.resize(static_cast<std::size_t>(count));
        if (have == s.channels || (s.channels == 2 && have > 2)) {
            // One channel of the frame per output channel: converted a whole
            // channel at a time, in loops the compiler can vectorise.
            for (int c = 0; c < s.channels; ++c)
                if (!convertChannel(frame, format, c, have, count, block.planar[static_cast<std::size_t>(c)].data()))
                    for (std::int64_t i = 0; i < count; ++i)
                        block.planar[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
                            sampleAt(frame, format, c, static_cast<int>(i), have);
        } else {
            for (int c = 0; c < s.channels; ++c) {
                auto& out = block.planar[static_cast<std::size_t>(c)];
                for (std::int64_t i = 0; i < count; ++i) {
                    const int index = static_cast<int>(i);
                    if (s.channels > have) {
                        out[static_cast<std::size_t>(i)] = sampleAt(frame, format, std::min(c, have - 1), index, have);
                    } else {
                        // Fewer channels wanted than the decoder delivers: average them.
                        float sum = 0;
                        for (int k = 0; k < have; ++k) sum += sampleAt(frame, format, k, index, have);
                        out[static_cast<std::size_t>(i)] = sum / static_cast<float>(have);
                    }
                }
            }
        }
        const std::int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        block.timed = pts != AV_NOPTS_VALUE;
        // A broadcast or DVD stream's clock starts anywhere (MPEG-TS at
        // 1.4 s, say): its recording begins where the file's first stream does.
        const AVFormatContext* file = s.input->context();
        const std::int64_t origin = (file->iformat->flags & AVFMT_TS_DISCONT) && file->start_time != AV_NOPTS_VALUE
                                        ? av_rescale_q(file->start_time, AV_TIME_BASE_Q, s.stream->time_base)
                                        : 0;
        block.position = block.timed ? av_rescale_q(pts - origin, s.stream->time_base, AVRational{1, s.rate}) : 0;
        s.delivered += count;
        av_frame_unref(frame);
        return true;
    }
    return false;
}

}  // namespace bc::media

