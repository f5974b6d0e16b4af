#pragma once
// The target of one audio extraction, chosen from the track: Opus packets
// kept in memory for decoding; AAC rewrapped as ADTS; PCM as WAV; MP2, MP3,
// AC-3, E-AC-3 and FLAC written raw. File targets exist from construction on.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "containers/Matroska/MatroskaReader.h"
#include "containers/OpusContainer/BufferedWriter.h"
#include "containers/OpusContainer/PacketList.h"

namespace bc::Matroska {

struct ADTSConfig {
    std::uint8_t profile = 1;
    std::uint8_t samplingIndex = 3;
    std::uint8_t channelConfig = 2;
    bool operator==(const ADTSConfig&) const = default;
};

// The ADTS header fields of an AAC track, from its AudioSpecificConfig or,
// without one, from its rate and channels. Throws unsupportedCodec.
ADTSConfig adtsParameters(const MatroskaTrackEntry& entry);

// The 44-byte WAV header. The caller guarantees values that fit (see
// AudioSink).
Bytes wavHeader(int bits, bool isFloat, int channels, std::uint32_t sampleRate, std::uint32_t dataSize);

// Samples the platform decoder of extracted streams (FFmpeg) already drops
// of a track's CodecDelay itself.
int decoderDelaySamples(std::string_view codec);

class AudioSink {
public:
    enum class Kind { adts, pcm, opus, raw };

    struct OpusPackets {
        PacketList packets;
        std::vector<int> samples;  // 48 kHz length of each packet by its TOC
    };
    using Result = std::variant<OpusPackets, std::filesystem::path>;

    // Chooses the target for the entry's CodecID and, for file targets,
    // creates "matroska-audio-<UUID>.<ext>" in `folder` with its first bytes.
    // Throws unsupportedCodec, damaged ("missing FLAC header", "unusual PCM
    // audio", "could not create the output") and the writer's errors.
    // `sourceSize` bounds the output (a hostile file must not turn a few
    // bytes of lacing into gigabytes).
    AudioSink(const MatroskaTrackEntry& entry, const std::filesystem::path& folder, std::size_t sourceSize);
    ~AudioSink();

    Kind kind() const { return kind_; }
    // The output file, for file targets.
    const std::filesystem::path& path() const { return path_; }

    // One frame of the track (the entry's stripped header goes in front).
    void append(ByteView frame);
    // Bytes written to the output file so far (0 for Opus).
    std::int64_t written() const;
    // The 48 kHz length of each Opus packet appended so far.
    const std::vector<int>& opusSamples() const { return opus_.samples; }
    Result finish();

private:
    void writePiece(ByteView piece);
    void count(std::size_t bytes);

    const MatroskaTrackEntry& entry_;
    Kind kind_ = Kind::raw;
    ADTSConfig adts_;
    int bits_ = 0;
    bool float_ = false;
    bool bigEndian_ = false;
    int channels_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::uint64_t pcmBytes_ = 0;
    std::uint64_t outputBytes_ = 0;
    std::uint64_t outputLimit_ = 0;
    OpusPackets opus_;
    std::filesystem::path path_;
    std::unique_ptr<BufferedWriter> writer_;
    Bytes scratch_;
};

}  // namespace bc::Matroska
