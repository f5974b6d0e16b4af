#pragma once
// What FFmpeg finds in a media file: duration and streams, without decoding.
// Attached pictures (cover art) are not streams here.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bc::media {

enum class StreamKind { audio, video, subtitle, data, attachment, unknown };
enum class TransferFunction { other, pq, hlg };

struct MediaStream {
    int index = 0;  // FFmpeg's stream index, for decoding
    StreamKind kind = StreamKind::unknown;
    std::int32_t trackId = 0;  // MP4/MOV tkhd track ID; index + 1 where the container has none
    std::string codecName;  // FFmpeg's name: "aac", "h264", "prores", ...
    std::uint32_t codecTag = 0;  // container four-character code, first character most significant; 0 when none
    bool timedMetadata = false;  // a data track of timed metadata (not timecode)
    // Audio: a decoder exists and the stream declares its format.
    bool decodable = false;
    int channels = 0;
    double sampleRate = 0;
    std::string language;  // three-letter code as stored; empty for none or "und"
    int width = 0, height = 0;  // displayed size: coded size turned by the rotation
    TransferFunction transfer = TransferFunction::other;
    double durationSeconds = 0;  // the stream's own stated length; 0 when unknown or estimated
    // Where the stream starts on the file's timeline (from the file's own
    // start): a late track's length counts from here.
    double startSeconds = 0;
};

struct MediaProbe {
    std::string formatName;  // FFmpeg's demuxer name
    double durationSeconds = 0;  // 0 when unknown
    std::vector<MediaStream> streams;  // in container order
    // An MPEG-4/QuickTime movie stored in fragments (moof boxes, or an
    // mvex in its moov): its samples are not in one sample table.
    bool fragmented = false;
    // A movie whose sample table reaches past the file's end: the file was
    // cut short (a partial download, a copy that stopped).
    bool cutShort = false;
};

// Throws SystemFailure when the file can't be opened and MediaReadFailure
// when FFmpeg refuses it (damaged, unknown format, not media) or when the
// file states a length far beyond any of its streams' own (a movie header
// that no track supports): a length the file cannot hold is damage. A
// movie header that states no length (a timescale of 0, a duration of all
// ones) gives way to its tracks' lengths; a file that states none at all
// (FLAC or Ogg from a pipe) is read to its end to measure them. Stream
// starts count from the timeline's zero (see AudioStreamDecoder::read).
MediaProbe probeMedia(const std::filesystem::path& path);

}  // namespace bc::media
