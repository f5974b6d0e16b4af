#include "platform/media/MediaProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
}

#include <algorithm>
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
        if (stream->start_time != AV_NOPTS_VALUE) {
            const double fileStart = format->start_time != AV_NOPTS_VALUE ? static_cast<double>(format->start_time) / AV_TIME_BASE : 0.0;
            const double start = static_cast<double>(stream->start_time) * av_q2d(stream->time_base) - fileStart;
            if (std::isfinite(start) && start > 0) info.startSeconds = start;
        }
        probe.streams.push_back(std::move(info));
    }
    // A stated length beyond 1 s and 10 % past the longest stream's end is
    // not one the file holds (0xFFFFFFFF durations, a damaged movie header).
    // A stream that starts late ends that much later.
    double longest = 0;
    for (const auto& stream : probe.streams)
        if (stream.durationSeconds > 0) longest = std::max(longest, stream.startSeconds + stream.durationSeconds);
    if (longest > 0 && probe.durationSeconds > longest + std::max(1.0, 0.1 * longest))
        throw MediaReadFailure("inspect " + path.string() + ": it states a length of " + std::to_string(probe.durationSeconds) +
                               " s, but its streams hold at most " + std::to_string(longest) + " s");
    if (probe.formatName.find("mp4") != std::string::npos) probe.fragmented = detail::isFragmentedMovie(path);
    return probe;
}

}  // namespace bc::media
