#pragma once
// Ogg Opus and WebM Opus files: recognising, describing, decoding to a
// 48 kHz float file trimmed exactly, and encoding such a file. Synchronous;
// no state but the extension set. Failures are OpusFileFailure, the file
// layer's SystemFailure/Failure, or the check's cancellation, unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "containers/OpusContainer/Bytes.h"
#include "containers/OpusContainer/OpusHead.h"
#include "containers/OpusContainer/OpusPacketCodec.h"
#include "containers/OpusContainer/PacketList.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

namespace media {
class AudioFileReader;
}

enum class OpusContainerKind { ogg, webm };

// "ogg" or "webm".
std::string_view rawValue(OpusContainerKind kind);

struct OpusFileInfo {
    OpusContainerKind container = OpusContainerKind::ogg;
    int channels = 0;
    std::int64_t frames = 0;  // per channel at 48 kHz, after trimming, with the silence of lost packets
    bool hasVideo = false;    // only a WebM file with a video track
    bool operator==(const OpusFileInfo&) const = default;
};

namespace OpusFile {

// One link of a chained Ogg Opus file: its own header (pre-skip, gain),
// its packets within Parsed::packets and its trimmed length.
struct Link {
    OpusHead head;
    std::size_t firstPacket = 0;
    std::size_t packetCount = 0;
    std::int64_t frames = 0;
};

// Silence where packets were lost: `frames` of it before output frame `at`
// (of the trimmed output, counted without the silence before it). A
// negative `frames` cuts that many decoded frames from `at` on (a block
// that overlaps the ones before it).
struct SilenceGap {
    std::int64_t at = 0;
    std::int64_t frames = 0;
};

// A parsed file, ready to decode.
struct Parsed {
    OpusContainerKind container = OpusContainerKind::ogg;
    OpusHead head;               // its preSkip is the one to apply (the first link's in a chain)
    PacketList packets;          // audio packets only (of every link, in order)
    std::vector<int> samples;    // 48 kHz duration of each packet by its TOC
    std::int64_t frames = 0;     // trimmed length (of all links together)
    bool hasVideo = false;
    // A chained file's links, each decoded afresh and trimmed by its own
    // pre-skip and granule; empty for a file of one stream.
    std::vector<Link> links;
    // In order of `at`; the decoded file holds `frames` plus their silence.
    std::vector<SilenceGap> gaps;
};

// The encoder's output.
struct Encoded {
    OpusHead head;  // channels, encoder pre-skip, 48000, gain 0, family 0
    PacketList packets;
    std::vector<int> samples;
    std::int64_t frames = 0;  // length of the input recording
};

// {"opus", "ogg", "oga", "webm", "weba", "mka"}.
const std::set<std::string>& fileExtensions();

// True when the lower-cased extension is one of fileExtensions().
bool handles(const std::filesystem::path& file);

// Reads and parses without decoding; channels are the header's.
OpusFileInfo info(const std::filesystem::path& file);

// Reads, parses and decodes into a new float file at `destination` (CAF,
// or WAV for a ".wav" name), created exclusively. May leave a partial file
// when it fails halfway.
OpusFileInfo decode(const std::filesystem::path& file, const std::filesystem::path& destination,
                    const CancellationCheck& check);

// Encodes the 48 kHz float file at `source` (1 or 2 channels) and writes a
// WebM (`webm`) or Ogg Opus file to `destination`, which must not exist:
// the bytes go to a hidden file beside it that is moved into place without
// replacing anything, so a failure leaves no destination behind.
void encode(const std::filesystem::path& source, const std::filesystem::path& destination, bool webm, int bitRate,
            const CancellationCheck& check);

// The decoding step proper: exactly parsed.frames frames are written.
OpusFileInfo decodeToFile(const Parsed& parsed, const std::filesystem::path& destination,
                          const CancellationCheck& check = neverCancelled);

// The encoding step proper. Throws unsupportedChannels (with the file's
// channel count) unless the source is 48 kHz with 1 or 2 channels.
Encoded encodeFile(const std::filesystem::path& source, int bitRate, const CancellationCheck& check = neverCancelled);

// In-memory forms of the two steps. `decodeAudio` hands the trimmed,
// gain-scaled audio to `sink` in buffers of at most 48,000 frames, padding
// with silence to exactly parsed.frames; `encodeAudio` encodes what
// `source` yields (`frames` is the recording's length, checked against it).
void decodeAudio(const Parsed& parsed, const std::function<void(const PlanarBuffer&)>& sink,
                 const CancellationCheck& check = neverCancelled);
// The same with a decoder of the caller's (created before an output file).
void decodeAudio(OpusPacketDecoder& decoder, const Parsed& parsed,
                 const std::function<void(const PlanarBuffer&)>& sink, const CancellationCheck& check);
Encoded encodeAudio(int channels, std::int64_t frames, const OpusPacketEncoder::Source& source, int bitRate,
                    const CancellationCheck& check = neverCancelled);

// Reading and recognising: the whole file ("unreadable" on any read
// failure), then parse().
Parsed read(const std::filesystem::path& file);
// "empty file" below 4 bytes, "OggS" -> parseOgg, 1A 45 DF A3 -> parseWebM,
// else "not an Ogg or WebM file". The extension plays no part.
Parsed parse(ByteView bytes);
// Every link of a chained file is read; links of different channel counts
// are refused (unsupportedChannels naming both counts).
Parsed parseOgg(ByteView bytes);
Parsed parseWebM(ByteView bytes);

// The sum of packet durations.
std::int64_t totalSamples(std::span<const int> samples);

// The kind text of a non-Opus Ogg file by its first packet.
std::string oggStreamKind(std::optional<ByteView> firstPacket);
// The kind text of a non-Opus WebM file by its CodecID or the reader's kind.
std::string webmCodecKind(std::string_view codec);

// The next buffer of up to 48,000 frames from `position`, advancing it;
// none at the end.
std::optional<PlanarBuffer> readChunk(media::AudioFileReader& file, std::int64_t& position);

}  // namespace OpusFile

}  // namespace bc
