/*
 * Replaces runs of packets in an encoded AAC file with newly encoded ones and carries the data of
 * the others over as it is. The constructor reads the file's audio packets into memory and numbers
 * them on the encoder's sample grid, where packet n starts at n frames minus the encoder's delay.
 * On that grid encode() makes a new version of a stretch, decodeAround() decodes a stretch with
 * its neighbours, and write() lays stored and replaced packets end to end in a new file. None of
 * the three changes what the constructor stored.
 */
#include "platform/media/AacPatchSplicer.h"

#include <algorithm>
#include <map>

extern "C" {
#include <libavutil/mem.h>
}

#include "platform/errors/Failure.h"
#include "platform/media/AacEncoding.h"
#include "platform/media/CodecKernels.h"
#include "platform/media/FfmpegInput.h"
#include "platform/media/MediaReadFailure.h"

namespace bc::media {

struct AacPatchSplicer::Packets {
    std::vector<detail::Packet> packets;
};

// The file's own packets, timed in samples from the encoder's numbering,
// and its decoder configuration.
struct AacPatchSplicer::Stored {
    std::vector<detail::Packet> packets;
    std::vector<std::uint8_t> configuration;
};

namespace {

// The clone is a packet of its own that shares the reference-counted data, so it is cheap and its
// times can be changed without touching the source.
detail::Packet cloned(const AVPacket& packet, const std::filesystem::path& path) {
    detail::Packet copy(av_packet_clone(&packet));
    if (!copy) throw MediaReadFailure("encode " + path.string() + ": out of memory");
    return copy;
}

}  // namespace

AacPatchSplicer::AacPatchSplicer(std::filesystem::path encoded, std::int64_t frames, int channels, double sampleRate,
                                 int bitRate)
    : encoded_(std::move(encoded)), frames_(frames), channels_(channels), bitRate_(bitRate), stored_(std::make_unique<Stored>()) {
    const detail::AacSettings settings = detail::aacSettings(encoded_, channels, sampleRate, bitRate);
    sampleRate_ = settings.sampleRate;
    {
        // Opened only to learn the frame size and the priming length; nothing is encoded with it.
        // The packet times below hold only if the file was made with these same settings.
        const detail::AacEncoder probe(settings, encoded_);
        frameSize_ = probe.frameSize();
        delay_ = probe.context().initial_padding;
    }
    detail::FfmpegInput input(encoded_);
    AVFormatContext* format = input.context();
    int stream = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            stream = static_cast<int>(i);
            break;
        }
    if (stream < 0) throw MediaReadFailure("open " + encoded_.string() + ": no audio stream");
    const AVCodecParameters& parameters = *format->streams[stream]->codecpar;
    // decodeAround() hands these bytes to its decoder, since the packets do not carry the
    // configuration themselves.
    stored_->configuration.assign(parameters.extradata, parameters.extradata + std::max(parameters.extradata_size, 0));
    const AVRational base = format->streams[stream]->time_base;
    const AVRational samples{1, sampleRate_};
    detail::Packet packet(av_packet_alloc());
    if (!packet) throw MediaReadFailure("open " + encoded_.string() + ": out of memory");
    for (;;) {
        const int result = av_read_frame(format, packet.get());
        if (result == AVERROR_EOF) break;
        if (result < 0) throw MediaReadFailure(detail::ffmpegErrorText("read", encoded_, result));
        if (packet->stream_index == stream) {
            // The demuxer's times are the file's (after its edit list); the
            // encoder's follow from the packet's place.
            detail::Packet kept = cloned(*packet, encoded_);
            // The demuxer's priming skip belongs to the file's start, not
            // to a packet decoded or written anew.
            av_packet_free_side_data(kept.get());
            kept->flags &= ~AV_PKT_FLAG_DISCARD;
            kept->duration = av_rescale_q(packet->duration, base, samples);
            // With 1024 for both frame size and delay, packets 0, 1 and 2 get the times -1024, 0
            // and 1024.
            kept->pts = kept->dts = static_cast<std::int64_t>(stored_->packets.size()) * frameSize_ - delay_;
            kept->pos = -1;
            kept->stream_index = 0;
            stored_->packets.push_back(std::move(kept));
        }
        // The next read reuses this packet, so its data is released first, also when it came from
        // another stream.
        av_packet_unref(packet.get());
    }
}

AacPatchSplicer::~AacPatchSplicer() = default;

std::int64_t AacPatchSplicer::packets() const { return static_cast<std::int64_t>(stored_->packets.size()); }

// Position in the finished stream where a packet's samples begin, kept within 0 and `frames_`.
// With 1024 for frame size and delay, packets 0 and 1 both give 0, and packet 5 of a long enough
// stream gives 4096.
std::int64_t AacPatchSplicer::outputStart(std::int64_t packet) const {
    return std::clamp(packet * frameSize_ - delay_, std::int64_t{0}, frames_);
}

// The lead-in gives a fresh encoder some past before the stretch; encode() drops the packets that
// come of it. With first 10, a lead-in of 4 and frames of 1024, the input starts at sample 6144; a
// lead-in longer than what precedes the stretch is cut at 0.
std::int64_t AacPatchSplicer::inputStart(const Stretch& stretch) const {
    return std::clamp((stretch.first - stretch.leadIn) * frameSize_, std::int64_t{0}, frames_);
}

// The encoder gives packets back late, so the input runs `delay_` samples past the stretch's last
// frame to bring out its last packet. With end 20 and 1024 for frame size and delay, it ends at
// sample 21504, or at the stream's end if that comes sooner.
std::int64_t AacPatchSplicer::inputEnd(const Stretch& stretch) const {
    return std::clamp(stretch.end * frameSize_ + delay_, std::int64_t{0}, frames_);
}

// Encodes a stretch anew with an encoder of its own and returns just the stretch's packets.
// `input` must hold, for each channel, exactly the samples from inputStart() to inputEnd(); a
// different length is refused, since the packets would no longer match their places in the file.
AacPatchSplicer::Version AacPatchSplicer::encode(const Stretch& stretch, const std::vector<std::vector<float>>& input,
                                                 const CancellationCheck& cancelled) const {
    if (stretch.first < 0 || stretch.end <= stretch.first || stretch.end > packets() || stretch.leadIn < 0)
        throw Failure("encode " + encoded_.string() + ": no such stretch");
    const std::int64_t start = inputStart(stretch);
    const std::int64_t count = inputEnd(stretch) - start;
    if (static_cast<int>(input.size()) != channels_)
        throw Failure("encode " + encoded_.string() + ": wrong input for a stretch");
    for (const auto& channel : input)
        if (static_cast<std::int64_t>(channel.size()) != count)
            throw Failure("encode " + encoded_.string() + ": wrong input for a stretch");
    // Each encoder from the stream's own grid, so its packets are numbered as the file's.
    if (start % frameSize_ != 0) throw Failure("encode " + encoded_.string() + ": a stretch off the frame grid");
    detail::AacEncoder encoder(detail::AacSettings{channels_, sampleRate_, bitRate_}, encoded_);
    // The stream ends inside the input: the encoder is flushed, as the
    // writers' are at the stream's end.
    const bool last = stretch.end * frameSize_ + delay_ > frames_;
    // The times of the stretch's own packets, end excluded. With first 10, end 12 and 1024 for
    // frame size and delay, the range is 9216 to 11264 and holds the packets at 9216 and 10240.
    const std::int64_t ownFrom = stretch.first * frameSize_ - delay_;
    const std::int64_t ownTo = stretch.end * frameSize_ - delay_;
    auto own = std::make_shared<Packets>();
    std::vector<detail::Packet> packets;
    // Picks packets by time, so it does not matter at which call the encoder gives one back; those
    // of the lead-in and those behind the stretch are freed.
    const auto keepOwn = [&] {
        for (auto& packet : packets)
            if (packet->pts >= ownFrom && packet->pts < ownTo) own->packets.push_back(std::move(packet));
        packets.clear();
    };
    std::vector<const float*> channels(input.size());
    for (std::int64_t at = 0; at < count; at += frameSize_) {
        if (cancelled) cancelled();
        for (std::size_t c = 0; c < channels.size(); ++c) channels[c] = input[c].data() + at;
        // `start + at` is the position in the whole stream, which makes the packet times
        // comparable with the range above.
        encoder.encode(channels, static_cast<int>(std::min(frameSize_, count - at)), start + at, packets);
        keepOwn();
    }
    if (last) {
        encoder.flush(packets);
        keepOwn();
    }
    // A missing or extra packet would shift everything behind the splice, so a version of the
    // wrong length is never returned.
    if (static_cast<std::int64_t>(own->packets.size()) != stretch.end - stretch.first)
        throw Failure("encode " + encoded_.string() + ": the encoder's packets do not follow its frames");
    return own;
}

// Decodes the stretch with up to two packets on either side and returns the position of the first
// sample kept, with the channels from there on. A null `version` means the stored packets
// throughout. Otherwise it must have been made for this same stretch, because its packets are
// looked up by their distance from `stretch.first`.
std::pair<std::int64_t, std::vector<std::vector<float>>> AacPatchSplicer::decodeAround(const Stretch& stretch,
                                                                                      const Version& version) const {
    if (stretch.first < 0 || stretch.end <= stretch.first || stretch.end > packets())
        throw Failure("decode " + encoded_.string() + ": no such stretch");
    const auto fail = [&](const char* operation, int code) {
        throw MediaReadFailure(detail::ffmpegErrorText(operation, encoded_, code));
    };
    const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!aac) throw MediaReadFailure("decode " + encoded_.string() + ": no AAC decoder");
    std::unique_ptr<AVCodecContext, detail::FfmpegFree> codec(avcodec_alloc_context3(aac));
    std::unique_ptr<AVFrame, detail::FfmpegFree> frame(av_frame_alloc());
    if (!codec || !frame) throw MediaReadFailure("decode " + encoded_.string() + ": out of memory");
    codec->sample_rate = sampleRate_;
    av_channel_layout_default(&codec->ch_layout, channels_);
    const auto& configuration = stored_->configuration;
    // FFmpeg's readers may run past the end of the configuration, so it needs zeroed padding
    // behind it. It must come from FFmpeg's allocator because the codec context frees it.
    codec->extradata = static_cast<std::uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!codec->extradata) throw MediaReadFailure("decode " + encoded_.string() + ": out of memory");
    std::copy(configuration.begin(), configuration.end(), codec->extradata);
    codec->extradata_size = static_cast<int>(configuration.size());
    followRunKernelForm();
    if (const int result = avcodec_open2(codec.get(), aac, nullptr); result < 0) fail("open decoder", result);

    // A packet decodes against the one before it: the decoder starts a
    // packet early, whose own samples are not the file's (but at its start).
    const std::int64_t from = std::max<std::int64_t>(stretch.first - 2, 0);
    // For a stretch with first 10 and end 12 in a longer file, packets 8 to 13 are decoded and the
    // samples of 9 to 13 kept.
    const std::int64_t keepFrom = from == 0 ? 0 : from + 1;
    const std::int64_t to = std::min(stretch.end + 2, packets());
    std::vector<std::vector<float>> samples(static_cast<std::size_t>(channels_));
    // Counts frames as they come out, one for each packet and in order. The loop's `k` could not
    // serve here, since the decoder may give a frame back later than its packet went in.
    std::int64_t decodedPacket = from;
    const auto take = [&] {
        for (;;) {
            const int received = avcodec_receive_frame(codec.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
            if (received < 0) fail("decode", received);
            if (frame->format != AV_SAMPLE_FMT_FLTP || frame->ch_layout.nb_channels != channels_)
                throw MediaReadFailure("decode " + encoded_.string() + ": unexpected decoder output");
            if (decodedPacket >= keepFrom)
                for (int c = 0; c < channels_; ++c) {
                    const auto* data = reinterpret_cast<const float*>(frame->extended_data[c]);
                    samples[static_cast<std::size_t>(c)].insert(samples[static_cast<std::size_t>(c)].end(), data,
                                                                data + frame->nb_samples);
                }
            ++decodedPacket;
            av_frame_unref(frame.get());
        }
    };
    for (std::int64_t k = from; k < to; ++k) {
        const bool replaced = version && k >= stretch.first && k < stretch.end;
        const AVPacket& source = replaced ? *version->packets[static_cast<std::size_t>(k - stretch.first)]
                                          : *stored_->packets[static_cast<std::size_t>(k)];
        detail::Packet packet = cloned(source, encoded_);
        if (const int result = avcodec_send_packet(codec.get(), packet.get()); result < 0) fail("decode", result);
        take();
    }
    // A null packet makes the decoder give up any frames it still holds.
    avcodec_send_packet(codec.get(), nullptr);
    take();

    // Sample places of what was kept, clipped to the stream.
    const std::int64_t first = keepFrom * frameSize_ - delay_;
    // In the example above, with 1024 for frame size and delay, the kept samples run from 8192 to
    // 13312, five frames. At the stream's start `first` is -1024, so the 1024 priming samples are
    // cut.
    const std::int64_t begin = std::max<std::int64_t>(first, 0);
    const std::int64_t end = std::min(outputStart(to), frames_);
    for (auto& channel : samples) {
        const auto available = static_cast<std::int64_t>(channel.size());
        const std::int64_t skip = std::min(begin - first, available);
        channel.erase(channel.begin(), channel.begin() + skip);
        // Cuts what lies past the stream's end, and pads with zeros if the decoder gave less, so
        // the channels come out equally long.
        channel.resize(static_cast<std::size_t>(std::max<std::int64_t>(end - begin, 0)));
    }
    return {begin, std::move(samples)};
}

void AacPatchSplicer::write(const std::filesystem::path& output, const std::vector<std::pair<Stretch, Version>>& spliced,
                            const CancellationCheck& cancelled) const {
    // Where each stretch begins; the packets it covers are not the file's.
    std::map<std::int64_t, const std::pair<Stretch, Version>*> starting;
    for (const auto& entry : spliced) {
        if (!entry.second || static_cast<std::int64_t>(entry.second->packets.size()) != entry.first.end - entry.first.first)
            throw Failure("encode " + output.string() + ": no such stretch version");
        // Keyed by first packet, so `spliced` may come in any order. The pointers lead into the
        // caller's vector, which outlives this call.
        starting[entry.first.first] = &entry;
    }
    std::int64_t previousEnd = 0;
    // The map runs in ascending order, so comparing each start with the end before it finds an
    // overlap. Stretches that only touch pass, such as 3 to 5 followed by 5 to 8.
    for (const auto& [first, entry] : starting) {
        if (first < previousEnd) throw Failure("encode " + output.string() + ": stretches that overlap");
        previousEnd = entry->first.end;
    }
    const detail::AacEncoder header(detail::AacSettings{channels_, sampleRate_, bitRate_}, output);
    // The output is created only after the checks above, so a splice they refuse leaves no file
    // behind. `header` is never fed; it only supplies the stream's parameters.
    detail::M4aOutput out(output);
    out.start(header);
    // Packets follow each other without a gap: the n-th starts at n frames
    // before the priming's end, as the encoder numbered them.
    std::int64_t index = 0;
    const auto put = [&](const AVPacket& source) {
        detail::Packet packet = cloned(source, output);
        // Holds stored and new packets to one grid: with 1024 for frame size and delay, the packet
        // at index 3 must be timed 2048.
        if (packet->pts != index * frameSize_ - delay_)
            throw Failure("encode " + output.string() + ": the spliced packets do not follow each other");
        packet->dts = packet->pts;
        out.write(*packet);
        ++index;
    };
    const std::int64_t count = packets();
    for (std::int64_t k = 0; k < count;) {
        // Asked when `k` lands on a multiple of 64; a replaced stretch may jump over one, which
        // only delays the question.
        if (k % 64 == 0 && cancelled) cancelled();
        const auto at = starting.find(k);
        if (at == starting.end()) {
            put(*stored_->packets[static_cast<std::size_t>(k)]);
            ++k;
            continue;
        }
        for (const auto& packet : at->second->second->packets) put(*packet);
        // Passes over the stored packets this version stands for. It holds just as many, as
        // checked at the start, so `index` and `k` stay level.
        k = at->second->first.end;
    }
    // Catches a stretch whose end lies past the file's last packet, which would have put more
    // packets than the file had.
    if (index != count) throw Failure("encode " + output.string() + ": the spliced packets do not follow each other");
    out.finish();
}

}  // namespace bc::media
