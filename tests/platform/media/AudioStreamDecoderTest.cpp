/*
 * Builds WAV files in memory, decodes them in blocks and compares each decoded sample bit for bit
 * with a value worked out from the raw bytes. The header writer and the expected-value function
 * are independent of the decoder, so they act as the reference. The one test crosses six sample
 * formats with three channel layouts, collecting the blocks per channel before it compares them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioStreamDecoder.h"

namespace bc::media {
namespace {

// Writes the low byte first, as RIFF requires: 48000 is 0xBB80 and becomes 80 BB 00 00 in four
// bytes.
void putLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A plain WAV of `frames` frames holding `data` as its samples.
std::string wavFile(int channels, int bits, bool floating, std::int64_t frames, const std::string& data) {
    // Bytes in one frame across the channels: six channels of 24 bits give 18, and so a byte rate
    // of 864000 at 48000 Hz.
    const int blockAlign = channels * bits / 8;
    std::string out = "RIFF";
    // The RIFF size leaves out its own first 8 bytes. The 36 is "WAVE" (4), the fmt chunk with its
    // header (24) and the data chunk's header (8).
    putLittle(out, 36 + data.size(), 4);
    out += "WAVEfmt ";
    putLittle(out, 16, 4);
    // Format tag 3 is IEEE float and 1 is integer PCM.
    putLittle(out, floating ? 3 : 1, 2);
    putLittle(out, static_cast<std::uint64_t>(channels), 2);
    putLittle(out, 48000, 4);
    putLittle(out, 48000u * static_cast<unsigned>(blockAlign), 4);
    putLittle(out, static_cast<std::uint64_t>(blockAlign), 2);
    putLittle(out, static_cast<std::uint64_t>(bits), 2);
    out += "data";
    putLittle(out, static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(blockAlign), 4);
    return out + data;
}

struct Format {
    const char* name;
    int bits;
    bool floating;
};

// The float FFmpeg's decoder output means for one raw sample: what every
// reader of these formats gives, computed here from the bytes.
float expectedSample(const Format& format, const unsigned char* raw) {
    if (format.floating && format.bits == 32) {
        float v;
        std::memcpy(&v, raw, 4);
        return v;
    }
    if (format.floating) {
        double v;
        std::memcpy(&v, raw, 8);
        return static_cast<float>(v);
    }
    switch (format.bits) {
        // Eight-bit WAV samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255
        // gives 0.9921875.
        case 8: return (static_cast<float>(raw[0]) - 128.0f) / 128.0f;
        case 16: return static_cast<float>(static_cast<std::int16_t>(raw[0] | raw[1] << 8)) / 32768.0f;
        case 24: {
            // Moves the 24 bits to the top of the word so that the sign bit lands in bit 31. FF FF
            // FF becomes 0xFFFFFF00, or -256, and -256 / 2^31 is -2^-23, one 24-bit step below
            // zero.
            const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw[0] | raw[1] << 8 | raw[2] << 16) << 8);
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
        default: {
            std::int32_t v;
            std::memcpy(&v, raw, 4);
            // A double holds every 32-bit integer and dividing by a power of two is exact, so the
            // cast to float is the only rounding.
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
    }
}

// Every sample format a WAV holds, interleaved, decoded a whole channel at a
// time: each output sample is its own input sample's value, channel by
// channel, over packets of any size (more than one of FFmpeg's default and
// of our larger ones), with positions that follow on. Six channels asked as
// two keep the first two.
TEST(AudioStreamDecoder, DecodesEveryWavSampleFormatExactly) {
    const auto folder = fs::TemporaryFolder::create("StreamDecoder-");
    const Format formats[] = {{"u8", 8, false},  {"s16", 16, false}, {"s24", 24, false},
                              {"s32", 32, false}, {"f32", 32, true},  {"f64", 64, true}};
    struct Layout {
        int stored;
        int wanted;
    };
    constexpr std::int64_t kFrames = 70001;
    // The fixed seed makes a failing sample reproducible.
    std::mt19937 generator(11);
    for (const Format& format : formats) {
        for (const Layout layout : {Layout{1, 1}, Layout{2, 2}, Layout{6, 2}}) {
            const int bytes = format.bits / 8;
            std::string data(static_cast<std::size_t>(kFrames * layout.stored * bytes), '\0');
            for (auto& c : data) c = static_cast<char>(generator() & 0xff);
            // Random bytes are valid integer samples, but read as floats they could be NaN or
            // infinity, so the floating formats get chosen values instead.
            if (format.floating) {
                // Finite values of every magnitude, signed zero and denormals among them.
                std::uniform_real_distribution<double> uniform(-1.5, 1.5);
                for (std::size_t at = 0; at < data.size(); at += static_cast<std::size_t>(bytes)) {
                    const std::size_t k = at / static_cast<std::size_t>(bytes);
                    // The value 1e-41 is below the smallest normal float but not the smallest
                    // normal double, so f64 also tests narrowing to a denormal. The uniform range
                    // passes full scale, so clipping would show.
                    const double v = k % 97 == 0 ? -0.0 : k % 89 == 0 ? 1e-41 : uniform(generator);
                    if (bytes == 4) {
                        const float f = static_cast<float>(v);
                        std::memcpy(&data[at], &f, 4);
                    } else {
                        std::memcpy(&data[at], &v, 8);
                    }
                }
            }
            const auto path = folder.path() / (std::string(format.name) + "-" + std::to_string(layout.stored) + ".wav");
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the decoder opens it.
            std::ofstream(path, std::ios::binary) << wavFile(layout.stored, format.bits, format.floating, kFrames, data);

            AudioStreamDecoder decoder(path, 0, layout.wanted);
            std::vector<std::vector<float>> decoded(static_cast<std::size_t>(layout.wanted));
            DecodedAudio block;
            int blocks = 0;
            while (decoder.read(block)) {
                ASSERT_TRUE(block.timed);
                // Each block must start at the number of frames gathered so far, which rules out
                // gaps and overlaps.
                EXPECT_EQ(block.position, static_cast<std::int64_t>(decoded[0].size()));
                for (std::size_t c = 0; c < decoded.size(); ++c) decoded[c].insert(decoded[c].end(), block.planar[c].begin(), block.planar[c].end());
                ++blocks;
            }
            const std::string label = std::string(format.name) + " " + std::to_string(layout.stored) + "->" + std::to_string(layout.wanted);
            EXPECT_GT(blocks, 1) << label;
            // Fatal on purpose: the loops below index kFrames samples.
            ASSERT_EQ(decoded[0].size(), static_cast<std::size_t>(kFrames)) << label;
            for (std::size_t c = 0; c < decoded.size(); ++c) {
                for (std::int64_t f = 0; f < kFrames; ++f) {
                    // Samples are interleaved: in six-channel s16, frame 2 of channel 1 is sample
                    // 13, at byte 26. With six stored and two wanted, c stops at 1, so the other
                    // channels are stepped over.
                    const auto* raw = reinterpret_cast<const unsigned char*>(data.data()) + (f * layout.stored + static_cast<std::int64_t>(c)) * bytes;
                    const float expected = expectedSample(format, raw);
                    const float got = decoded[c][static_cast<std::size_t>(f)];
                    // Compares bits because == would accept 0.0 for -0.0.
                    ASSERT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << label << " channel " << c << " frame " << f << ": " << got << " != " << expected;
                }
            }
        }
    }
}

}  // namespace
}  // namespace bc::media
