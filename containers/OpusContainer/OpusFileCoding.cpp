/*
 * Turns parsed packets into exactly trimmed audio, and audio into packets with a matching header.
 * On the way out, decodeAudio picks the streams and decodeStream drops the pre-skip, applies the
 * gain and cuts or pads each one before the sink gets it. On the way in, encodeAudio gathers the
 * encoder's packets with their durations and refuses a result too short to give the recording
 * back.
 */
#include "containers/OpusContainer/OpusFile.h"

#include <algorithm>

#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/OpusFileFailure.h"

namespace bc::OpusFile {

namespace S = OpusContainerStrings;

namespace {

constexpr std::int64_t kChunkFrames = 48000;

}  // namespace

namespace {

// One stream's audio: its pre-skip dropped, its gain applied, cut or padded
// to exactly `frames`.
void decodeStream(OpusPacketDecoder& decoder, const OpusHead& head, const PacketList& packets, std::span<const int> samples,
                  std::int64_t frames, const std::function<void(const PlanarBuffer&)>& sink, const CancellationCheck& check) {
    const int channels = head.channels;
    const std::int64_t delay = OpusPacketDecoder::converterDelay(channels, packets, samples);
    // The decoder drops `delay` samples of the pre-skip itself.
    std::int64_t skip = std::max<std::int64_t>(0, head.preSkip - delay);
    const float factor = outputGainFactor(head.outputGain);
    std::int64_t written = 0;
    // Checked once up front, so cancellation is noticed even when no packet follows.
    check();

    // Reused for every call of the sink, which must finish with the samples or copy them before it
    // returns.
    PlanarBuffer piece(static_cast<std::size_t>(channels));
    decoder.decodePass(
        packets, samples,
        [&](const PlanarBuffer& buffer) {
            const auto n = static_cast<std::int64_t>(buffer.front().size());
            // The skip may span several buffers. With 312 left and a buffer of 960, 312 are
            // dropped and up to 648 passed on.
            const std::int64_t drop = std::min(skip, n);
            skip -= drop;
            const std::int64_t take = std::min(frames - written, n - drop);
            // Covers a buffer lying wholly in the pre-skip as well as those after the wanted
            // length is reached.
            if (take <= 0) return;
            for (int c = 0; c < channels; ++c) {
                const auto begin = buffer[c].begin() + drop;
                piece[c].assign(begin, begin + take);
                if (factor != 1.0f)
                    for (float& sample : piece[c]) sample *= factor;
            }
            sink(piece);
            written += take;
        },
        check);

    // Packets that decode to less than the stated length are made up with silence: 90000 of 100000
    // frames leave one buffer of 10000 zeros.
    while (written < frames) {
        const std::int64_t count = std::min(kChunkFrames, frames - written);
        for (auto& channel : piece) channel.assign(static_cast<std::size_t>(count), 0.0f);
        sink(piece);
        written += count;
    }
}

}  // namespace

void decodeAudio(OpusPacketDecoder& decoder, const Parsed& parsed,
                const std::function<void(const PlanarBuffer&)>& sink, const CancellationCheck& check) {
    if (parsed.links.empty()) {
        decodeStream(decoder, parsed.head, parsed.packets, parsed.samples, parsed.frames, sink, check);
        return;
    }
    // Each link of a chain starts a new stream: a fresh decoder state, its
    // own pre-skip and gain.
    for (std::size_t k = 0; k < parsed.links.size(); ++k) {
        const Link& link = parsed.links[k];
        PacketList packets;
        for (std::size_t i = 0; i < link.packetCount; ++i) packets.push_back(parsed.packets[link.firstPacket + i]);
        // A view into the parsed durations; it lines up with the copied packets because both lists
        // use the same indices.
        const std::span<const int> samples(parsed.samples.data() + link.firstPacket, link.packetCount);
        // The caller's decoder serves the first link only, so no state carries over into a later
        // one. The sink receives all links as one unbroken run.
        if (k == 0) {
            decodeStream(decoder, link.head, packets, samples, link.frames, sink, check);
        } else {
            OpusPacketDecoder fresh(link.head.channels);
            decodeStream(fresh, link.head, packets, samples, link.frames, sink, check);
        }
    }
}

void decodeAudio(const Parsed& parsed, const std::function<void(const PlanarBuffer&)>& sink,
                 const CancellationCheck& check) {
    OpusPacketDecoder decoder(parsed.head.channels);
    decodeAudio(decoder, parsed, sink, check);
}

Encoded encodeAudio(int channels, std::int64_t frames, const OpusPacketEncoder::Source& source, int bitRate,
                    const CancellationCheck& check) {
    OpusPacketEncoder encoder(channels, bitRate);
    Encoded encoded;
    encoder.encode(source, check, [&](ByteView packet) {
        const auto duration = opusPacketSamples(packet);
        if (!duration) throw OpusFileFailure::damaged(std::string(S::encoderMalformedPacket));
        encoded.packets.push_back(packet);
        encoded.samples.push_back(*duration);
    });
    // A decoder discards the pre-skip first, so the packets must cover it as well as the
    // recording. With a pre-skip of 312 and 48000 frames, 50 packets of 960 samples fall short and
    // 51 are enough.
    if (totalSamples(encoded.samples) < encoder.preSkip() + frames)
        throw OpusFileFailure::damaged(std::string(S::encoderShort));
    encoded.head.channels = channels;
    encoded.head.preSkip = encoder.preSkip();
    encoded.head.inputSampleRate = 48000;
    // No gain, so decoding leaves the level as it was encoded.
    encoded.head.outputGain = 0;
    encoded.head.mappingFamily = 0;
    encoded.frames = frames;
    return encoded;
}

}  // namespace bc::OpusFile
