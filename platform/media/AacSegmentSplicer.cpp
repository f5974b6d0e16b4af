/*
 * Re-encodes chosen segments of an existing AAC file and copies the file with those segments'
 * packets swapped. Everything hangs on one numbering: packet n has the time n * frameSize_ -
 * delay_ in samples, and segment s owns the kSegment packets from s * kSegment on. encode() stores
 * a segment's packets under a version number, choose() picks the one write() will use, and version
 * 0 stands for the file's own packets. A version must therefore be encoded before it is chosen;
 * the maps shared between these calls sit behind one mutex.
 */
#include "platform/media/AacSegmentSplicer.h"

#include <algorithm>
#include <mutex>

#include "platform/errors/Failure.h"
#include "platform/media/AacEncoding.h"
#include "platform/media/FfmpegInput.h"
#include "platform/media/MediaReadFailure.h"
#include "platform/media/ParallelAacWriter.h"

namespace bc::media {

namespace {

constexpr std::int64_t kSegment = ParallelAacWriter::kSegmentFrames;
constexpr std::int64_t kPreRoll = ParallelAacWriter::kPreRollFrames;

}  // namespace

struct AacSegmentSplicer::Versions {
    std::mutex mutex;
    // Per segment re-encoded: its versions' own packets, and the one chosen.
    std::map<std::int64_t, std::map<int, std::vector<detail::Packet>>> packets;
    // A segment without an entry counts as version 0. A nonzero entry has its packets stored:
    // choose() checks for them and drop() leaves the chosen version alone, so write() can look
    // them up without a further check.
    std::map<std::int64_t, int> chosen;
};

AacSegmentSplicer::AacSegmentSplicer(std::filesystem::path encoded, std::int64_t frames, int channels, double sampleRate,
                                     int bitRate)
    : encoded_(std::move(encoded)), frames_(frames), channels_(channels), bitRate_(bitRate),
      versions_(std::make_unique<Versions>()) {
    const detail::AacSettings settings = detail::aacSettings(encoded_, channels, sampleRate, bitRate);
    sampleRate_ = settings.sampleRate;
    // Opened only to ask for the frame size and the priming length, which all position arithmetic
    // here depends on; it encodes nothing.
    const detail::AacEncoder probe(settings, encoded_);
    frameSize_ = probe.frameSize();
    delay_ = probe.context().initial_padding;
}

AacSegmentSplicer::~AacSegmentSplicer() = default;

std::int64_t AacSegmentSplicer::segments() const {
    // The writer starts a segment wherever its input starts inside the
    // stream, and always the first.
    std::int64_t count = 1;
    while ((count * kSegment - kPreRoll) * frameSize_ < frames_) ++count;
    return count;
}

// Segment 0 has nothing before it to lead in with, so it starts at 0 instead of a negative
// position.
std::int64_t AacSegmentSplicer::inputStart(std::int64_t s) const {
    return s == 0 ? 0 : std::min((s * kSegment - kPreRoll) * frameSize_, frames_);
}

// The encoder's output lags its input by delay_, so the segment's last packets need that much
// input beyond the nominal end.
std::int64_t AacSegmentSplicer::inputEnd(std::int64_t s) const {
    return std::min((s + 1) * kSegment * frameSize_ + delay_, frames_);
}

// The priming shifts packets back by delay_: with a frame size and delay of 1024, segment 0 would
// start at -1024 and is clipped to 0. Away from the stream's end, ownEnd(s) equals ownStart(s +
// 1), so the ranges neither overlap nor leave gaps.
std::int64_t AacSegmentSplicer::ownStart(std::int64_t s) const {
    return std::clamp(s * kSegment * frameSize_ - delay_, std::int64_t{0}, frames_);
}

std::int64_t AacSegmentSplicer::ownEnd(std::int64_t s) const {
    return s + 1 == segments() ? frames_ : std::clamp((s + 1) * kSegment * frameSize_ - delay_, std::int64_t{0}, frames_);
}

void AacSegmentSplicer::encode(std::int64_t s, const std::vector<std::vector<float>>& input, int version,
                               const CancellationCheck& cancelled) {
    const std::int64_t start = inputStart(s);
    const std::int64_t count = inputEnd(s) - start;
    // Version 0 is refused because it means the file's own packets. Each channel must hold exactly
    // the input range, since the loop below reads it through raw pointers.
    if (static_cast<int>(input.size()) != channels_ || version < 1)
        throw Failure("encode " + encoded_.string() + ": wrong input for a segment");
    for (const auto& channel : input)
        if (static_cast<std::int64_t>(channel.size()) != count)
            throw Failure("encode " + encoded_.string() + ": wrong input for a segment");
    detail::AacEncoder encoder(detail::AacSettings{channels_, sampleRate_, bitRate_}, encoded_);
    // The stream ends inside the input: the encoder is flushed, as the
    // writer's is for the segments it has when it closes.
    const bool last = (s + 1) * kSegment * frameSize_ + delay_ > frames_;
    const std::int64_t ownFrom = s * kSegment * frameSize_ - delay_;
    const std::int64_t ownTo = ownFrom + kSegment * frameSize_;
    std::vector<detail::Packet> own;
    std::vector<detail::Packet> packets;
    // Filters by packet time: lead-in packets fall before ownFrom, and those of the next segment
    // at or after ownTo. The bounds are not clipped to the stream, so segment 0 keeps its priming
    // packet at -delay_.
    const auto keepOwn = [&] {
        for (auto& packet : packets)
            if (packet->pts >= ownFrom && packet->pts < ownTo) own.push_back(std::move(packet));
        packets.clear();
    };
    std::vector<const float*> channels(input.size());
    for (std::int64_t at = 0; at < count; at += frameSize_) {
        if (cancelled) cancelled();
        for (std::size_t c = 0; c < channels.size(); ++c) channels[c] = input[c].data() + at;
        // Passing start + at numbers the packets by their place in the whole stream, which keepOwn
        // compares against. Only the final piece may be shorter than a frame.
        encoder.encode(channels, static_cast<int>(std::min(frameSize_, count - at)), start + at, packets);
        keepOwn();
    }
    // This can hold for two segments: the next one starts kPreRoll frames early, so a stream
    // ending just past that start also ends inside this one's input.
    if (last) {
        encoder.flush(packets);
        keepOwn();
    }
    // write() puts these in place of kSegment old packets, so a full segment must have exactly
    // that many. A segment at the stream's end may have fewer.
    if (!last && static_cast<std::int64_t>(own.size()) != kSegment)
        throw Failure("encode " + encoded_.string() + ": the encoder's packets do not follow its frames");
    // Locked only to store the result, so different segments can encode at the same time. An
    // earlier result with the same version number is replaced.
    const std::lock_guard lock(versions_->mutex);
    versions_->packets[s][version] = std::move(own);
}

void AacSegmentSplicer::choose(std::int64_t s, int version) {
    const std::lock_guard lock(versions_->mutex);
    if (version != 0 && !versions_->packets[s].count(version))
        throw Failure("encode " + encoded_.string() + ": no such segment version");
    versions_->chosen[s] = version;
}

void AacSegmentSplicer::drop(std::int64_t s, int version) {
    const std::lock_guard lock(versions_->mutex);
    const auto chosen = versions_->chosen.find(s);
    if (chosen != versions_->chosen.end() && chosen->second == version) return;
    versions_->packets[s].erase(version);
}

int AacSegmentSplicer::chosen(std::int64_t s) const {
    const std::lock_guard lock(versions_->mutex);
    const auto it = versions_->chosen.find(s);
    return it == versions_->chosen.end() ? 0 : it->second;
}

void AacSegmentSplicer::write(const std::filesystem::path& output, const CancellationCheck& cancelled) const {
    // Held until the file is finished: the pointers replaced() returns stay valid, and encode()
    // cannot store, nor choose() or drop() change anything, meanwhile.
    const std::lock_guard lock(versions_->mutex);
    detail::FfmpegInput input(encoded_);
    AVFormatContext* format = input.context();
    int stream = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            stream = static_cast<int>(i);
            break;
        }
    if (stream < 0) throw MediaReadFailure("open " + encoded_.string() + ": no audio stream");
    const AVRational base = format->streams[stream]->time_base;
    const AVRational samples{1, sampleRate_};

    // Supplies the stream's parameters to the output; no audio goes through it.
    const detail::AacEncoder header(detail::AacSettings{channels_, sampleRate_, bitRate_}, output);
    detail::M4aOutput out(output);
    out.start(header);
    // Packets follow each other without a gap: the n-th starts at
    // n frames before the priming's end, as the encoder numbered them.
    std::int64_t index = 0;
    // Takes times in samples, not in the input's time base. New packets carry the times their
    // encoder gave them, so a version that doesn't continue exactly at the current index stops the
    // write here.
    const auto put = [&](AVPacket& packet) {
        if (packet.pts != index * frameSize_ - delay_)
            throw Failure("encode " + output.string() + ": the spliced packets do not follow each other");
        packet.dts = packet.pts;
        out.write(packet);
        ++index;
    };
    // Null means the segment keeps the file's packets.
    const auto replaced = [&](std::int64_t s) -> const std::vector<detail::Packet>* {
        const auto chosen = versions_->chosen.find(s);
        if (chosen == versions_->chosen.end() || chosen->second == 0) return nullptr;
        return &versions_->packets.at(s).at(chosen->second);
    };
    std::int64_t read = 0;      // old packets read
    std::int64_t spliced = -1;  // the segment whose new packets went in last
    detail::Packet packet(av_packet_alloc());
    if (!packet) throw MediaReadFailure("encode " + output.string() + ": out of memory");
    for (;;) {
        const int result = av_read_frame(format, packet.get());
        if (result == AVERROR_EOF) break;
        if (result < 0) throw MediaReadFailure(detail::ffmpegErrorText("read", encoded_, result));
        // Skipped before `read` is raised, as counting another stream's packets would shift every
        // later segment boundary.
        if (packet->stream_index != stream) {
            av_packet_unref(packet.get());
            continue;
        }
        if (read % 64 == 0 && cancelled) cancelled();
        // The place alone decides the segment: packets 0 to kSegment - 1 give 0, packet kSegment
        // gives 1.
        const std::int64_t s = read++ / kSegment;
        if (const auto* own = replaced(s)) {
            // The old packet goes; the segment's new ones take the place of all of its own.
            if (spliced != s) {
                // All new packets go in at the segment's first old one; its remaining old packets
                // are then only discarded.
                for (const auto& p : *own) {
                    // put() changes the packet it is given, and the stored version must stay
                    // intact for a later write().
                    detail::Packet copy(av_packet_clone(p.get()));
                    if (!copy) throw MediaReadFailure("encode " + output.string() + ": out of memory");
                    put(*copy);
                }
                spliced = s;
            }
            av_packet_unref(packet.get());
            continue;
        }
        // The demuxer's times are the file's (after its edit list); the
        // encoder's follow from the packet's place.
        packet->duration = av_rescale_q(packet->duration, base, samples);
        packet->pts = index * frameSize_ - delay_;
        packet->pos = -1;
        packet->stream_index = 0;
        put(*packet);
        av_packet_unref(packet.get());
    }
    // Reached only at the input's end; a read error, a failed check or a cancellation that throws
    // leaves before it.
    out.finish();
}

}  // namespace bc::media
