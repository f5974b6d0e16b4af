#pragma once
// The Opus identification header ("OpusHead", also the CodecPrivate of Opus
// tracks in WebM and Matroska), the comment header ("OpusTags"), the
// duration of one packet by its TOC byte, and the output-gain factor.

#include <cstdint>
#include <optional>
#include <string_view>

#include "containers/OpusContainer/Bytes.h"

namespace bc {

struct OpusHead {
    int channels = 0;
    // Samples at 48 kHz to drop from the start. 16 bits in the header, but a
    // WebM CodecDelay may set a larger value.
    std::int64_t preSkip = 0;
    std::uint32_t inputSampleRate = 48000;
    std::int16_t outputGain = 0;  // 1/256 dB
    std::uint8_t mappingFamily = 0;

    // The 19-byte header, version 1, mapping family as stored (no table).
    // Requires channels in 0...255 and preSkip in 0...65535.
    Bytes bytes() const;

    // Reads a header from the start of `bytes` (longer input is fine).
    // Throws OpusFileFailure: damaged (missing header, version above 15, no
    // channels) or unsupportedChannels (more than 2 channels, a family other
    // than 0 and 1, or family 1 with any table but one stream in the
    // standard channel order).
    static OpusHead parse(ByteView bytes);

    bool operator==(const OpusHead&) const = default;
};

namespace OpusTags {
// The comment header with `vendor` and no user comments.
Bytes bytes(std::string_view vendor);
}  // namespace OpusTags

// The 48 kHz samples one packet decodes to, by its TOC (and for code 3 its
// frame-count byte); absent for an empty packet, a code-3 packet without
// the count byte, zero frames, or more than 120 ms.
std::optional<int> opusPacketSamples(ByteView packet);

// 10^(gain / 5120), exactly 1 for gain 0.
float outputGainFactor(std::int16_t outputGain);

}  // namespace bc
