#include "platform/media/MediaProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavutil/display.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/media/FfmpegInput.h"
#include "platform/media/MovieEdits.h"
#include "platform/media/MediaReadFailure.h"

namespace bc::media {

namespace {

StreamKind kindOf(AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_AUDIO: return StreamKind::audio;
        case AVMEDIA_TYPE_VIDEO: return StreamKind::video;
        case AVMEDIA_TYPE_SUBTITLE: return StreamKind::subtitle;
        case AVMEDIA_TYPE_DATA: return StreamKind::data;
        case AVMEDIA_TYPE_ATTACHMENT: return StreamKind::attachment;
        default: return StreamKind::unknown;
    }
}

// FFmpeg stores 'avc1' with 'a' in the lowest byte.
std::uint32_t mostSignificantFirst(std::uint32_t tag) {
    return (tag & 0xff) << 24 | ((tag >> 8) & 0xff) << 16 | ((tag >> 16) & 0xff) << 8 | (tag >> 24);
}

constexpr std::uint32_t fourCC(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8 | static_cast<unsigned char>(text[3]);
}

// Reads every packet to find where each stream ends, for a file that
// states no length: each stream's length from its start, the file's from
// the timeline's zero.
void measureToTheEnd(AVFormatContext* format, double zero, MediaProbe& probe) {
    std::vector<std::int64_t> ends(format->nb_streams, AV_NOPTS_VALUE);
    AVPacket* packet = av_packet_alloc();
    if (!packet) return;
    while (av_read_frame(format, packet) >= 0) {
        const auto index = static_cast<std::size_t>(packet->stream_index);
        const std::int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (index < ends.size() && at != AV_NOPTS_VALUE && packet->duration >= 0 && at < (std::int64_t{1} << 62)) {
            const std::int64_t end = at + packet->duration;
            if (ends[index] == AV_NOPTS_VALUE || end > ends[index]) ends[index] = end;
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    for (auto& info : probe.streams) {
        const AVStream* stream = format->streams[info.index];
        const std::int64_t end = ends[static_cast<std::size_t>(info.index)];
        if (end == AV_NOPTS_VALUE) continue;
        const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        const double length = static_cast<double>(end - start) * av_q2d(stream->time_base);
        const double last = static_cast<double>(end) * av_q2d(stream->time_base) - zero;
        if (!std::isfinite(length) || !(length > 0)) continue;
        info.durationSeconds = length;
        probe.durationSeconds = std::max(probe.durationSeconds, last);
    }
}

// A chained Ogg file (links joined end to end, each its own logical
// stream with its own rate and granules, as `cat` makes them): its length
// is the links' summed, each from its last granule at its own rate (less
// an Opus link's pre-skip). FFmpeg states the last link's granule at the
// first link's rate. Page headers only, skipping the bodies; none for a
// single link, a link of several streams (a picture) or a codec whose rate
// is not known here.
std::optional<double> chainedOggSeconds(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Link {
        std::uint32_t serial = 0;
        double rate = 0;
        std::int64_t skip = 0;
        std::int64_t last = -1;
    };
    std::vector<Link> links;
    bool usable = true;
    bool inHeaders = false;  // BOS pages of the current link so far
    std::uint8_t page[27 + 255];
    off_t at = 0;
    auto le = [](const std::uint8_t* p, int n) {
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
        return v;
    };
    while (usable && ::pread(fd, page, 27, at) == 27 && std::memcmp(page, "OggS", 4) == 0) {
        const int segments = page[26];
        if (::pread(fd, page + 27, static_cast<std::size_t>(segments), at + 27) != segments) break;
        std::size_t body = 0;
        for (int i = 0; i < segments; ++i) body += page[27 + i];
        const auto granule = static_cast<std::int64_t>(le(page + 6, 8));
        const auto serial = static_cast<std::uint32_t>(le(page + 14, 4));
        if (page[5] & 0x02) {
            // Another stream in the same link: not one audio stream.
            if (inHeaders) {
                usable = false;
                break;
            }
            inHeaders = true;
            std::uint8_t head[40] = {};
            const ssize_t got = ::pread(fd, head, std::min<std::size_t>(body, sizeof head), at + 27 + segments);
            Link link;
            link.serial = serial;
            if (got >= 16 && std::memcmp(head, "\x01vorbis", 7) == 0) {
                link.rate = static_cast<double>(le(head + 12, 4));
            } else if (got >= 12 && std::memcmp(head, "OpusHead", 8) == 0) {
                link.rate = 48000;
                link.skip = static_cast<std::int64_t>(le(head + 10, 2));
            } else if (got >= 30 && std::memcmp(head, "\x7f" "FLAC", 5) == 0) {
                link.rate = (head[27] << 12) | (head[28] << 4) | (head[29] >> 4);
            } else if (got >= 40 && std::memcmp(head, "Speex   ", 8) == 0) {
                link.rate = static_cast<double>(le(head + 36, 4));
            }
            if (!(link.rate > 0)) usable = false;
            links.push_back(link);
        } else {
            inHeaders = false;
        }
        if (!links.empty() && serial == links.back().serial && granule >= 0) links.back().last = granule;
        at += 27 + segments + static_cast<off_t>(body);
    }
    ::close(fd);
    if (!usable || links.size() < 2) return std::nullopt;
    double seconds = 0;
    for (const Link& link : links) seconds += static_cast<double>(std::max<std::int64_t>(0, link.last - link.skip)) / link.rate;
    return seconds;
}

// How far a single Ogg Vorbis stream's last granule lies beyond the audio its
// last page holds, in samples: that page's packets last as their blocks say
// (the stream's headers give each mode's block size), counted from the
// granule of the page before. Only a departure past a second counts (a last
// granule 600 s ahead is damage and adds no time, as preparing reads it);
// none for any other shape.
std::optional<std::int64_t> oggVorbisExcess(const std::filesystem::path& path, const AVCodecParameters* parameters) {
    if (parameters->codec_id != AV_CODEC_ID_VORBIS || !parameters->extradata || parameters->sample_rate <= 0) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Page {
        off_t at = 0;
        std::int64_t granule = -1;
        bool continued = false;
    };
    Page before, last;
    std::uint8_t header[27 + 255];
    for (off_t at = 0; ::pread(fd, header, 27, at) == 27 && std::memcmp(header, "OggS", 4) == 0;) {
        const int segments = header[26];
        if (::pread(fd, header + 27, static_cast<std::size_t>(segments), at + 27) != segments) break;
        std::int64_t granule = 0;
        for (int i = 7; i >= 0; --i) granule = granule << 8 | header[6 + i];
        if (granule >= 0) {
            before = last;
            last = {at, granule, (header[5] & 1) != 0};
        }
        off_t body = 0;
        for (int i = 0; i < segments; ++i) body += header[27 + i];
        at += 27 + segments + body;
    }
    // The packets of a page, whole ones only (a packet continued from the
    // page before has its mode there).
    const auto packets = [&](const Page& page) {
        std::vector<std::vector<std::uint8_t>> out;
        std::uint8_t table[27 + 255];
        if (::pread(fd, table, 27, page.at) != 27 || ::pread(fd, table + 27, table[26], page.at + 27) != table[26]) return out;
        off_t at = page.at + 27 + table[26];
        std::size_t size = 0;
        for (int i = 0; i < table[26]; ++i) {
            size += table[27 + i];
            if (table[27 + i] == 255) continue;
            std::vector<std::uint8_t> packet(size);
            if (::pread(fd, packet.data(), size, at) != static_cast<ssize_t>(size)) return out;
            out.push_back(std::move(packet));
            at += static_cast<off_t>(size);
            size = 0;
        }
        return out;
    };
    std::optional<std::int64_t> excess;
    if (before.granule >= 0 && !last.continued && !before.continued && last.granule - before.granule > parameters->sample_rate) {
        AVVorbisParseContext* parser = av_vorbis_parse_init(parameters->extradata, parameters->extradata_size);
        if (parser) {
            // The page before primes the parser with its last block size.
            for (const auto& packet : packets(before)) av_vorbis_parse_frame(parser, packet.data(), static_cast<int>(packet.size()));
            std::int64_t held = 0;
            bool known = true;
            for (const auto& packet : packets(last)) {
                const int duration = av_vorbis_parse_frame(parser, packet.data(), static_cast<int>(packet.size()));
                known = known && duration >= 0;
                held += std::max(0, duration);
            }
            av_vorbis_parse_free(&parser);
            const std::int64_t beyond = last.granule - (before.granule + held);
            if (known && beyond > parameters->sample_rate) excess = beyond;
        }
    }
    ::close(fd);
    return excess;
}

// The frame header of FLAC at `at` (sync, block size and rate codes, the
// frame's or first sample's number coded as UTF-8, optional sizes, CRC-8):
// the first sample it holds, given STREAMINFO's block size, and how many.
struct FlacFrame {
    std::int64_t first = 0;
    std::int64_t samples = 0;
};

std::optional<FlacFrame> flacFrameAt(const std::vector<std::uint8_t>& bytes, std::size_t at, std::int64_t streamBlock) {
    if (at + 16 > bytes.size() || bytes[at] != 0xFF || (bytes[at + 1] & 0xFE) != 0xF8) return std::nullopt;
    const bool variable = bytes[at + 1] & 1;
    const int sizeCode = bytes[at + 2] >> 4, rateCode = bytes[at + 2] & 15, sampleSize = (bytes[at + 3] >> 1) & 7;
    if (sizeCode == 0 || rateCode == 15 || (bytes[at + 3] & 1) || sampleSize == 3 || sampleSize == 7 || (bytes[at + 3] >> 4) > 10)
        return std::nullopt;
    std::size_t p = at + 4;
    std::uint64_t number = bytes[p];
    int extra = 0;
    if (number >= 0x80) {
        if (number >= 0xFE || (number & 0xC0) != 0xC0) return std::nullopt;
        for (std::uint64_t mask = 0x40; number & mask; mask >>= 1) ++extra;
        number &= 0x3Fu >> extra;
    }
    for (int i = 1; i <= extra; ++i) {
        if ((bytes[p + static_cast<std::size_t>(i)] & 0xC0) != 0x80) return std::nullopt;
        number = number << 6 | (bytes[p + static_cast<std::size_t>(i)] & 0x3F);
    }
    p += 1 + static_cast<std::size_t>(extra);
    std::int64_t block = 0;
    if (sizeCode == 1) block = 192;
    else if (sizeCode <= 5) block = std::int64_t{576} << (sizeCode - 2);
    else if (sizeCode == 6) block = bytes[p++] + 1;
    else if (sizeCode == 7) block = (bytes[p] << 8 | bytes[p + 1]) + 1, p += 2;
    else block = std::int64_t{256} << (sizeCode - 8);
    if (rateCode == 12) p += 1;
    else if (rateCode == 13 || rateCode == 14) p += 2;
    std::uint8_t crc = 0;
    for (std::size_t i = at; i < p; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    if (crc != bytes[p]) return std::nullopt;
    return FlacFrame{variable ? static_cast<std::int64_t>(number) : static_cast<std::int64_t>(number) * streamBlock, block};
}

// About where the audio a FLAC or WavPack file holds ends, in samples
// (within a frame), from the last frame or block headers in its last
// megabyte: STREAMINFO or a block's total states the whole recording even
// when the file was cut short. None when no such header is found there (the
// stated length stands). A FLAC frame counts only where the frame before
// it ends where it starts, so that bytes of audio that look like a header
// never shorten a recording.
std::optional<std::int64_t> heldSamplesFromTail(const std::filesystem::path& path, const std::string& formatName) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    constexpr off_t kTail = 1 << 20;
    const off_t from = size > kTail ? size - kTail : 0;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::max<off_t>(0, size - from)));
    std::uint8_t head[24] = {};  // FLAC's STREAMINFO, or WavPack's first block header
    const bool read = ::pread(fd, tail.data(), tail.size(), from) == static_cast<ssize_t>(tail.size()) &&
                      ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    ::close(fd);
    if (!read || tail.size() < 32) return std::nullopt;
    auto le = [&](std::size_t at) {
        return static_cast<std::uint32_t>(tail[at]) | static_cast<std::uint32_t>(tail[at + 1]) << 8 |
               static_cast<std::uint32_t>(tail[at + 2]) << 16 | static_cast<std::uint32_t>(tail[at + 3]) << 24;
    };
    if (formatName == "wv") {
        // The recording's total, as the first block states it (later ones may say 0).
        const std::uint32_t total = static_cast<std::uint32_t>(head[12]) | static_cast<std::uint32_t>(head[13]) << 8 |
                                    static_cast<std::uint32_t>(head[14]) << 16 | static_cast<std::uint32_t>(head[15]) << 24;
        const bool totalKnown = std::memcmp(head, "wvpk", 4) == 0 && total != 0 && total != 0xFFFFFFFFu;
        for (std::size_t at = tail.size() - 24; at-- > 0;) {
            // "wvpk", size, version, the total, the block's first sample and its count.
            if (std::memcmp(tail.data() + at, "wvpk", 4) != 0) continue;
            const unsigned version = tail[at + 8] | tail[at + 9] << 8;
            const std::uint32_t first = le(at + 16), samples = le(at + 20);
            if (version < 0x402 || version > 0x410 || samples == 0 || samples > (1u << 20) ||
                (totalKnown && std::uint64_t{first} + samples > total))
                continue;
            // A block cut short holds none of its samples.
            const bool whole = at + 8 + le(at + 4) <= tail.size();
            return static_cast<std::int64_t>(first) + (whole ? samples : 0);
        }
        return std::nullopt;
    }
    if (formatName != "flac" || std::memcmp(head, "fLaC", 4) != 0) return std::nullopt;
    const std::int64_t streamBlock = head[8] << 8 | head[9];
    std::optional<FlacFrame> later;
    for (std::size_t at = tail.size() - 16; at-- > 0;) {
        const auto frame = flacFrameAt(tail, at, streamBlock);
        if (!frame) continue;
        // The later frame may be the one cut: the audio reaches its start.
        if (later && frame->first + frame->samples == later->first) return later->first;
        later = frame;
    }
    return std::nullopt;
}

}  // namespace

MediaProbe probeMedia(const std::filesystem::path& path) {
    detail::FfmpegInput input(path);
    AVFormatContext* format = input.context();
    MediaProbe probe;
    probe.formatName = format->iformat ? format->iformat->name : "";
    // Stream starts count from the timeline's zero: a movie's starts after
    // the clock offset all its tracks share.
    double zero = static_cast<double>(detail::timelineZero(format)) / AV_TIME_BASE;
    if (detail::isMovieFormat(format) && format->nb_streams > 0 && !detail::isFragmentedMovie(path))
        if (const auto edits = readMovieEdits(path, format->streams[0]->id); edits && edits->movieTimescale > 0)
            zero += static_cast<double>(edits->sharedOffset) / edits->movieTimescale;
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        probe.durationSeconds = std::max(0.0, static_cast<double>(format->duration) / AV_TIME_BASE - (detail::isMovieFormat(format) ? zero : 0.0));
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        const AVCodecParameters* parameters = stream->codecpar;
        MediaStream info;
        info.index = static_cast<int>(i);
        info.kind = kindOf(parameters->codec_type);
        info.trackId = stream->id > 0 ? static_cast<std::int32_t>(stream->id) : static_cast<std::int32_t>(i + 1);
        info.codecName = avcodec_get_name(parameters->codec_id);
        info.codecTag = mostSignificantFirst(parameters->codec_tag);
        info.timedMetadata = info.kind == StreamKind::data && info.codecTag != fourCC("tmcd");
        if (const AVDictionaryEntry* language = av_dict_get(stream->metadata, "language", nullptr, 0))
            if (std::string(language->value) != "und") info.language = language->value;
        if (info.kind == StreamKind::audio) {
            info.channels = parameters->ch_layout.nb_channels;
            info.sampleRate = parameters->sample_rate;
            info.decodable = avcodec_find_decoder(parameters->codec_id) != nullptr && info.channels > 0 && info.sampleRate > 0;
        }
        if (info.kind == StreamKind::video) {
            info.width = parameters->width;
            info.height = parameters->height;
            if (const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
                const double rotation = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
                const long quarter = std::lround(rotation / 90.0);
                if (std::isfinite(rotation) && quarter % 2 != 0) std::swap(info.width, info.height);
            }
            if (parameters->color_trc == AVCOL_TRC_SMPTE2084) info.transfer = TransferFunction::pq;
            if (parameters->color_trc == AVCOL_TRC_ARIB_STD_B67) info.transfer = TransferFunction::hlg;
        }
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 &&
            format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
            info.durationSeconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        if (stream->start_time != AV_NOPTS_VALUE) {
            const double start = static_cast<double>(stream->start_time) * av_q2d(stream->time_base) - zero;
            if (std::isfinite(start) && start > 0) info.startSeconds = start;
        }
        probe.streams.push_back(std::move(info));
    }
    // A file that states no length at all (FLAC or Ogg written to a pipe,
    // or still being written) holds what its packets hold.
    bool stated = probe.durationSeconds > 0;
    for (const auto& stream : probe.streams) stated = stated || stream.durationSeconds > 0;
    if (!stated) measureToTheEnd(format, zero, probe);
    if (probe.formatName == "ogg" && probe.streams.size() == 1)
        if (const auto chained = chainedOggSeconds(path)) probe.durationSeconds = probe.streams.front().durationSeconds = *chained;
    if (probe.formatName == "ogg" && probe.streams.size() == 1 && format->nb_streams == 1)
        if (const auto excess = oggVorbisExcess(path, format->streams[0]->codecpar)) {
            const double seconds = static_cast<double>(*excess) / format->streams[0]->codecpar->sample_rate;
            probe.durationSeconds = std::max(0.0, probe.durationSeconds - seconds);
            MediaStream& only = probe.streams.front();
            only.durationSeconds = std::max(0.0, only.durationSeconds - seconds);
        }
    // A FLAC or WavPack file cut short shows what its last frame reaches.
    if ((probe.formatName == "flac" || probe.formatName == "wv") && probe.streams.size() == 1 && probe.streams.front().sampleRate > 0)
        if (const auto held = heldSamplesFromTail(path, probe.formatName)) {
            const double seconds = static_cast<double>(*held) / probe.streams.front().sampleRate;
            MediaStream& only = probe.streams.front();
            if (probe.durationSeconds > seconds + 1.0) probe.durationSeconds = seconds;
            if (only.durationSeconds > seconds + 1.0) only.durationSeconds = seconds;
        }
    // PCM alone in its file (AIFF, CAF, AU and the like) can hold no more
    // than the file's bytes: a header stating more (a copy cut short) shows
    // what the file holds, as preparing it gives.
    if (format->nb_streams == 1 && probe.streams.size() == 1 && !detail::isMovieFormat(format) && format->pb) {
        const AVCodecParameters* parameters = format->streams[0]->codecpar;
        const int bits = av_get_bits_per_sample(parameters->codec_id);
        const std::int64_t size = avio_size(format->pb);
        const double bytesPerSecond = static_cast<double>(bits) / 8 * parameters->ch_layout.nb_channels * parameters->sample_rate;
        if (bits > 0 && size > 0 && bytesPerSecond > 0) {
            const double held = static_cast<double>(size) / bytesPerSecond;
            MediaStream& only = probe.streams.front();
            if (probe.durationSeconds > held) probe.durationSeconds = held;
            if (only.durationSeconds > held) only.durationSeconds = held;
        }
    }
    // A stream that starts late ends that much later.
    double longest = 0;
    for (const auto& stream : probe.streams)
        if (stream.durationSeconds > 0) longest = std::max(longest, stream.startSeconds + stream.durationSeconds);
    // A movie header that states no usable length (a timescale of 0, a
    // duration of all ones) over intact tracks: the tracks' lengths hold.
    if (detail::isMovieFormat(format) && longest > 0 && detail::movieHeaderUnusable(path)) probe.durationSeconds = longest;
    // A stated length beyond 1 s and 10 % past the longest stream's end is
    // not one the file holds (0xFFFFFFFF durations, a damaged movie header).
    if (longest > 0 && probe.durationSeconds > longest + std::max(1.0, 0.1 * longest))
        throw MediaReadFailure("inspect " + path.string() + ": it states a length of " + std::to_string(probe.durationSeconds) +
                               " s, but its streams hold at most " + std::to_string(longest) + " s");
    if (probe.formatName.find("mp4") != std::string::npos) probe.fragmented = detail::isFragmentedMovie(path);
    if (detail::isMovieFormat(format) && !probe.fragmented && format->pb) {
        const std::int64_t size = avio_size(format->pb);
        for (unsigned i = 0; i < format->nb_streams && size > 0; ++i) {
            AVStream* stream = format->streams[i];
            const int entries = avformat_index_get_entries_count(stream);
            const AVIndexEntry* last = entries > 0 ? avformat_index_get_entry(stream, entries - 1) : nullptr;
            if (last && last->pos >= 0 && last->pos + last->size > size) probe.cutShort = true;
        }
    }
    return probe;
}

}  // namespace bc::media
