#include "platform/media/MediaProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/media/FfmpegInput.h"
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

std::uint64_t bigEndian(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// Top-level boxes of an ISO-BMFF file, and the children of its moov: a
// 'moof' or an 'mvex' means the movie is fragmented. Reads box headers only.
bool isFragmentedMovie(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    auto header = [&](off_t at, std::uint64_t& size, std::uint32_t& type, int& length) {
        std::array<std::uint8_t, 16> h{};
        if (at + 8 > end || ::pread(fd, h.data(), 16, at) < 8) return false;
        size = bigEndian(h.data(), 4);
        type = static_cast<std::uint32_t>(bigEndian(h.data() + 4, 4));
        length = 8;
        if (size == 1) {
            if (at + 16 > end) return false;
            size = bigEndian(h.data() + 8, 8);
            length = 16;
        } else if (size == 0) {
            size = static_cast<std::uint64_t>(end - at);
        }
        return size >= static_cast<std::uint64_t>(length) && size <= static_cast<std::uint64_t>(end - at);
    };
    constexpr std::uint32_t moov = 0x6d6f6f76, moof = 0x6d6f6f66, mvex = 0x6d766578;
    bool fragmented = false;
    std::uint64_t size = 0;
    std::uint32_t type = 0;
    int length = 0;
    for (off_t at = 0; !fragmented && header(at, size, type, length); at += static_cast<off_t>(size)) {
        if (type == moof) fragmented = true;
        if (type != moov) continue;
        const off_t moovEnd = at + static_cast<off_t>(size);
        std::uint64_t childSize = 0;
        std::uint32_t childType = 0;
        int childLength = 0;
        for (off_t child = at + length; child < moovEnd && header(child, childSize, childType, childLength);
             child += static_cast<off_t>(childSize))
            if (childType == mvex) fragmented = true;
    }
    ::close(fd);
    return fragmented;
}

}  // namespace

MediaProbe probeMedia(const std::filesystem::path& path) {
    detail::FfmpegInput input(path);
    AVFormatContext* format = input.context();
    MediaProbe probe;
    probe.formatName = format->iformat ? format->iformat->name : "";
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        probe.durationSeconds = static_cast<double>(format->duration) / AV_TIME_BASE;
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
        probe.streams.push_back(std::move(info));
    }
    // A stated length beyond 1 s and 10 % past the longest stream is not
    // one the file holds (0xFFFFFFFF durations, a damaged movie header).
    double longest = 0;
    for (const auto& stream : probe.streams) longest = std::max(longest, stream.durationSeconds);
    if (longest > 0 && probe.durationSeconds > longest + std::max(1.0, 0.1 * longest))
        throw MediaReadFailure("inspect " + path.string() + ": it states a length of " + std::to_string(probe.durationSeconds) +
                               " s, but its streams hold at most " + std::to_string(longest) + " s");
    if (probe.formatName.find("mp4") != std::string::npos) probe.fragmented = isFragmentedMovie(path);
    return probe;
}

}  // namespace bc::media
