#include "platform/media/AudioStreamDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "platform/errors/Failure.h"
#include "platform/media/CodecKernels.h"
#include "platform/media/FfmpegInput.h"
#include "platform/media/MediaFormats.h"
#include "platform/media/SampleTableSteps.h"
#include "platform/media/MediaReadFailure.h"
#include "platform/media/MovieEdits.h"
#include "platform/media/OggPageEnd.h"
#include "platform/media/Resampler.h"
#include "platform/media/TimestampPlacement.h"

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

// The first `count` samples of `frame` as `channels` planar channels: one
// of the frame's per channel, the first ones of more, the last one
// repeated for fewer, or all averaged into one.
void convertFrame(const AVFrame* frame, int channels, std::int64_t count, std::vector<std::vector<float>>& planar) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int have = frame->ch_layout.nb_channels;
    planar.resize(static_cast<std::size_t>(channels));
    for (auto& out : planar) out.resize(static_cast<std::size_t>(count));
    if (have == channels || (channels == 2 && have > 2)) {
        // One channel of the frame per output channel: converted a whole
        // channel at a time, in loops the compiler can vectorise.
        for (int c = 0; c < channels; ++c)
            if (!convertChannel(frame, format, c, have, count, planar[static_cast<std::size_t>(c)].data()))
                for (std::int64_t i = 0; i < count; ++i)
                    planar[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
                        sampleAt(frame, format, c, static_cast<int>(i), have);
    } else {
        for (int c = 0; c < channels; ++c) {
            auto& out = planar[static_cast<std::size_t>(c)];
            for (std::int64_t i = 0; i < count; ++i) {
                const int index = static_cast<int>(i);
                if (channels > have) {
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
}

}  // namespace

struct AudioStreamDecoder::State {
    std::unique_ptr<detail::FfmpegInput> input;
    std::filesystem::path path;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int channels = 0;
    int rate = 0;
    std::optional<std::int64_t> declared;
    bool exactLength = false;  // `declared` is a sample table's, so a shortfall is damage
    bool movie = false;  // a movie's stated end also ends the stream
    std::int64_t zero = 0;  // the timeline's zero, in frames of the stream's timestamps
    std::optional<std::int64_t> declaredEnd;  // on the timeline, in frames
    std::optional<std::int64_t> lastStamped;  // a movie's: where its sample table's last packet starts, on the timeline
    std::vector<StampRun> othersRun;  // see AudioStreamDecoder::othersRun
    std::vector<StampRun> othersOnTimeline(AVFormatContext* format, const std::filesystem::path& path, std::int64_t zero) const;
    std::int64_t end = 0;  // timeline end of what was delivered (from the stream's start)
    std::optional<std::int64_t> follows;  // where the block before ended (none: none yet, `end`)
    std::optional<std::int64_t> lastPosition;  // the timed block before's own position, and its length
    std::int64_t lastCount = 0;
    std::int64_t delivered = 0;  // frames delivered
    bool flushed = false;
    bool cutEnd = false;  // the last packet was cut short (see undecodable)
    // Packets the decoder refused (see undecodable).
    static constexpr int kMostRefusedFirst = 64;  // refused before any frame decoded: not this decoder's stream
    static constexpr int kMostSilenceSeconds = 10;  // no refused packet stands for more
    bool peeked = false;  // `packet` holds the next packet, read to see whether one follows
    bool silenceReady = false;  // `frame` holds a refused packet's silence
    std::int64_t sentPts = AV_NOPTS_VALUE;  // the packet last given to the decoder
    std::int64_t sentSamples = 0;
    std::int64_t decodedFrames = 0;
    int refused = 0;
    bool finished = false;
    bool endedShort = false;  // ended before a sample table's end (see endedShort())
    // A later part at another sample rate (a chained Ogg link, a joined
    // MP3) is resampled to the first part's rate and follows on; blocks
    // made while switching wait in `ready`.
    std::unique_ptr<Resampler> resampler;
    int resampledRate = 0;
    std::deque<DecodedAudio> ready;
    bool pendingFrame = false;  // `frame` waits behind `ready`
    void drainResampler();
    void hold(std::vector<std::vector<float>>&& planar);
    // Packets placed by another container (see PlacedPacket).
    std::vector<PlacedPacket> placed;
    std::size_t nextPlaced = 0;
    int placedFd = -1;
    // A movie whose edit list this decoder places (see MovieEdits.h): each
    // decoded frame's media time is shown where its edits put it, in
    // frames at `rate` on the timeline, the shared clock offset taken off.
    struct ShownEdit {
        std::int64_t at = 0, media = 0, length = 0;
    };
    std::vector<ShownEdit> shown;
    bool ownEdits = false;
    std::int64_t mediaNext = 0;  // where the frame before ended in the media
    void showByEdits(const AVFrame* decoded);
    // A movie whose sample table steps back: its packets are stamped from
    // the table, kept in step with FFmpeg's times before the first step.
    std::optional<SampleTableSteps> steps;
    std::int64_t stepsShift = 0;
    bool stepped = false;  // the first step is behind
    void stampFromTable() {
        if (!steps || steps->ended()) return;
        const std::int64_t before = steps->time();
        const std::int64_t samples = steps->perFrame() ? av_get_audio_frame_duration2(stream->codecpar, packet->size) : 1;
        if (samples <= 0 || packet->dts == AV_NOPTS_VALUE) return;
        if (!stepped) stepsShift = packet->dts - before;
        packet->pts = packet->dts = before + stepsShift;
        steps->advance(samples);
        stepped = stepped || steps->time() < before + samples;
    }

    // Vorbis packets placed from Matroska: each one's length, from the
    // stream's headers, tells where the next should be stamped, so a lost
    // one is seen before the packet after it is decoded against the wrong
    // neighbour (a burst no player makes).
    AVVorbisParseContext* vorbis = nullptr;
    std::int64_t vorbisNext = 0;  // nanoseconds: where the next packet should be stamped
    int vorbisKnown = 0;  // packets parsed since the parser's start (the first two lengths are unsure)
    std::int64_t vorbisLost = 0;  // nanoseconds beyond which a stamp tells a lost packet
    std::int64_t vorbisMostLost = 0;  // ... and up to which (further is a damaged stamp)
    int vorbisShortBlock = 0;
    void startVorbis(const AVCodecParameters* parameters) {
        vorbis = av_vorbis_parse_init(parameters->extradata, parameters->extradata_size);
        // The shortest packet is half a short block: a lost one lies beyond
        // three quarters of it, and beyond the millisecond tick's rounding of
        // both stamps; a writer from Ogg stamps a quarter block early.
        const std::string_view extra(reinterpret_cast<const char*>(parameters->extradata), static_cast<std::size_t>(parameters->extradata_size));
        const std::size_t id = extra.find("\x01vorbis");
        const bool sized = id != std::string_view::npos && id + 28 < extra.size();
        const int shortBlock = sized ? 1 << (static_cast<unsigned char>(extra[id + 28]) & 15) : 256;
        const int longBlock = sized ? 1 << (static_cast<unsigned char>(extra[id + 28]) >> 4) : 2048;
        vorbisLost = std::max<std::int64_t>(1'500'000, av_rescale(shortBlock * 3 / 8, 1'000'000'000, rate));
        // A few long packets lost in a row; a block stamped further off is
        // damage the placement reads around, and decodes on.
        vorbisMostLost = av_rescale(longBlock * 2, 1'000'000'000, rate);
        vorbisShortBlock = shortBlock;
    }
    void watchVorbis() {
        if (!vorbis) return;
        const int duration = av_vorbis_parse_frame(vorbis, packet->data, packet->size);
        // A laced packet follows the one before: stamped so, a stream whose
        // first packet decodes to nothing keeps its lead.
        if (packet->pts == AV_NOPTS_VALUE && vorbisKnown > 0) packet->pts = packet->dts = vorbisNext;
        // Lost only where the next stamp keeps to this one (one stamped late
        // is damage the placement reads around).
        const auto confirmed = [&] {
            if (nextPlaced >= placed.size() || !placed[nextPlaced].nanoseconds || duration <= 0) return true;
            const std::int64_t next = packet->pts + av_rescale(duration, 1'000'000'000, rate);
            return std::llabs(*placed[nextPlaced].nanoseconds - next) <= vorbisLost;
        };
        const std::int64_t gap = packet->pts - vorbisNext;
        if (packet->pts != AV_NOPTS_VALUE && vorbisKnown >= 2 && gap > vorbisLost && gap <= vorbisMostLost && confirmed()) {
            // Decoded afresh: this packet only primes the decoder, and the
            // next plays at its own stamp.
            avcodec_flush_buffers(codec);
            av_vorbis_parse_reset(vorbis);
            av_vorbis_parse_frame(vorbis, packet->data, packet->size);
            vorbisKnown = 0;
        }
        const std::int64_t from = packet->pts != AV_NOPTS_VALUE ? packet->pts : vorbisNext;
        vorbisNext = from + (duration > 0 ? av_rescale(duration, 1'000'000'000, rate) : 0);
        ++vorbisKnown;
    }

    // Ogg FLAC's packets, held a page at a time (see readPageStamped).
    int pagesFd = -1;
    std::deque<AVPacket*> pageHeld, pageOut;
    std::optional<OggPageEnd> lastPage;

    ~State() {
        av_vorbis_parse_free(&vorbis);
        for (auto* queue : {&pageHeld, &pageOut})
            for (AVPacket* p : *queue) av_packet_free(&p);
        if (pagesFd >= 0) ::close(pagesFd);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (placedFd >= 0) ::close(placedFd);
    }

    [[noreturn]] void fail(const char* operation, int code) const {
        throw MediaReadFailure(detail::ffmpegErrorText(operation, path, code));
    }

    // The next packet of the stream into `packet`: the demuxer's, or the
    // next placed one read from the file.
    int readPacket() {
        if (placedFd < 0) {
            if (pagesFd >= 0) return readPageStamped();
            const int result = readDemuxed(packet);
            if (result >= 0) stampFromTable();
            return result;
        }
        if (nextPlaced >= placed.size()) return AVERROR_EOF;
        const PlacedPacket& next = placed[nextPlaced++];
        if (next.size <= 0 || next.offset < 0) return AVERROR_INVALIDDATA;
        const int made = av_new_packet(packet, next.size);
        if (made < 0) return made;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(next.size)) {
            const ssize_t got = ::pread(placedFd, packet->data + done, static_cast<std::size_t>(next.size) - done,
                                        static_cast<off_t>(next.offset + static_cast<std::int64_t>(done)));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                av_packet_unref(packet);
                return got == 0 ? AVERROR_INVALIDDATA : AVERROR(errno);
            }
            done += static_cast<std::size_t>(got);
        }
        packet->pts = next.nanoseconds ? *next.nanoseconds : AV_NOPTS_VALUE;
        packet->dts = packet->pts;
        return 0;
    }

    int readDemuxed(AVPacket* into) {
        for (;;) {
            const int result = av_read_frame(input->context(), into);
            if (result < 0 || into->stream_index == stream->index) return result;
            av_packet_unref(into);
        }
    }

    // Ogg FLAC: the packets of each page, stamped back from that page's
    // own granule (see OggPageEnd.h), a page at a time.
    int readPageStamped() {
        while (pageOut.empty()) {
            AVPacket* next = av_packet_alloc();
            if (!next) return AVERROR(ENOMEM);
            const int result = readDemuxed(next);
            if (result < 0) {
                av_packet_free(&next);
                if (pageHeld.empty()) return result;
                stampPage();
                continue;
            }
            if (!pageHeld.empty() && next->pos != pageHeld.front()->pos) stampPage();
            pageHeld.push_back(next);
        }
        AVPacket* next = pageOut.front();
        pageOut.pop_front();
        av_packet_move_ref(packet, next);
        av_packet_free(&next);
        return 0;
    }

    // Only the page after lost ones is misplaced (FFmpeg's stamps come back
    // with the page after it): its packets are stamped back from its own
    // granule, on FFmpeg's scale.
    void stampPage() {
        const std::optional<OggPageEnd> page = oggPageEnd(pagesFd, pageHeld.front()->pos);
        bool known = page && lastPage && page->sequence > lastPage->sequence + 1 && pageHeld.front()->pts != AV_NOPTS_VALUE;
        for (const AVPacket* p : pageHeld) known = known && p->duration > 0;
        if (known) {
            const std::size_t completed = page->continues ? pageHeld.size() - 1 : pageHeld.size();
            std::int64_t held = 0;
            for (std::size_t i = 0; i < completed; ++i) held += pageHeld[i]->duration;
            // FFmpeg stamps the page's first packet with the granule of the
            // page before the loss.
            std::int64_t at = pageHeld.front()->pts +
                              av_rescale_q(page->granule - lastPage->granule, AVRational{1, rate}, stream->time_base) - held;
            for (AVPacket* p : pageHeld) {
                p->pts = p->dts = at;
                at += p->duration;
            }
        }
        if (page) lastPage = page;
        pageOut.insert(pageOut.end(), pageHeld.begin(), pageHeld.end());
        pageHeld.clear();
    }

    // A packet the decoder refuses costs only itself: it is silence of its
    // own length at its place (random bytes over it, a bad sector), and the
    // packets after it keep their times. The last packet of the file is
    // different: cut short because the file is still being written, its
    // writer stopped or a copy was cut (whatever length its header states),
    // or the partial frame at the end of PCM data whose size is not a whole
    // number of frames (FFmpeg drops it), the stream ends before it. A
    // stream whose first packets all fail is not one this decoder reads.
    void undecodable(int code) {
        if (!flushed && !peeked) {
            const int next = readPacket();
            if (next == AVERROR_EOF && placedFd < 0) {
                av_packet_unref(packet);
                flushed = true;
                cutEnd = true;
                return;
            }
            if (next < 0 && next != AVERROR_EOF) fail("read", next);
            peeked = next == 0;
            if (!peeked) {
                flushed = true;
                avcodec_send_packet(codec, nullptr);
            }
        }
        ++refused;
        if (decodedFrames == 0 && refused >= kMostRefusedFirst) fail("decode", code);
        silenceReady = silenceFor(sentPts, sentSamples);
    }

    // The decoder's frame replaced by `samples` frames of silence stamped
    // `pts`; false when the length is unknown (the stamps after it tell).
    bool silenceFor(std::int64_t pts, std::int64_t samples) {
        if (samples <= 0) return false;
        av_frame_unref(frame);
        frame->format = codec->sample_fmt != AV_SAMPLE_FMT_NONE ? codec->sample_fmt : AV_SAMPLE_FMT_FLTP;
        if (codec->ch_layout.nb_channels > 0) {
            if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0) return false;
        } else {
            av_channel_layout_default(&frame->ch_layout, channels);
        }
        frame->sample_rate = codec->sample_rate > 0 ? codec->sample_rate : rate;
        frame->nb_samples = static_cast<int>(std::min<std::int64_t>(samples, frame->sample_rate * kMostSilenceSeconds));
        frame->pts = pts;
        frame->best_effort_timestamp = pts;
        if (av_frame_get_buffer(frame, 0) < 0) return false;
        av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, frame->ch_layout.nb_channels,
                               static_cast<AVSampleFormat>(frame->format));
        return true;
    }

    // How many frames `packet` decodes to: its codec's fixed frame, else its
    // stated duration; 0 when neither tells (the stamps after it do).
    std::int64_t samplesOf(const AVPacket* p) const {
        const AVCodecParameters* parameters = stream ? stream->codecpar : nullptr;
        const int fixed = parameters ? av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(parameters), p->size) : 0;
        if (fixed > 0) return fixed;
        if (codec->frame_size > 0) return codec->frame_size;
        if (p->duration > 0) {
            const AVRational base = placedFd >= 0 ? AVRational{1, 1000000000} : stream->time_base;
            return av_rescale_q(p->duration, base, AVRational{1, rate});
        }
        return 0;
    }

    // MPEG audio parts joined with cat carry the second part's ID3v2 tag
    // in the middle: its packet holds no audio, and is dropped as FFmpeg's
    // own decoding drops it.
    bool strayTag() const {
        const AVCodecID id = codec->codec_id;
        return (id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP1) && packet->size >= 10 &&
               std::memcmp(packet->data, "ID3", 3) == 0;
    }

    // Next decoded frame into `frame`; false at the end.
    bool nextFrame() {
        for (;;) {
            if (silenceReady) {
                silenceReady = false;
                return true;
            }
            if (cutEnd) return false;
            const int received = avcodec_receive_frame(codec, frame);
            if (received == 0) {
                ++decodedFrames;
                return true;
            }
            if (received == AVERROR_EOF) return false;
            if (received != AVERROR(EAGAIN)) {
                undecodable(received);
                continue;
            }
            if (flushed) return false;
            int result = peeked ? 0 : readPacket();
            peeked = false;
            // A demuxer that meets the end of a cut file inside a packet
            // (WavPack, for one) reports damage there: the file ends there.
            if (result < 0 && result != AVERROR_EOF && placedFd < 0 && input->context()->pb && avio_feof(input->context()->pb))
                result = AVERROR_EOF;
            if (result == AVERROR_EOF) {
                flushed = true;
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (result < 0) fail("read", result);
            if (strayTag()) {
                av_packet_unref(packet);
                continue;
            }
            watchVorbis();
            sentPts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            sentSamples = samplesOf(packet);
            result = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            if (result < 0 && result != AVERROR(EAGAIN)) undecodable(result);
        }
    }

    void open(const std::filesystem::path& file, int streamIndex, int wanted, bool editsOwn = false) {
        path = file;
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        input = std::make_unique<detail::FfmpegInput>(path, editsOwn);
        AVFormatContext* format = input->context();
        if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= format->nb_streams ||
            format->streams[streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            throw MediaReadFailure("decode " + path.string() + ": no such audio stream");
        stream = format->streams[streamIndex];
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if (static_cast<int>(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
        openDecoder(stream->codecpar, wanted);
    }

    void openDecoder(const AVCodecParameters* parameters, int wanted) {
        const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
        if (!decoder) throw MediaReadFailure("decode " + path.string() + ": no decoder for " + avcodec_get_name(parameters->codec_id));
        codec = avcodec_alloc_context3(decoder);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!codec || !packet || !frame) throw MediaReadFailure("decode " + path.string() + ": out of memory");
        int result = avcodec_parameters_to_context(codec, parameters);
        if (result < 0) fail("decode", result);
        // Placed packets carry their times in nanoseconds.
        codec->pkt_timebase = placedFd >= 0 ? AVRational{1, 1000000000} : stream->time_base;
        codec->thread_count = 1;
        followRunKernelForm();
        result = avcodec_open2(codec, decoder, nullptr);
        if (result < 0) fail("open decoder", result);
        channels = wanted;
        rate = codec->sample_rate > 0 ? codec->sample_rate : parameters->sample_rate;
        if (channels < 1 || rate < 1) throw MediaReadFailure("decode " + path.string() + ": the stream declares no audio format");
        if (placedFd >= 0 && parameters->codec_id == AV_CODEC_ID_VORBIS && parameters->extradata) startVorbis(parameters);
    }

    // The timeline position, in frames, of a time in the packets' time base.
    std::int64_t framesOf(std::int64_t pts) const {
        if (placedFd >= 0) return av_rescale_q(pts, AVRational{1, 1000000000}, AVRational{1, rate});
        return av_rescale_q(pts, stream->time_base, AVRational{1, rate}) - zero;
    }
};

// A movie's sample tables say where its other tracks' samples are, without
// reading them: the pictures' times on the timeline (`zero` taken off).
std::vector<StampRun> AudioStreamDecoder::State::othersOnTimeline(AVFormatContext* format, const std::filesystem::path& path,
                                                                  std::int64_t zero) const {
    const State& s = *this;
    if (!s.movie || detail::isFragmentedMovie(path)) return {};
    constexpr std::int64_t kFar = std::int64_t{1} << 53;
    std::vector<std::int64_t> stamps;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* other = format->streams[i];
        if (other == s.stream || other->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        const int count = avformat_index_get_entries_count(other);
        for (int k = 0; k < count; ++k)
            if (const AVIndexEntry* entry = avformat_index_get_entry(other, k); entry && entry->timestamp > -kFar && entry->timestamp < kFar)
                stamps.push_back(av_rescale_q(entry->timestamp, other->time_base, AVRational{1, s.rate}) - zero);
    }
    return stampRuns(std::move(stamps), static_cast<std::int64_t>(s.rate * TimestampPlacement::kEndDamageSeconds));
}

AudioStreamDecoder::AudioStreamDecoder(const std::filesystem::path& path, int streamIndex, int channels)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.open(path, streamIndex, channels);
    AVFormatContext* format = s.input->context();
    // WAV's packets are 4 KiB by default (a thousand stereo frames): an hour
    // would be 170,000 reads and decodes. Larger ones decode to the same
    // samples. Set only now: the format's probing of its first packets
    // grows with their size. Other formats have no such option (and those
    // without options have no option table to look it up in).
    if (format->priv_data && format->iformat->priv_class) av_opt_set_int(format->priv_data, "max_size", 1 << 18, 0);
    if (std::string_view(format->iformat->name) == "ogg" && s.stream->codecpar->codec_id == AV_CODEC_ID_FLAC)
        s.pagesFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    s.movie = detail::isMovieFormat(format);
    if (s.movie && !detail::isFragmentedMovie(path)) s.steps = SampleTableSteps::read(path, s.stream->id);
    s.zero = av_rescale_q(detail::timelineZero(format), AVRational{1, AV_TIME_BASE}, AVRational{1, s.rate});
    // A movie's edits are placed here, to the sample, where they show its
    // media in order; a shared offset is dropped either way.
    const std::optional<MovieEdits> edits =
        s.movie && !detail::isFragmentedMovie(path) ? readMovieEdits(path, s.stream->id) : std::nullopt;
    if (edits && edits->movieTimescale > 0) s.zero += av_rescale(edits->sharedOffset, s.rate, edits->movieTimescale);
    // FFmpeg reads one media edit exactly; it lands a later edit (an
    // editor's cut) on a packet boundary, and refuses uncompressed audio
    // whose edit starts inside its media: those are placed here.
    const auto mediaEdits = edits ? std::count_if(edits->edits.begin(), edits->edits.end(), [](const MovieEdit& e) { return e.mediaTime >= 0; }) : 0;
    const AVCodecID codecId = s.stream->codecpar->codec_id;
    const bool uncompressed = codecId >= AV_CODEC_ID_PCM_S16LE && codecId < AV_CODEC_ID_ADPCM_IMA_QT;
    const bool laterMedia = edits && std::any_of(edits->edits.begin(), edits->edits.end(), [](const MovieEdit& e) { return e.mediaTime > 0; });
    if (edits && !s.steps && edits->inMediaOrder() && (mediaEdits > 1 || (uncompressed && laterMedia))) {
        s.open(path, streamIndex, channels, true);
        format = s.input->context();
        if (format->priv_data && format->iformat->priv_class) av_opt_set_int(format->priv_data, "max_size", 1 << 18, 0);
        // An edit may state more than its media holds (the stated end is
        // then where the media ends, as FFmpeg plays it).
        const std::optional<std::int64_t> mediaEnd =
            s.stream->duration != AV_NOPTS_VALUE && s.stream->duration > 0
                ? std::optional(av_rescale_q(s.stream->duration, s.stream->time_base, AVRational{1, s.rate}))
                : std::nullopt;
        std::int64_t at = -s.zero, shownEnd = 0;
        for (const MovieEdit& edit : edits->edits) {
            const std::int64_t length = av_rescale(edit.duration, s.rate, edits->movieTimescale);
            const std::int64_t media = edit.mediaTime >= 0 ? av_rescale(edit.mediaTime, s.rate, edits->mediaTimescale) : 0;
            const std::int64_t held = mediaEnd ? std::min(length, *mediaEnd - media) : length;
            if (edit.mediaTime >= 0 && held > 0) {
                s.shown.push_back({at, media, held});
                shownEnd = at + held;
            }
            at += length;
        }
        s.ownEdits = true;
        s.declared = std::max<std::int64_t>(0, shownEnd);
        s.declaredEnd = s.declared;
        s.end = 0;
        s.exactLength = true;
        // The pictures' media times, as this track's are read.
        s.othersRun = s.othersOnTimeline(format, path, 0);
        return;
    }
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
    constexpr std::int64_t kFar = std::int64_t{1} << 53;
    const std::int64_t start = s.stream->start_time != AV_NOPTS_VALUE ? s.stream->start_time : 0;
    if (s.declared && entries > 0 && s.stream->codecpar->frame_size > 0 && s.movie) {
        const AVIndexEntry* last = avformat_index_get_entry(s.stream, entries - 1);
        if (last && last->timestamp > -kFar && last->timestamp < kFar && start > -kFar && start < kFar) {
            const std::int64_t end =
                last->timestamp + av_rescale_q(s.stream->codecpar->frame_size, AVRational{1, s.rate}, s.stream->time_base);
            const std::int64_t held = av_rescale_q(end - start, s.stream->time_base, AVRational{1, s.rate});
            if (held > 0 && held < *s.declared) s.declared = held;
        }
    }
    if (start > -kFar && start < kFar) s.end = s.framesOf(start);
    if (s.movie && entries > 0)
        if (const AVIndexEntry* last = avformat_index_get_entry(s.stream, entries - 1);
            last && last->timestamp > -kFar && last->timestamp < kFar)
            s.lastStamped = s.framesOf(last->timestamp);
    if (s.declared && start > -kFar && start < kFar && *s.declared < kFar) s.declaredEnd = s.framesOf(start) + *s.declared;
    // FFmpeg may clip a step back rather than spread it: the table's own end.
    if (s.declaredEnd && s.steps && s.steps->total() > 0)
        s.declaredEnd = std::min(*s.declaredEnd, s.framesOf(start) + av_rescale_q(s.steps->total(), s.stream->time_base, AVRational{1, s.rate}));
    // A fragmented movie's stated length is FFmpeg's estimate from its
    // fragments, not a sample table: it caps the audio but proves no loss.
    // Only a sample table's length is exact: elsewhere (ASF's play
    // duration, a header written before the end was known) the audio is
    // what the file holds.
    s.exactLength = s.declaredEnd && s.movie && !detail::isFragmentedMovie(path);
    s.othersRun = s.othersOnTimeline(format, path, s.zero);
}

AudioStreamDecoder::AudioStreamDecoder(const std::filesystem::path& path, int channels, std::vector<PlacedPacket> packets)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.placedFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.placedFd < 0) throwSystemFailure("open", path.string(), errno);
    s.placed = std::move(packets);
    detail::FfmpegInput probe(path);
    int index = -1;
    for (unsigned i = 0; i < probe.context()->nb_streams && index < 0; ++i)
        if (probe.context()->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) index = static_cast<int>(i);
    if (index < 0) throw MediaReadFailure("decode " + path.string() + ": no audio stream");
    s.open(path, index, channels);
}

AudioStreamDecoder::AudioStreamDecoder(const std::filesystem::path& path, int channels, std::vector<PlacedPacket> packets,
                                       const StreamCodec& described)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.path = path;
    s.placedFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.placedFd < 0) throwSystemFailure("open", path.string(), errno);
    s.placed = std::move(packets);
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(described.name.c_str());
    if (!descriptor) throw MediaReadFailure("decode " + path.string() + ": no decoder for " + described.name);
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> parameters(avcodec_parameters_alloc(),
                                                                               [](AVCodecParameters* p) { avcodec_parameters_free(&p); });
    if (!parameters) throw MediaReadFailure("decode " + path.string() + ": out of memory");
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters->codec_id = descriptor->id;
    parameters->sample_rate = described.sampleRate;
    av_channel_layout_default(&parameters->ch_layout, std::max(1, described.channels));
    if (!described.extradata.empty()) {
        parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(described.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!parameters->extradata) throw MediaReadFailure("decode " + path.string() + ": out of memory");
        std::memcpy(parameters->extradata, described.extradata.data(), described.extradata.size());
        parameters->extradata_size = static_cast<int>(described.extradata.size());
    }
    s.openDecoder(parameters.get(), channels);
}

AudioStreamDecoder::~AudioStreamDecoder() = default;

int AudioStreamDecoder::channels() const { return state_->channels; }
double AudioStreamDecoder::sampleRate() const { return state_->rate; }
std::optional<std::int64_t> AudioStreamDecoder::declaredFrames() const { return state_->declared; }
bool AudioStreamDecoder::clockMayJump() const {
    if (!state_->input || state_->placedFd >= 0) return false;
    const AVFormatContext* format = state_->input->context();
    return format->iformat && (format->iformat->flags & AVFMT_TS_DISCONT) != 0;
}
bool AudioStreamDecoder::endedShort() const { return state_->endedShort; }
std::optional<double> AudioStreamDecoder::exactTolerance() const {
    if (!state_->vorbis) return std::nullopt;
    return TimestampPlacement::kExactToleranceSeconds + static_cast<double>(state_->vorbisShortBlock) / 4 / state_->rate;
}
std::vector<StampRun> AudioStreamDecoder::othersRun() const { return state_->othersRun; }
bool AudioStreamDecoder::clockIsExact() const {
    // Vorbis packets in Ogg are timed inexactly at block switches by
    // FFmpeg's reader; a Matroska or WebM block is stamped where the packets
    // before it end (a writer from Ogg keeps a constant half short block).
    const AVCodecID codec = state_->codec ? state_->codec->codec_id : AV_CODEC_ID_NONE;
    if (state_->placedFd >= 0) return true;
    if (codec == AV_CODEC_ID_VORBIS) return false;
    if (!state_->input) return false;
    const AVFormatContext* format = state_->input->context();
    if (!format->iformat) return false;
    const std::string_view name = format->iformat->name;
    if (name == kIsoMediaDemuxer || name == "matroska,webm") return true;
    return name == "ogg" && (codec == AV_CODEC_ID_OPUS || codec == AV_CODEC_ID_FLAC);
}
std::int64_t AudioStreamDecoder::shortfallTolerance() const { return std::max<std::int64_t>(1, state_->rate / 10); }

void AudioStreamDecoder::State::drainResampler() {
    if (!resampler) return;
    hold(resampler->finish());
    resampler.reset();
    resampledRate = 0;
}

void AudioStreamDecoder::State::showByEdits(const AVFrame* decoded) {
    const std::int64_t pts = decoded->pts != AV_NOPTS_VALUE ? decoded->pts : decoded->best_effort_timestamp;
    const std::int64_t media = pts != AV_NOPTS_VALUE ? av_rescale_q(pts, stream->time_base, AVRational{1, rate}) : mediaNext;
    const std::int64_t count = decoded->nb_samples;
    mediaNext = media + count;
    std::vector<std::vector<float>> planar;
    for (const ShownEdit& edit : shown) {
        const std::int64_t from = std::max(media, edit.media), to = std::min(media + count, edit.media + edit.length);
        if (to <= from) continue;
        if (planar.empty()) convertFrame(decoded, channels, count, planar);
        DecodedAudio block;
        for (const auto& channel : planar)
            block.planar.emplace_back(channel.begin() + (from - media), channel.begin() + (to - media));
        block.position = edit.at + (from - edit.media);
        block.timed = true;
        end = std::max(end, block.position + (to - from));
        follows = block.position + (to - from);
        delivered += to - from;
        ready.push_back(std::move(block));
    }
}

void AudioStreamDecoder::State::hold(std::vector<std::vector<float>>&& planar) {
    const std::int64_t count = planar.empty() ? 0 : static_cast<std::int64_t>(planar.front().size());
    if (count <= 0) return;
    ready.push_back(DecodedAudio{std::move(planar), 0, false, 0});
    end += count;
    delivered += count;
}

bool AudioStreamDecoder::read(DecodedAudio& block) {
    State& s = *state_;
    while (!s.finished || !s.ready.empty()) {
        if (!s.ready.empty()) {
            block = std::move(s.ready.front());
            s.ready.pop_front();
            return true;
        }
        if (s.pendingFrame) {
            s.pendingFrame = false;
        } else if (!s.nextFrame()) {
            s.finished = true;
            if (s.decodedFrames == 0 && s.refused > 0)
                throw MediaReadFailure("decode " + s.path.string() + ": no packet of the stream decodes");
            s.drainResampler();
            if (!s.ready.empty()) continue;
            if (s.exactLength && *s.declaredEnd - s.end > shortfallTolerance()) {
                // A file cut short: the table's last sample lies past the
                // end. Otherwise (a broken timescale) what stopped the audio
                // is damage inside the file, and audio it holds is unreachable.
                const int entries = avformat_index_get_entries_count(s.stream);
                const AVIndexEntry* last = entries > 0 ? avformat_index_get_entry(s.stream, entries - 1) : nullptr;
                const std::int64_t size = s.input->context()->pb ? avio_size(s.input->context()->pb) : -1;
                const bool cut = last && size > 0 && last->pos + last->size > size;
                if (s.delivered == 0 || !cut)
                    throw MediaReadFailure("decode " + s.path.string() + ": the audio ends at frame " + std::to_string(s.end) +
                                           " of its " + std::to_string(*s.declaredEnd));
                s.endedShort = true;
            }
            break;
        }
        AVFrame* frame = s.frame;
        if (frame->sample_rate != s.rate) {
            if (frame->sample_rate < 1) throw MediaReadFailure("decode " + s.path.string() + ": a frame declares no sample rate");
            if (s.resampledRate != frame->sample_rate) {
                s.drainResampler();
                s.resampler = std::make_unique<Resampler>(frame->sample_rate, s.rate, s.channels);
                s.resampledRate = frame->sample_rate;
            }
            std::vector<std::vector<float>> planar;
            convertFrame(frame, s.channels, frame->nb_samples, planar);
            av_frame_unref(frame);
            s.hold(s.resampler->process(std::vector<std::span<const float>>(planar.begin(), planar.end())));
            continue;
        }
        // Back at the first rate: the resampled part's tail goes first.
        if (s.resampler) {
            s.drainResampler();
            if (!s.ready.empty()) {
                // This frame is taken again once they are delivered.
                s.pendingFrame = true;
                continue;
            }
        }
        if (s.ownEdits) {
            s.showByEdits(frame);
            av_frame_unref(frame);
            continue;
        }
        const std::int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        // A frame without a time follows the one before it.
        const bool timed = pts != AV_NOPTS_VALUE;
        const std::int64_t position = timed ? s.framesOf(pts) : s.end;
        std::int64_t count = frame->nb_samples;
        // A movie's stated end is exact: what lies beyond it is padding. A
        // fragmented movie's times are its muxer's (moved by the picture's
        // delay after the first packet), so its estimate caps the count.
        // A frame whose time agrees with the end of the one before within
        // the placement rule's tolerance is placed there, and cut there (the
        // one before: after a step back the furthest end is not where the
        // blocks are).
        // A stamp a muxer stacked on the one before carries no time: the
        // frame follows on, and the table's end, which counts the stack's
        // stamps a tick apart, does not cut it, nor the frame the stack
        // stands on (packets are stamped after it, inside that end).
        const auto tolerance = static_cast<std::int64_t>(TimestampPlacement::kToleranceSeconds * s.rate);
        const std::int64_t before = s.follows.value_or(s.end);
        const bool stacked = timed && s.lastPosition && standsStill(position - *s.lastPosition, s.lastCount, s.rate);
        const std::int64_t at = stacked || std::llabs(position - before) <= tolerance ? before : position;
        if (timed) s.lastPosition = position, s.lastCount = count;
        const bool stackFollows = s.declaredEnd && s.lastStamped && position < *s.lastStamped && *s.lastStamped < *s.declaredEnd;
        if (s.movie && s.declaredEnd && !stacked && !stackFollows)
            count = std::min(count, s.exactLength ? *s.declaredEnd - at : *s.declared - s.delivered);
        if (count <= 0) {
            av_frame_unref(frame);
            continue;
        }
        convertFrame(frame, s.channels, count, block.planar);
        block.timed = timed;
        block.position = timed ? position : 0;
        s.end = std::max(s.end, at + count);
        s.follows = at + count;
        s.delivered += count;
        av_frame_unref(frame);
        return true;
    }
    return false;
}

}  // namespace bc::media

