/*
 * Runs libopus in both directions at 48 kHz, for one or two channels. The decoder turns a packet
 * list into planar buffers for a callback; the counting pass and the delay measurement are both
 * built on that same pass. The encoder pulls planar buffers from a source, regroups them into
 * interleaved 960-frame blocks and pushes each packet to a sink. Each class owns its libopus state
 * from constructor to destructor, and that state carries over between packets, so they must go
 * through in stream order.
 */
#include "containers/OpusContainer/OpusPacketCodec.h"

#include <opus/opus.h>

#include <algorithm>
#include <stdexcept>

#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/text/Format.h"

namespace bc {

namespace S = OpusContainerStrings;

namespace {

constexpr int kMaxPacketSamples = 5760;  // 120 ms
// Passed to libopus as the limit for one encoded packet, so it must match the size of the buffer
// it writes to.
constexpr int kMaxPacketBytes = 4000;

}  // namespace

OpusPacketDecoder::OpusPacketDecoder(int channels) : channels_(channels) {
    if (channels < 1 || channels > 2) throw OpusFileFailure::codecUnavailable();
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(48000, channels, &error);
    if (error != OPUS_OK || decoder_ == nullptr) throw OpusFileFailure::codecUnavailable();
}

OpusPacketDecoder::~OpusPacketDecoder() { opus_decoder_destroy(decoder_); }

void OpusPacketDecoder::decodePass(const PacketList& packets, std::span<const int> /*samples*/,
                                   const std::function<void(const PlanarBuffer&)>& step,
                                   const CancellationCheck& check) {
    // Holds the longest possible packet, 5760 frames per channel, so one allocation serves the
    // whole pass.
    std::vector<float> interleaved(static_cast<std::size_t>(kMaxPacketSamples) * channels_);
    PlanarBuffer buffer(channels_);
    for (auto& channel : buffer) channel.reserve(kBufferFrames);
    std::size_t filled = 0;

    auto handOver = [&] {
        // The same buffer is cleared and refilled, so the callback must copy whatever it wants to
        // keep.
        step(buffer);
        for (auto& channel : buffer) channel.clear();
        filled = 0;
    };

    for (std::size_t i = 0; i < packets.size(); ++i) {
        const ByteView packet = packets[i];
        const int got = opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()),
                                          interleaved.data(), kMaxPacketSamples, 0);
        if (got < 0)
            throw OpusFileFailure::damaged(std::string(S::decodeFailed) + formatInteger(got) + ")");
        const auto n = static_cast<std::size_t>(got);
        // Handing over before appending keeps packets whole and the buffer within its limit: fifty
        // packets of 960 frames fill exactly 48000, and the fifty-first starts the next buffer.
        if (filled + n > static_cast<std::size_t>(kBufferFrames)) {
            handOver();
            check();
        }
        for (int c = 0; c < channels_; ++c) {
            auto& channel = buffer[c];
            for (std::size_t f = 0; f < n; ++f) channel.push_back(interleaved[f * channels_ + c]);
        }
        filled += n;
    }
    // The last, shorter buffer; a pass that produced no frames never calls step.
    if (filled > 0) step(buffer);
}

// Adds to frames without resetting it, so the caller chooses the starting value.
void OpusPacketDecoder::decode(const PacketList& packets, std::span<const int> samples, std::int64_t& frames) {
    decodePass(packets, samples, [&](const PlanarBuffer& buffer) {
        frames += static_cast<std::int64_t>(buffer.front().size());
    });
}

// Compares the lengths stated for the first packets with what a fresh decoder yields: eight
// packets of 960 should give 7680, and a shortfall is the delay. Needs a samples entry for each
// packet tried; an empty list or a surplus gives 0.
std::int64_t OpusPacketDecoder::converterDelay(int channels, const PacketList& packets,
                                               std::span<const int> samples) {
    const std::size_t n = std::min<std::size_t>(packets.size(), 8);
    if (n == 0) return 0;
    PacketList first;
    std::int64_t expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
        first.push_back(packets[i]);
        expected += samples[i];
    }
    OpusPacketDecoder decoder(channels);
    std::int64_t produced = 0;
    decoder.decode(first, samples.first(n), produced);
    return std::max<std::int64_t>(0, expected - produced);
}

OpusPacketEncoder::OpusPacketEncoder(int channels, int bitRate) : channels_(channels) {
    if (channels < 1 || channels > 2) throw OpusFileFailure::codecUnavailable();
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || encoder_ == nullptr) throw OpusFileFailure::codecUnavailable();
    opus_int32 lookahead = 0;
    if (opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitRate)) != OPUS_OK ||
        opus_encoder_ctl(encoder_, OPUS_SET_VBR(1)) != OPUS_OK ||
        opus_encoder_ctl(encoder_, OPUS_SET_VBR_CONSTRAINT(0)) != OPUS_OK ||
        opus_encoder_ctl(encoder_, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND)) != OPUS_OK ||
        opus_encoder_ctl(encoder_, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) {
        // A destructor does not run when its constructor throws, so the state is released here.
        opus_encoder_destroy(encoder_);
        throw OpusFileFailure::codecUnavailable();
    }
    preSkip_ = lookahead > 0 ? lookahead : 312;
}

OpusPacketEncoder::~OpusPacketEncoder() { opus_encoder_destroy(encoder_); }

std::int64_t OpusPacketEncoder::encode(const Source& source, const CancellationCheck& check, const Sink& sink) {
    check();
    const auto channels = static_cast<std::size_t>(channels_);
    std::vector<float> frame(kFrameSamples * channels);
    std::vector<std::uint8_t> packet(kMaxPacketBytes);
    std::size_t fill = 0;           // frames waiting in `frame`
    std::int64_t consumed = 0;      // input frames taken from the source
    std::int64_t encodedInput = 0;  // frames handed to libopus, silence included
    PlanarBuffer current;
    std::size_t currentPos = 0;
    bool sourceEnded = false;

    auto encodeFrame = [&] {
        // libopus gets whole frames only, so the unfilled tail becomes silence. With 40 stereo
        // frames waiting, values 80 to 1919 are zeroed; a full frame is left as it is.
        std::fill(frame.begin() + fill * channels, frame.end(), 0.0f);
        const opus_int32 bytes = opus_encode_float(encoder_, frame.data(), kFrameSamples, packet.data(), kMaxPacketBytes);
        if (bytes < 0) throw OpusFileFailure::damaged(std::string(S::encodeFailed) + formatInteger(bytes) + ")");
        encodedInput += kFrameSamples;
        fill = 0;
        // The view points into a buffer that the next packet overwrites, so the sink must copy it
        // to keep it.
        sink(ByteView(packet.data(), static_cast<std::size_t>(bytes)));
    };

    // Fills `frame` from the source; false once the source has ended.
    auto fillFrame = [&] {
        while (fill < static_cast<std::size_t>(kFrameSamples)) {
            if (current.empty() || currentPos >= current.front().size()) {
                std::optional<PlanarBuffer> next = source();
                // Audio already gathered stays in frame, counted by fill, for the end flush to
                // encode. The source is not called again after this.
                if (!next || next->empty() || next->front().empty()) {
                    sourceEnded = true;
                    return;
                }
                if (next->size() != channels) throw std::logic_error("OpusPacketEncoder: wrong channel count");
                for (const auto& samples : *next)
                    if (samples.size() != next->front().size())
                        throw std::logic_error("OpusPacketEncoder: channels of unequal length");
                current = std::move(*next);
                currentPos = 0;
            }
            // Source buffers may have any length: with 900 frames waiting and 500 offered, 60
            // complete this frame and 440 stay for the next.
            const std::size_t take =
                std::min(static_cast<std::size_t>(kFrameSamples) - fill, current.front().size() - currentPos);
            for (std::size_t c = 0; c < channels; ++c) {
                const std::vector<float>& samples = current[c];
                for (std::size_t f = 0; f < take; ++f) frame[(fill + f) * channels + c] = samples[currentPos + f];
            }
            fill += take;
            currentPos += take;
            consumed += static_cast<std::int64_t>(take);
        }
    };

    for (;;) {
        for (int round = 0; round < kPacketsPerRound; ++round) {
            if (!sourceEnded) fillFrame();
            // Tested again because fillFrame may just have met the end. A source that ends on a
            // full frame is noticed only on the next turn, with fill at 0.
            if (!sourceEnded) {
                encodeFrame();
                continue;
            }
            // End flush: the partial frame, then silence until the packets
            // cover the look-ahead plus every input frame.
            if (fill > 0 || encodedInput < consumed + preSkip_) {
                // With a look-ahead of 312, 960 input frames need 1272 covered, so one silent
                // packet follows and brings the total to 1920. An empty source still yields one
                // packet.
                encodeFrame();
                continue;
            }
            return consumed;
        }
        check();
    }
}

}  // namespace bc
