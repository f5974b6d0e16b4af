/*
 * Tests OpusFile from end to end: recognising a container, working out the exact length, and
 * encoding and decoding through both Ogg and WebM. The parse tests build small files by hand with
 * oggFile and webmFile, so that granules, delays and padding can take odd values. The coding tests
 * send planar audio through encodeAudio, a writer, parse and decodeAudio in turn; pre-skip and
 * frames must survive that path, as they decide what is cut from the two ends. The last group
 * works with files on disk and checks what is left there after a refusal or cancellation.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "OpusTestSupport.h"
#include "containers/OpusContainer/EBML.h"
#include "containers/OpusContainer/OggOpusWriter.h"
#include "containers/OpusContainer/OggPage.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/WebMElements.h"
#include "containers/OpusContainer/WebMWriter.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {
namespace {

using test::bytesOf;
using test::concat;
using test::failsWith;
namespace W = EBMLWriter;
namespace E = WebMElements;

// The pre-skip of 312 samples is dropped from the front of the decoded audio, so the lengths
// expected below subtract it.
const OpusHead kStereoHead{2, 312, 48000, 0, 0};

// An Ogg Opus file from pages given as (packets, granule) pairs after the
// two header pages.
Bytes oggFile(const OpusHead& head, const std::vector<std::pair<std::vector<Bytes>, std::int64_t>>& audioPages,
              bool withTags = true) {
    OggWriter writer(77);
    // Kept in a named variable, like tags below, because a ByteView only points at the bytes that
    // writePage reads.
    const Bytes headBytes = head.bytes();
    std::vector<ByteView> one{headBytes};
    writer.writePage(one, 0, true, false);
    // The replacement is as long as the OpusTags signature but differs from it, so only the
    // content of the second packet is wrong.
    const Bytes tags = withTags ? OpusTags::bytes("x") : bytesOf("NotTags!");
    one = {tags};
    writer.writePage(one, 0, false, false);
    for (const auto& [packets, granule] : audioPages) {
        std::vector<ByteView> views(packets.begin(), packets.end());
        writer.writePage(views, granule, false, false);
    }
    return writer.take();
}

// 0xF8 is the Opus table-of-contents byte for one 20 ms CELT frame, which is 960 samples at 48
// kHz. These packets are only parsed for their duration, not decoded.
std::vector<Bytes> celtPackets(int count) { return std::vector<Bytes>(count, bytesOf({0xF8, 0xFF, 0xFE})); }

TEST(OpusFileKinds, Tables) {
    // Ogg streams are told apart by the start of their first packet. The Vorbis signature with one
    // byte after it is accepted, the bare seven bytes are not.
    const std::pair<Bytes, std::string> ogg[] = {
        {concat({bytesOf({0x01}), bytesOf("vorbis"), bytesOf({0})}), "Ogg Vorbis"},
        {concat({bytesOf({0x7F}), bytesOf("FLAC")}), "Ogg FLAC"},
        {bytesOf("Speex   "), "Speex"},
        {concat({bytesOf({0x80}), bytesOf("theora")}), "Theora video without Opus"},
        {concat({bytesOf({0x01}), bytesOf("vorbis")}), "unrecognised"},  // too short
        {bytesOf("fishead"), "unrecognised"},
    };
    for (const auto& [packet, kind] : ogg) EXPECT_EQ(OpusFile::oggStreamKind(ByteView(packet)), kind);
    EXPECT_EQ(OpusFile::oggStreamKind(std::nullopt), "unrecognised");

    // A suffix does not hinder a match, as in A_AAC/MPEG4/LC. A_QUICKTIME comes back without its
    // A_ prefix, while a video ID such as V_VP9 is unrecognised.
    const std::pair<std::string, std::string> webm[] = {
        {"A_VORBIS", "Vorbis"}, {"A_AAC", "AAC"}, {"A_FLAC", "FLAC"}, {"A_MPEG/L3", "MP3"},
        {"A_AC3", "Dolby Digital"}, {"A_EAC3", "Dolby Digital Plus"}, {"no audio", "no audio"},
        {"unknown", "unrecognised"}, {"V_VP9", "unrecognised"}, {"A_AAC/MPEG4/LC", "AAC"},
        {"A_TRUEHD", "Dolby TrueHD"}, {"A_QUICKTIME", "QUICKTIME"},
    };
    for (const auto& [codec, kind] : webm) EXPECT_EQ(OpusFile::webmCodecKind(codec), kind);

    // Only the extension counts, in upper or lower case; the bare name opus has none.
    EXPECT_TRUE(OpusFile::handles("Talk.OPUS"));
    EXPECT_TRUE(OpusFile::handles("/a/b.weba"));
    EXPECT_FALSE(OpusFile::handles("talk.mkv"));
    EXPECT_FALSE(OpusFile::handles("opus"));
}

TEST(OpusFileParse, RecognitionFailures) {
    // Three bytes cannot hold the four-byte signature and are reported as an empty file.
    EXPECT_TRUE(failsWith([] { OpusFile::parse(bytesOf("Ogg")); }, OpusFileFailure::damaged("empty file")));
    EXPECT_TRUE(failsWith([] { OpusFile::parse(bytesOf("RIFF....WAVE")); },
                          OpusFileFailure::damaged("not an Ogg or WebM file")));
    EXPECT_TRUE(failsWith([] { OpusFile::parse(oggFile(kStereoHead, {}, false)); },
                          OpusFileFailure::damaged("missing Opus comment header")));
    // The second packet has no bytes, so it lacks even the one that gives its duration.
    EXPECT_TRUE(failsWith([] { OpusFile::parse(oggFile(kStereoHead, {{{bytesOf({0xF8}), Bytes{}}, 960}})); },
                          OpusFileFailure::damaged("malformed Opus packet")));
    OggWriter vorbis(5);
    const Bytes id = concat({bytesOf({0x01}), bytesOf("vorbis"), Bytes(22, 0)});
    const ByteView idView[] = {id};
    vorbis.writePage(idView, 0, true, false);
    EXPECT_TRUE(failsWith([&] { OpusFile::parse(vorbis.data()); }, OpusFileFailure::notOpus("Ogg Vorbis")));
}

TEST(OpusFileParse, OggLengthFromTheLastGranule) {
    // 101 packets of 960 = 96,960 samples, pre-skip 312.
    auto pages = [](std::int64_t lastGranule) {
        // The first page's 50 packets end at 50 x 960 = 48,000; only the last page's granule
        // varies.
        return std::vector<std::pair<std::vector<Bytes>, std::int64_t>>{{celtPackets(50), 48000}, {celtPackets(51), lastGranule}};
    };
    struct Case {
        std::int64_t lastGranule;
        std::int64_t frames;
    };
    const Case cases[] = {
        {96'312, 96'000},      // trimmed at the end
        {100'000, 96'648},     // never longer than the packets
        {-1, 47'688},          // no granule on the last page: the earlier one counts
        {48'000, 47'688},      // trims the whole last page
        // Before the earlier page's granule (never set, or a file still
        // being written): no length stated, the packets hold.
        {200, 96'648},
        {INT64_MIN, 96'648},
        {INT64_MAX, 96'648},
    };
    for (const Case& c : cases) {
        // The length is the last usable granule less the pre-skip, and at most the packets' total:
        // 96,312 - 312 = 96,000, while 100,000 is held to 96,960 - 312 = 96,648.
        const auto parsed = OpusFile::parse(oggFile(kStereoHead, pages(c.lastGranule)));
        EXPECT_EQ(parsed.frames, c.frames) << c.lastGranule;
        EXPECT_EQ(parsed.packets.size(), 101u);
        EXPECT_EQ(parsed.container, OpusContainerKind::ogg);
        EXPECT_FALSE(parsed.hasVideo);
    }
    // No granule anywhere: the packets' total.
    const auto ungranuled = OpusFile::parse(oggFile(kStereoHead, {{celtPackets(101), -1}}));
    EXPECT_EQ(ungranuled.frames, 96'648);
    // No audio packets at all.
    EXPECT_EQ(OpusFile::parse(oggFile(kStereoHead, {})).frames, 0);
}

Bytes webmFile(std::uint64_t codecDelay, std::optional<std::int64_t> discardPadding, int packets,
               const std::string& codec = "A_OPUS") {
    // Track 1 is of type 2, audio. Its private header states a pre-skip of 100, unlike the delays
    // the tests pass, so the result shows which of the two was used.
    Bytes entry = concat({W::element(E::trackNumber, W::unsignedBytes(1)), W::element(E::trackType, W::unsignedBytes(2)),
                          W::element(E::codecID, bytesOf(codec)), W::element(E::codecPrivate, OpusHead{1, 100, 48000, 0, 0}.bytes()),
                          W::element(E::codecDelay, W::unsignedBytes(codecDelay))});
    Bytes cluster = W::element(E::timestamp, W::unsignedBytes(0));
    for (int i = 0; i < packets; ++i) {
        // 0x81 is track number 1 as a one-byte EBML number, followed by a 16-bit relative time of
        // 0 and a flags byte. The packet itself is 0xF8 0x01, again 960 samples.
        const Bytes block = concat({bytesOf({0x81, 0, 0, 0x00, 0xF8, 0x01})});
        if (i + 1 == packets && discardPadding) {
            // DiscardPadding is a child of BlockGroup and has no place in a SimpleBlock, so the
            // last packet changes form when padding is given.
            appendBytes(cluster, W::element(E::blockGroup, concat({W::element(E::block, block),
                                                                   W::element(E::discardPadding, W::signedBytes(*discardPadding))})));
        } else {
            appendBytes(cluster, W::element(E::simpleBlock, block));
        }
    }
    const Bytes segment = concat({W::element(E::tracks, W::element(E::trackEntry, entry)), W::element(E::cluster, cluster)});
    return concat({W::element(E::ebml, W::element(E::docType, bytesOf("webm"))), W::element(E::segment, segment)});
}

TEST(OpusFileParse, WebMPreSkipAndEndTrim) {
    struct Case {
        std::uint64_t codecDelay;
        std::optional<std::int64_t> padding;
        std::int64_t preSkip;
        std::int64_t frames;
    };
    // Delay and padding are in nanoseconds: at 48 kHz 6,500,000 is 312 samples and 14,333,333
    // comes to 688, so 96,960 - 312 - 688 = 95,960 remain.
    const Case cases[] = {
        {6'500'000, 14'333'333, 312, 96'000 - 312 - 688 + 960},  // 101 packets = 96,960
        {0, std::nullopt, 100, 96'960 - 100},                     // the header's pre-skip
        {6'500'000, -5'000'000, 312, 96'960 - 312},               // negative padding ignored
        {UINT64_MAX, INT64_MAX, 885'443'715'538'059, 0},          // absurd values: empty, no overflow
    };
    for (const Case& c : cases) {
        const auto parsed = OpusFile::parse(webmFile(c.codecDelay, c.padding, 101));
        EXPECT_EQ(parsed.head.preSkip, c.preSkip);
        EXPECT_EQ(parsed.frames, c.frames);
        EXPECT_EQ(parsed.container, OpusContainerKind::webm);
    }
    EXPECT_TRUE(failsWith([] { OpusFile::parse(webmFile(0, std::nullopt, 3, "A_AAC")); }, OpusFileFailure::notOpus("AAC")));
}

// Frames of a planar source handed out in pieces of `piece` frames.
OpusPacketEncoder::Source sourceOf(const PlanarBuffer& audio, std::int64_t piece) {
    // Shared rather than held by value, so copies of the returned function go on from one
    // position. audio is captured by reference and must outlive them.
    auto position = std::make_shared<std::int64_t>(0);
    return [&audio, piece, position]() -> std::optional<PlanarBuffer> {
        const auto total = static_cast<std::int64_t>(audio.front().size());
        // The final piece is the remainder, and after it comes nullopt: 48,000 frames in pieces of
        // 7,000 give six full pieces and one of 6,000.
        const std::int64_t n = std::min(piece, total - *position);
        if (n <= 0) return std::nullopt;
        PlanarBuffer out;
        for (const auto& channel : audio) out.emplace_back(channel.begin() + *position, channel.begin() + *position + n);
        *position += n;
        return out;
    };
}

// Joins the buffers from decodeAudio into one per channel, and on the way holds each to at most
// 48,000 frames, one second. An exception thrown by check passes through to the test.
PlanarBuffer decodeAll(const OpusFile::Parsed& parsed, const CancellationCheck& check = neverCancelled) {
    PlanarBuffer all(parsed.head.channels);
    OpusFile::decodeAudio(
        parsed,
        [&](const PlanarBuffer& buffer) {
            EXPECT_LE(buffer.front().size(), 48000u);
            for (std::size_t c = 0; c < all.size(); ++c) all[c].insert(all[c].end(), buffer[c].begin(), buffer[c].end());
        },
        check);
    return all;
}

// Correlation of two equal-length signals.
double similarity(const std::vector<float>& a, const std::vector<float>& b) {
    // Normalised to between -1 and 1 with no search for a lag, so a shift counts against the
    // match. Silence on either side gives 0 instead of a division by zero. b must be at least as
    // long as a.
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa == 0 || bb == 0 ? 0 : ab / std::sqrt(aa * bb);
}

TEST(OpusFileCoding, RoundTripsKeepTheExactLength) {
    struct Case {
        int channels;
        std::int64_t frames;
        bool webm;
    };
    // 47,688 + 312 fills exactly 50 packets; 959 would fit in one packet but needs two with the
    // pre-skip; a single frame still takes a whole packet.
    const Case cases[] = {{1, 48'000, false}, {2, 47'688, true}, {2, 100'001, false}, {1, 959, true}, {1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames");
        const PlanarBuffer audio = test::testSignal(c.channels, c.frames);
        // 7,000 is no multiple of 960, so packets have to span the pieces of the source.
        const auto encoded = OpusFile::encodeAudio(c.channels, c.frames, sourceOf(audio, 7'000), 96'000);
        EXPECT_EQ(encoded.head.preSkip, 312);
        // The end flush: just enough 20 ms packets for pre-skip + frames.
        EXPECT_EQ(encoded.packets.size(), static_cast<std::size_t>((c.frames + 312 + 959) / 960));
        const Bytes file = c.webm ? OpusFile::writeWebM(encoded.head, encoded.packets, encoded.samples, encoded.frames)
                                  : OpusFile::writeOgg(encoded.head, encoded.packets, encoded.samples, encoded.frames);
        const auto parsed = OpusFile::parse(file);
        EXPECT_EQ(parsed.frames, c.frames);
        EXPECT_EQ(parsed.head.channels, c.channels);
        const PlanarBuffer decoded = decodeAll(parsed);
        ASSERT_EQ(decoded.size(), static_cast<std::size_t>(c.channels));
        ASSERT_EQ(decoded.front().size(), static_cast<std::size_t>(c.frames));
        if (c.frames >= 48'000) {
            for (int ch = 0; ch < c.channels; ++ch) EXPECT_GT(similarity(audio[ch], decoded[ch]), 0.95);
        }
    }
}

TEST(OpusFileCoding, EmptyRecordingIsAValidEmptyStream) {
    const PlanarBuffer none(2);
    const auto encoded = OpusFile::encodeAudio(2, 0, [] { return std::optional<PlanarBuffer>(); }, 96'000);
    EXPECT_EQ(encoded.packets.size(), 1u);  // covers the pre-skip
    for (bool webm : {false, true}) {
        const Bytes file = webm ? OpusFile::writeWebM(encoded.head, encoded.packets, encoded.samples, 0)
                                : OpusFile::writeOgg(encoded.head, encoded.packets, encoded.samples, 0);
        const auto parsed = OpusFile::parse(file);
        EXPECT_EQ(parsed.frames, 0);
        // The one packet's 960 samples are all cut: 312 as pre-skip, the other 648 by the stated
        // length of 0.
        EXPECT_TRUE(decodeAll(parsed).front().empty());
    }
}

TEST(OpusFileCoding, CancellationBetweenRounds) {
    const PlanarBuffer audio = test::testSignal(1, 960 * 200);
    int checks = 0;
    std::size_t packets = 0;
    const auto encoded = OpusFile::encodeAudio(1, 960 * 200, sourceOf(audio, 48'000), 64'000, [&] { ++checks; });
    packets = encoded.packets.size();
    // 192,000 + 312 samples fill 200 packets and part of another. In rounds of 64 that is 64 + 64
    // + 64 + 9, with one check before each, so 4 checks.
    EXPECT_EQ(packets, 201u);
    EXPECT_EQ(checks, 1 + 201 / 64);  // before the first round and between rounds

    int sinkCalls = 0;
    OpusPacketEncoder encoder(1, 64'000);
    // The check throws before the first round, so no packet may reach the sink.
    EXPECT_THROW(encoder.encode(sourceOf(audio, 48'000), [] { throw CancellationError(); },
                                [&](ByteView) { ++sinkCalls; }),
                 CancellationError);
    EXPECT_EQ(sinkCalls, 0);

    const auto parsed = OpusFile::parse(OpusFile::writeOgg(encoded.head, encoded.packets, encoded.samples, encoded.frames));
    int decodeChecks = 0;
    // Throwing only on the second call shows that decoding keeps asking after its first check.
    EXPECT_THROW(decodeAll(parsed, [&] {
                     if (++decodeChecks == 2) throw CancellationError();
                 }),
                 CancellationError);
}

TEST(OpusFileCoding, TrimmingPaddingAndGain) {
    const PlanarBuffer audio = test::testSignal(1, 48'000);
    const auto encoded = OpusFile::encodeAudio(1, 48'000, sourceOf(audio, 48'000), 96'000);
    // The file's bytes are a temporary, gone before decoding starts, so Parsed must not depend on
    // them.
    auto parsed = OpusFile::parse(OpusFile::writeOgg(encoded.head, encoded.packets, encoded.samples, encoded.frames));
    const PlanarBuffer reference = decodeAll(parsed);

    // Claimed longer than the decoder gives: padded with silence.
    auto longer = OpusFile::parse(OpusFile::writeOgg(encoded.head, encoded.packets, encoded.samples, encoded.frames));
    longer.frames = 60'000;
    const PlanarBuffer padded = decodeAll(longer);
    ASSERT_EQ(padded.front().size(), 60'000u);
    // 51 packets less the pre-skip give 48,648 decoded samples, and silence must start right
    // there. The first 48,000 are compared with the unchanged decode.
    const std::int64_t produced = 51 * 960 - 312;
    EXPECT_TRUE(std::equal(reference.front().begin(), reference.front().end(), padded.front().begin()));
    EXPECT_TRUE(std::all_of(padded.front().begin() + produced, padded.front().end(), [](float s) { return s == 0.0f; }));

    // Gain -5120 (-20 dB) scales every sample by 0.1.
    parsed.head.outputGain = -5120;
    // The gain counts in steps of 1/256 dB: -5120 / 256 = -20, and 10 to the power -20/20 is 0.1.
    const PlanarBuffer quiet = decodeAll(parsed);
    for (std::size_t i = 0; i < quiet.front().size(); i += 997)
        EXPECT_FLOAT_EQ(quiet.front()[i], reference.front()[i] * 0.1f);
}

TEST(OpusPacketDecoder, ConverterDelayOfLibopusIsZero) {
    const PlanarBuffer audio = test::testSignal(2, 9'600);
    const auto encoded = OpusFile::encodeAudio(2, 9'600, sourceOf(audio, 9'600), 96'000);
    EXPECT_EQ(OpusPacketDecoder::converterDelay(2, encoded.packets, encoded.samples), 0);
    // With no packets to measure the delay is 0, not a failure.
    EXPECT_EQ(OpusPacketDecoder::converterDelay(2, PacketList{}, {}), 0);
    std::int64_t frames = 0;
    OpusPacketDecoder decoder(2);
    decoder.decode(encoded.packets, encoded.samples, frames);
    // The packet decoder trims nothing: 9,600 + 312 samples need 11 packets, and all 10,560
    // samples come out, pre-skip included.
    EXPECT_EQ(frames, OpusFile::totalSamples(encoded.samples));
}

class OpusFileOnDisk : public ::testing::Test {
protected:
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("opus-file-test-");

    std::filesystem::path writeAudio(const std::string& name, int channels, std::int64_t frames, double rate = 48000.0) {
        const auto path = folder.path() / name;
        media::AudioFileWriter writer(path, media::AudioFileType::caf, channels, rate);
        // With 0 frames nothing is written, and closing still leaves an audio file that can be
        // opened and encoded.
        if (frames > 0) writer.write(test::testSignal(channels, frames));
        writer.close();
        return path;
    }
};

TEST_F(OpusFileOnDisk, EncodeDecodeAndNeverOverwrite) {
    const auto source = writeAudio("source.caf", 2, 72'000);
    for (bool webm : {false, true}) {
        const auto out = folder.path() / (webm ? "out.webm" : "out.opus");
        OpusFile::encode(source, out, webm, 96'000, neverCancelled);
        const OpusFileInfo info = OpusFile::info(out);
        EXPECT_EQ(info, (OpusFileInfo{webm ? OpusContainerKind::webm : OpusContainerKind::ogg, 2, 72'000, false}));

        const auto decoded = folder.path() / (webm ? "webm.caf" : "ogg.caf");
        EXPECT_EQ(OpusFile::decode(out, decoded, neverCancelled), info);
        media::AudioFileReader reader(decoded);
        EXPECT_EQ(reader.frames(), 72'000);
        EXPECT_EQ(reader.channels(), 2);

        // An existing destination is refused and left as it was.
        const auto before = std::filesystem::file_size(out);
        try {
            // The other container is asked for this time, so an overwrite would change what the
            // file holds.
            OpusFile::encode(source, out, !webm, 96'000, neverCancelled);
            ADD_FAILURE() << "overwrote " << out;
        } catch (const SystemFailure& failure) {
            EXPECT_EQ(failure.code(), EEXIST);
        }
        EXPECT_EQ(std::filesystem::file_size(out), before);
        EXPECT_THROW(OpusFile::decode(out, decoded, neverCancelled), SystemFailure);
    }
    // Nothing but the outputs: no hidden partial files left behind.
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        ++entries;
    }
    // source.caf plus an encoded and a decoded file for each of the two containers.
    EXPECT_EQ(entries, 5u);
}

TEST_F(OpusFileOnDisk, RefusedSources) {
    // Two channels are accepted elsewhere; here the 44,100 Hz rate is what differs, and it is
    // reported through the same failure as a channel count.
    EXPECT_TRUE(failsWith([&] { OpusFile::encodeFile(writeAudio("cd.caf", 2, 4'410, 44'100.0), 96'000); },
                          OpusFileFailure::unsupportedChannels(2)));
    EXPECT_TRUE(failsWith([&] { OpusFile::encodeFile(writeAudio("three.caf", 3, 4'800), 96'000); },
                          OpusFileFailure::unsupportedChannels(3)));
    EXPECT_TRUE(failsWith([&] { OpusFile::info(folder.path() / "missing.opus"); }, OpusFileFailure::damaged("unreadable")));
    // A folder exists but cannot be read as a file, and gives the same failure as a missing path.
    EXPECT_TRUE(failsWith([&] { OpusFile::info(folder.path()); }, OpusFileFailure::damaged("unreadable")));

    // A cancelled encoding writes nothing.
    const auto source = writeAudio("short.caf", 1, 9'600);
    // The destination may not appear even as an empty file, since an existing one would make a
    // later encoding to that name fail.
    EXPECT_THROW(OpusFile::encode(source, folder.path() / "x.opus", false, 64'000, [] { throw CancellationError(); }),
                 CancellationError);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "x.opus"));

    // An empty recording encodes to a valid empty file.
    const auto empty = writeAudio("empty.caf", 1, 0);
    OpusFile::encode(empty, folder.path() / "empty.opus", false, 64'000, neverCancelled);
    EXPECT_EQ(OpusFile::info(folder.path() / "empty.opus").frames, 0);
}

}  // namespace
}  // namespace bc
