/*
 * Converts the Opus identification and comment headers to and from their little-endian bytes, and
 * works out packet durations and gain from their coded fields. Parsing accepts only mono and
 * stereo layouts that a single stream can carry, so later decoding can rely on one or two
 * channels. The two byte helpers keep reading and writing in the same order.
 */
#include "containers/OpusContainer/OpusHead.h"

#include <cmath>
#include <stdexcept>

#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/text/Format.h"

namespace bc {

namespace S = OpusContainerStrings;

namespace {

// Lowest byte first: 312 in two bytes becomes 0x38, 0x01.
void putLE(Bytes& out, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Starts from the highest byte, so 0x38, 0x01 gives 312 again. The caller must have checked the
// length, and at most four bytes fit the result.
std::uint32_t getLE(ByteView bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
    return value;
}

}  // namespace

Bytes OpusHead::bytes() const {
    // The fields are wider than their one and two bytes in the header; a larger value would be cut
    // silently.
    if (channels < 0 || channels > 255 || preSkip < 0 || preSkip > 65535)
        throw std::logic_error("OpusHead::bytes: channels or pre-skip out of range");
    Bytes out;
    out.reserve(19);
    for (char c : std::string_view("OpusHead")) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(channels));
    putLE(out, static_cast<std::uint64_t>(preSkip), 2);
    putLE(out, inputSampleRate, 4);
    putLE(out, static_cast<std::uint16_t>(outputGain), 2);
    out.push_back(mappingFamily);
    return out;
}

OpusHead OpusHead::parse(ByteView bytes) {
    if (bytes.size() < 19 || !startsWith(bytes, "OpusHead"))
        throw OpusFileFailure::damaged(std::string(S::missingHeader));
    if (bytes[8] > 15) throw OpusFileFailure::damaged(std::string(S::headerVersion) + formatInteger(bytes[8]));
    OpusHead head;
    head.channels = bytes[9];
    if (head.channels == 0) throw OpusFileFailure::damaged(std::string(S::noChannels));
    head.mappingFamily = bytes[18];
    // Refused before the mapping table is looked at, so that table has at most two entries.
    if (head.channels > 2) throw OpusFileFailure::unsupportedChannels(head.channels);
    // Family 1 with one stream and the standard order (mono: one uncoupled
    // stream; stereo: one coupled stream, channels 0 and 1) codes exactly
    // what family 0 codes; any other family or table stays refused.
    if (head.mappingFamily == 1) {
        const std::size_t tableEnd = 21 + static_cast<std::size_t>(head.channels);
        // The size test comes first and guards the reads after it: mono needs 22 bytes, stereo 23.
        // The coupled count must be 0 for mono and 1 for stereo.
        bool standard = bytes.size() >= tableEnd && bytes[19] == 1 && bytes[20] == head.channels - 1;
        for (int c = 0; standard && c < head.channels; ++c) standard = bytes[21 + static_cast<std::size_t>(c)] == c;
        if (!standard) throw OpusFileFailure::unsupportedChannelLayout(head.channels);
    } else if (head.mappingFamily != 0) {
        throw OpusFileFailure::unsupportedChannelLayout(head.channels);
    }
    head.preSkip = getLE(bytes, 10, 2);
    head.inputSampleRate = getLE(bytes, 12, 4);
    // Going through 16 bits restores the sign: 0xFF00 becomes -256.
    head.outputGain = static_cast<std::int16_t>(static_cast<std::uint16_t>(getLE(bytes, 16, 2)));
    return head;
}

Bytes OpusTags::bytes(std::string_view vendor) {
    if (vendor.size() > 0xFFFFFFFFu) throw std::logic_error("OpusTags::bytes: vendor too long");
    Bytes out;
    out.reserve(16 + vendor.size());
    for (char c : std::string_view("OpusTags")) out.push_back(static_cast<std::uint8_t>(c));
    putLE(out, vendor.size(), 4);
    for (char c : vendor) out.push_back(static_cast<std::uint8_t>(c));
    // The number of user comments, which is none.
    putLE(out, 0, 4);
    return out;
}

// The first byte gives frame length and count. For 0xFC the length index is 3, so 960 samples, and
// the low bits 0 mean one frame: 960 in all.
std::optional<int> opusPacketSamples(ByteView packet) {
    if (packet.empty()) return std::nullopt;
    const int toc = packet[0];
    int frameSamples;
    if (toc < 0x60) {
        static constexpr int silk[] = {480, 960, 1920, 2880};
        frameSamples = silk[(toc >> 3) & 3];
    } else if (toc < 0x80) {
        frameSamples = (toc >> 3) & 1 ? 960 : 480;
    } else {
        static constexpr int celt[] = {120, 240, 480, 960};
        frameSamples = celt[(toc >> 3) & 3];
    }
    int frameCount;
    switch (toc & 3) {
    case 0: frameCount = 1; break;
    case 1:
    case 2: frameCount = 2; break;
    default:
        if (packet.size() < 2) return std::nullopt;
        // Only the low six bits are the count; the check below refuses zero.
        frameCount = packet[1] & 0x3F;
    }
    // A packet may last at most 120 ms, which is 5760 samples. Two frames of 2880 just fit, three
    // do not.
    if (frameCount < 1 || frameSamples * frameCount > 5760) return std::nullopt;
    return frameSamples * frameCount;
}

float outputGainFactor(std::int16_t outputGain) {
    if (outputGain == 0) return 1.0f;
    // The gain is in 1/256 dB, and 5120 is 20 times 256. A value of -1536 is -6 dB and gives about
    // 0.501.
    return static_cast<float>(std::pow(10.0, outputGain / 5120.0));
}

}  // namespace bc
