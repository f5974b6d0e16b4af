#include <gtest/gtest.h>

#include "OpusTestSupport.h"
#include "containers/OpusContainer/OpusHead.h"

namespace bc {
namespace {

using test::bytesOf;
using test::concat;
using test::failsWith;

Bytes header(int version, int channels, int family) {
    return concat({bytesOf("OpusHead"), bytesOf({version, channels, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, family})});
}

TEST(OpusHead, BytesGolden) {
    const OpusHead head{2, 312, 48000, 0, 0};
    EXPECT_EQ(head.bytes(), concat({bytesOf("OpusHead"), bytesOf({0x01, 0x02, 0x38, 0x01, 0x80, 0xBB, 0x00, 0x00,
                                                                  0x00, 0x00, 0x00})}));
    EXPECT_EQ(OpusHead::parse(head.bytes()), head);
    const OpusHead gained{1, 3840, 44100, -5120, 0};
    EXPECT_EQ(OpusHead::parse(concat({gained.bytes(), bytesOf("trailing")})), gained);
}

TEST(OpusHead, ParseFailuresInOrder) {
    Bytes short18 = header(1, 2, 0);
    short18.pop_back();
    EXPECT_TRUE(failsWith([&] { OpusHead::parse(short18); }, OpusFileFailure::damaged("missing Opus header")));
    Bytes wrongMagic = header(1, 2, 0);
    wrongMagic[0] = 'o';
    EXPECT_TRUE(failsWith([&] { OpusHead::parse(wrongMagic); }, OpusFileFailure::damaged("missing Opus header")));
    EXPECT_NO_THROW(OpusHead::parse(header(15, 2, 0)));
    EXPECT_TRUE(failsWith([&] { OpusHead::parse(header(16, 2, 0)); },
                          OpusFileFailure::damaged("unsupported Opus header version 16")));
    EXPECT_TRUE(failsWith([&] { OpusHead::parse(header(1, 0, 1)); },
                          OpusFileFailure::damaged("Opus header with no channels")));
    EXPECT_TRUE(failsWith([&] { OpusHead::parse(header(1, 6, 0)); }, OpusFileFailure::unsupportedChannels(6)));
}

// Family 1 is read where it codes what family 0 codes: one stream, the
// standard channel order. Other tables, families and counts stay refused.
TEST(OpusHead, MappingFamilies) {
    struct Case {
        int channels;
        int family;
        Bytes table;  // stream count, coupled count, channel mapping
        bool accepted;
    };
    const Case cases[] = {
        {2, 1, bytesOf({1, 1, 0, 1}), true},   // ffmpeg -mapping_family 1, stereo
        {1, 1, bytesOf({1, 0, 0}), true},
        {2, 1, bytesOf({1, 1, 1, 0}), false},  // channels swapped
        {2, 1, bytesOf({2, 0, 0, 1}), false},  // two mono streams
        {2, 1, bytesOf({1, 1, 0}), false},     // table cut short
        {2, 1, {}, false},                     // no table at all
        {1, 1, bytesOf({1, 1, 0}), false},     // a coupled stream for one channel
        {2, 2, bytesOf({1, 1, 0, 1}), false},
        {2, 255, bytesOf({1, 1, 0, 1}), false},
        {6, 1, bytesOf({4, 2, 0, 4, 1, 2, 3, 5}), false},  // 5.1 stays refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels, family " << c.family);
        const Bytes bytes = concat({header(1, c.channels, c.family), c.table});
        if (c.accepted) {
            const OpusHead head = OpusHead::parse(bytes);
            EXPECT_EQ(head.channels, c.channels);
            EXPECT_EQ(head.preSkip, 312);
            EXPECT_EQ(head.mappingFamily, c.family);
        } else {
            // Too many channels is said as a count; a mono or stereo file in a
            // layout of its own is said as a layout.
            const OpusFileFailure expected = c.channels > 2 ? OpusFileFailure::unsupportedChannels(c.channels)
                                                            : OpusFileFailure::unsupportedChannelLayout(c.channels);
            EXPECT_TRUE(failsWith([&] { OpusHead::parse(bytes); }, expected));
        }
    }
}

TEST(OpusTags, BytesGolden) {
    const Bytes tags = OpusTags::bytes("Brindlecove");
    EXPECT_EQ(tags, concat({bytesOf("OpusTags"), bytesOf({0x0B, 0, 0, 0}), bytesOf("Brindlecove"), bytesOf({0, 0, 0, 0})}));
    EXPECT_EQ(tags.size(), 27u);
}

TEST(OpusPacketSamples, ByTOC) {
    struct Case {
        Bytes packet;
        std::optional<int> samples;
    };
    const Case cases[] = {
        {bytesOf({0xF8}), 960},          // CELT 20 ms, one frame
        {bytesOf({0xF9}), 1920},         // two frames
        {bytesOf({0xFA}), 1920},         // two frames, different sizes
        {bytesOf({0x80}), 120},          // CELT 2.5 ms
        {bytesOf({0x03, 0x02}), 960},    // SILK 10 ms x 2
        {bytesOf({0x1B, 0x03}), std::nullopt},  // 60 ms x 3 = 180 ms
        {bytesOf({0x1B, 0x02}), 5760},   // 120 ms is the limit
        {bytesOf({0x03, 0x00}), std::nullopt},  // count 0
        {bytesOf({0x03}), std::nullopt},        // no count byte
        {bytesOf({0x63, 0x43}), 1440},   // hybrid 10 ms, count 3 (upper bits ignored)
        {bytesOf({0x68}), 960},          // hybrid 20 ms
        {Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(opusPacketSamples(c.packet), c.samples) << int(c.packet.empty() ? -1 : c.packet[0]);
}

TEST(OpusHead, OutputGainFactor) {
    EXPECT_EQ(outputGainFactor(0), 1.0f);
    EXPECT_NEAR(outputGainFactor(256), 1.1220, 1e-4);
    EXPECT_FLOAT_EQ(outputGainFactor(-5120), 0.1f);
}

TEST(OpusFileFailure, SentencesUseASCIIApostrophes) {
    EXPECT_EQ(OpusFileFailure::damaged("empty file").description(), "This file is damaged or incomplete (empty file).");
    EXPECT_EQ(OpusFileFailure::unsupportedChannels(6).description(),
              "This Opus file has 6 channels. Brindlecove opens mono and stereo recordings.");
    EXPECT_EQ(OpusFileFailure::notOpus("no audio").description(), "This file has no audio track.");
    EXPECT_EQ(OpusFileFailure::notOpus("Ogg Vorbis").description(),
              "This file contains Ogg Vorbis audio, which Brindlecove can't open. Convert it to Opus, WAV or M4A "
              "first.");
    EXPECT_EQ(OpusFileFailure::codecUnavailable().description(), "This computer couldn't start its Opus codec.");
    EXPECT_EQ(std::string(OpusFileFailure::codecUnavailable().what()).find("\xE2\x80\x99"), std::string::npos);
    EXPECT_EQ(OpusFileFailure::damaged("a"), OpusFileFailure::damaged("a"));
    EXPECT_FALSE(OpusFileFailure::damaged("a") == OpusFileFailure::notOpus("a"));
}

}  // namespace
}  // namespace bc
