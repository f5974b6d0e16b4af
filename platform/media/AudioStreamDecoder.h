#pragma once
// Decodes one audio stream of a media file with FFmpeg into planar float
// blocks at the stream's own rate, each stamped with its position.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/TimestampPlacement.h"

namespace bc::media {

struct DecodedAudio {
    std::vector<std::vector<float>> planar;  // channels() arrays of equal length
    // Position of the first frame, in frames at sampleRate() from the file's
    // time zero; meaningful only when `timed`.
    std::int64_t position = 0;
    bool timed = false;
    // Where the last decoded frame joined into this block starts, in frames
    // from its first: the last stamp it holds is `position` plus this.
    std::int64_t lastStampAt = 0;
};

// One packet of an elementary stream that was taken out of another
// container: where it lies in the file and when it plays (none: right
// after the packet before it). The stream itself carries no timing.
struct PlacedPacket {
    std::int64_t offset = 0;
    std::int32_t size = 0;
    std::optional<std::int64_t> nanoseconds;
};

// A stream that no container describes (packets taken out of one whose
// reader FFmpeg does not open): its codec by FFmpeg's name, its codec's
// private header and its format.
struct StreamCodec {
    std::string name;
    std::vector<std::uint8_t> extradata;
    int sampleRate = 0;
    int channels = 0;
};

class AudioStreamDecoder {
public:
    // `streamIndex` as MediaProbe gives it. `channels` is the count delivered:
    // a decoder that changes its layout midway is mixed to it. Throws
    // SystemFailure / MediaReadFailure.
    AudioStreamDecoder(const std::filesystem::path& path, int streamIndex, int channels);
    // Decodes `packets` of the file's first audio stream, in their order and
    // at their times, instead of the packets its demuxer finds.
    AudioStreamDecoder(const std::filesystem::path& path, int channels, std::vector<PlacedPacket> packets);
    // The same for a stream described by `codec` rather than by the file.
    AudioStreamDecoder(const std::filesystem::path& path, int channels, std::vector<PlacedPacket> packets, const StreamCodec& codec);
    ~AudioStreamDecoder();
    AudioStreamDecoder(const AudioStreamDecoder&) = delete;
    AudioStreamDecoder& operator=(const AudioStreamDecoder&) = delete;

    int channels() const;
    double sampleRate() const;
    // The stream's length as its container states it exactly (not an
    // estimate from the bit rate). A movie's sample table and edits end
    // the stream there; elsewhere a stated length may be short of what the
    // file holds (a header written before the end was known), and the
    // stream is read to its end.
    std::optional<std::int64_t> declaredFrames() const;
    // The format marks its clock as one that may jump (MPEG-TS and -PS,
    // Ogg): a jump in its timestamps is a new clock, not a gap.
    bool clockMayJump() const;
    // The container's times are exact, to the sample or its tick: Matroska
    // and WebM blocks (and the blocks a placed stream is given), MP4/MOV
    // sample tables and fragments, Ogg Opus and FLAC granules.
    bool clockIsExact() const;
    // Where an exact clock's stamps may sit further off its packets than
    // its tick: placed Vorbis, a quarter short block (a writer from Ogg).
    std::optional<double> exactTolerance() const;
    // Where the movie's other tracks' samples run (a picture's), in frames
    // on this stream's timeline, from their sample tables; empty elsewhere.
    std::vector<StampRun> othersRun() const;

    // Next block; false at the end of the stream. Priming and padding that
    // the container marks (edit lists, gapless tags) are already dropped.
    // Positions count from the file's time zero: a movie's timeline, else
    // the file's first timestamp (a stream captured mid-broadcast does not
    // start hours late). MediaReadFailure when the data can't be decoded,
    // and when the stream ends, on its timestamps, more than
    // shortfallTolerance() frames before a sample table's end, unless it
    // decoded audio and the table's last sample lies past the file's end
    // (see endedShort()): chunks all pointing past the end, or a table
    // whose samples the file holds but cannot reach (a broken timescale),
    // are damage. A gap in the timestamps is not a shortfall.
    bool read(DecodedAudio& block);
    // After read() has returned false: whether the stream ended that far
    // short of its sample table's end with audio decoded before, the file
    // cut inside the table's samples (a cut download, a copy that stopped). The recording is what it holds:
    // a caller padding to the stated length would put silence where the
    // file stopped, never the audio.
    bool endedShort() const;
    // 100 ms at the stream's rate: far above any codec's priming or final
    // frame, far below a lost stretch anyone would miss.
    std::int64_t shortfallTolerance() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bc::media
