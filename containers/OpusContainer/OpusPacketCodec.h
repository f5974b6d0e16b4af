#pragma once
// Opus packets to 48 kHz planar float and back, on libopus. One instance
// per pass; not shared between threads.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "containers/OpusContainer/Bytes.h"
#include "containers/OpusContainer/PacketList.h"
#include "platform/concurrency/Cancellation.h"

// libopus's state types (opus/opus.h).
struct OpusDecoder;
struct OpusEncoder;

namespace bc {

// One float array per channel, all of the same length.
using PlanarBuffer = std::vector<std::vector<float>>;

class OpusPacketDecoder {
public:
    static constexpr std::int64_t kBufferFrames = 48000;

    // Throws OpusFileFailure::codecUnavailable when libopus refuses.
    explicit OpusPacketDecoder(int channels);
    ~OpusPacketDecoder();
    OpusPacketDecoder(const OpusPacketDecoder&) = delete;
    OpusPacketDecoder& operator=(const OpusPacketDecoder&) = delete;

    int channels() const { return channels_; }

    // The decoding pass: decodes every packet in order and hands the audio
    // to `step` in buffers of at most kBufferFrames frames; `check` runs
    // between buffers. A packet libopus rejects fails as damaged with its
    // error code. `samples` (by TOC) sizes the work only.
    void decodePass(const PacketList& packets, std::span<const int> samples,
                    const std::function<void(const PlanarBuffer&)>& step,
                    const CancellationCheck& check = neverCancelled);

    // A pass that only counts the frames produced.
    void decode(const PacketList& packets, std::span<const int> samples, std::int64_t& frames);

    // Leading samples the decoder withholds, measured on up to 8 packets
    // with a decoder of its own (libopus withholds none, so this is 0
    // unless the library changes).
    static std::int64_t converterDelay(int channels, const PacketList& packets, std::span<const int> samples);

private:
    ::OpusDecoder* decoder_ = nullptr;
    int channels_;
};

class OpusPacketEncoder {
public:
    static constexpr int kFrameSamples = 960;        // 20 ms packets
    static constexpr int kPacketsPerRound = 64;      // cancellation granularity
    // The band every packet codes (full band, whatever the rate): the
    // export's polish limits its peaks in the same band.
    static constexpr int kBandHz = 20'000;

    // Unconstrained VBR at `bitRate` bit/s, full band. Throws
    // OpusFileFailure::codecUnavailable when libopus refuses.
    OpusPacketEncoder(int channels, int bitRate);
    ~OpusPacketEncoder();
    OpusPacketEncoder(const OpusPacketEncoder&) = delete;
    OpusPacketEncoder& operator=(const OpusPacketEncoder&) = delete;

    // Samples the encoder puts before the first input sample (its look-ahead).
    int preSkip() const { return preSkip_; }
    int channels() const { return channels_; }

    // Next input buffer (planar, this encoder's channel count), or none or an
    // empty buffer at the end. May throw; its failure propagates.
    using Source = std::function<std::optional<PlanarBuffer>()>;
    using Sink = std::function<void(ByteView packet)>;

    // Encodes the whole source into 20 ms packets. At the end the last
    // partial frame and the look-ahead are flushed with silence until the
    // packets cover preSkip + the input's length, so a decoder trimming the
    // pre-skip gets every input sample back. `check` runs before the first
    // round and after every round of up to 64 packets that does not end.
    // Returns the number of input frames consumed.
    std::int64_t encode(const Source& source, const CancellationCheck& check, const Sink& sink);

private:
    ::OpusEncoder* encoder_ = nullptr;
    int channels_;
    int preSkip_ = 312;
};

}  // namespace bc
