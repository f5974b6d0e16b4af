// The reading layer on synthetic files: layout rules (tolerant and strict),
// values, track entries, block headers and lacing, and the names and
// sentences the user sees.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "MatroskaTestSupport.h"
#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaMappedFile.h"
#include "containers/Matroska/MatroskaReader.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

using namespace mkvtest;

// The smallest track list the layout tests need, one stereo Opus track at 48 kHz. The scan refuses
// a Segment without a track list, so files meant to be read carry this.
const Bytes kTracks = el(0x1654AE6B, trackEntry(1, 2, "A_OPUS", audioSettings(48000, 2)));

// Returns the detail of the failure the scan raises, or an empty string when it accepts the bytes.
// An exception of another type is not caught here, so it fails the calling test instead of passing
// for damage.
std::string damagedDetail(const Bytes& bytes, bool full = true) {
    try {
        Matroska::scanLayout(bytes, full);
    } catch (const MatroskaFailure& failure) {
        EXPECT_EQ(failure.failureCase(), MatroskaFailure::Case::damaged);
        return failure.detail();
    }
    return "";
}

// Files whose structure cannot be read at all. The undamaged file is scanned first, so that a
// refusal further down comes from the damage in its row and not from the helpers' output.
TEST(MatroskaLayout, StructuralFailures) {
    const Bytes good = file(concat({info(), kTracks}));
    EXPECT_EQ(damagedDetail(good), "");
    struct Case {
        const char* what;
        Bytes bytes;
        const char* detail;
    };
    Bytes claimsMore = ebmlHeader();
    claimsMore[4] = 0xFF - 1;  // header size far beyond the file
    // In the second row the size byte 0x88 promises 8 bytes and two follow. In the last row the
    // Info child promises 5 bytes (0x85) and holds one. Info and Tags may not have an unknown
    // size, while the next test shows that the Segment and Clusters may.
    const Case cases[] = {
        {"first element not EBML", concat({el(0xEC, {}), good}), "not a Matroska file"},
        {"EBML header too long", concat({bytesOf({0x1A, 0x45, 0xDF, 0xA3, 0x88}), bytesOf({0x42, 0x82})}),
         "not a Matroska file"},
        {"empty file", {}, "not a Matroska file"},
        {"unknown size before the Segment",
         concat({ebmlHeader(), unknownSizeEl(0x1254C367, {}), el(0x18538067, concat({info(), kTracks}))}),
         "no Matroska segment"},
        {"nothing after the header", ebmlHeader(), "no Matroska segment"},
        {"no tracks", file(info()), "no track list"},
        {"unknown-size Info", file(concat({kTracks, unknownSizeEl(0x1549A966, uintEl(0x2AD7B1, 1000))})),
         "unknown-size element"},
        {"unknown-size Tags", file(concat({info(), kTracks, unknownSizeEl(0x1254C367, {})})), "unknown-size element"},
        {"malformed Info child", file(concat({el(0x1549A966, bytesOf({0x2A, 0xD7, 0xB1, 0x85, 1})), kTracks})),
         "malformed element"},
    };
    // No row expects an empty detail, so a file that is accepted by mistake fails here too.
    for (const Case& c : cases) EXPECT_EQ(damagedDetail(c.bytes), c.detail) << c.what;
}

// Deviations the scan has to live with, as live recordings and files cut short contain them. The
// counts of level-1 elements show what was kept.
TEST(MatroskaLayout, TolerantSegmentRules) {
    // Void and unknown elements before the Segment are skipped.
    const Bytes segmentBody = concat({info(), kTracks, cluster(0, simpleBlock(1, 0, 0x80, bytesOf({0xF8, 1})))});
    const Bytes withVoid = concat({ebmlHeader("webm"), el(0xEC, Bytes(10, 0)), el(0x4000, {}), el(0x18538067, segmentBody)});
    const auto layout = Matroska::scanLayout(withVoid, true);
    EXPECT_EQ(layout.docType, "webm");
    // Info, Tracks and the Cluster. The Void and the unknown element lie outside the Segment and
    // are not listed.
    ASSERT_EQ(layout.level1.size(), 3u);

    // An unknown-size Segment runs to the end; an unknown-size Cluster ends
    // at the next level-1 ID.
    const Bytes live = concat({ebmlHeader(), unknownSizeEl(0x18538067, concat({info(), kTracks,
        unknownSizeEl(0x1F43B675, concat({uintEl(0xE7, 5), simpleBlock(1, 0, 0x80, bytesOf({0xF8, 1}))})),
        unknownSizeEl(0x1F43B675, uintEl(0xE7, 2000)), el(0x1C53BB6B, {})}))});
    const auto liveLayout = Matroska::scanLayout(live, true);
    // Info, Tracks, two Clusters and Cues. Had the first Cluster swallowed its successor, there
    // would be fewer.
    ASSERT_EQ(liveLayout.level1.size(), 5u);
    EXPECT_EQ(liveLayout.level1[2].id, 0x1F43B675u);
    // The end of an unknown-size Cluster is worked out from the next ID, so the two must touch
    // without a gap or an overlap.
    EXPECT_EQ(liveLayout.level1[3].start, liveLayout.level1[2].data.end);
    EXPECT_EQ(liveLayout.level1[4].id, 0x1C53BB6Bu);
    EXPECT_DOUBLE_EQ(liveLayout.duration, 1.0);  // Info's 1000 ms

    // A Segment larger than the file is cut there, and a Cluster cut by the
    // end of the file is kept with what remains.
    Bytes cut = file(segmentBody);
    // With the last byte gone, the Segment, the Cluster and its block each claim one byte more
    // than the file has.
    cut.resize(cut.size() - 1);
    const auto cutLayout = Matroska::scanLayout(cut, true);
    ASSERT_EQ(cutLayout.level1.size(), 3u);
    // The range is clamped to the file's size, so code that walks this Cluster later stays inside
    // the buffer.
    EXPECT_EQ(cutLayout.level1[2].data.end, cut.size());

    // Damage after the track list ends the walk quietly.
    Bytes damagedTail = file(concat({info(), kTracks, bytesOf({0x00, 0x01, 0x02})}));
    // A first byte of 0x00 cannot begin an element ID. Info and Tracks have been read by then, so
    // the scan returns them instead of failing as it does for damage inside Info.
    EXPECT_EQ(Matroska::scanLayout(damagedTail, true).level1.size(), 2u);
}

// Duration counts ticks of scale nanoseconds, and the layout gives seconds: 2500 ticks x 1,000,000
// ns = 2.5 s, and 3,000,000 ticks x 1000 ns = 3 s.
TEST(MatroskaLayout, ScaleAndDuration) {
    struct Case {
        Bytes infoPayload;
        std::uint64_t scale;
        double duration;
    };
    // A scale of 0, or one with no bytes, becomes 1, so a tick has some length. A scale that is
    // absent becomes 1,000,000, one millisecond per tick.
    const Case cases[] = {
        {uintEl(0x2AD7B1, 0), 1, 0},
        {uintEl(0x2AD7B1, 1), 1, 0},
        {el(0x2AD7B1, {}), 1, 0},
        {floatEl(0x4489, 2500), 1'000'000, 2.5},
        {concat({uintEl(0x2AD7B1, 1000), floatEl(0x4489, 3e6)}), 1000, 3.0},
        {el(0x4489, bytesOf({0x40, 0x20, 0, 0})), 1'000'000, 0.0025},  // 4-byte float 2.5
    };
    for (const Case& c : cases) {
        const auto layout = Matroska::scanLayout(file(concat({el(0x1549A966, c.infoPayload), kTracks})), true);
        EXPECT_EQ(layout.scale, c.scale);
        EXPECT_DOUBLE_EQ(layout.duration, c.duration);
    }
    // Without a usable Duration the probe reports the last Cluster's start.
    const Bytes clusters = concat({cluster(0, {}), cluster(4000, {})});
    // A float of three bytes is not a width the format allows, so this Duration is unusable. The
    // last Cluster starts at tick 4000, which is 4 s at the default scale.
    const auto noDuration = Matroska::probe(file(concat({el(0x1549A966, el(0x4489, bytesOf({1, 2, 3}))), kTracks, clusters})));
    EXPECT_DOUBLE_EQ(noDuration.duration, 4.0);
    // The last Cluster has no timestamp here, which counts as 0 and is no failure.
    const auto noTimestamp =
        Matroska::probe(file(concat({info(1'000'000, 0), kTracks, cluster(0, {}), el(0x1F43B675, {})})));
    EXPECT_DOUBLE_EQ(noTimestamp.duration, 0.0);
    // Info's Duration is only a hint: a value with no meaning counts as unknown.
    const auto nan = Matroska::scanLayout(file(concat({info(1'000'000, NAN), kTracks})), false);
    // NaN compares unequal to everything, itself included, so this passes only if the value was
    // really replaced by 0.
    EXPECT_EQ(nan.duration, 0.0);
}

// The quick scan lists the first Cluster and then stops: Info, Tracks, Cluster. The full scan adds
// the second Cluster and the Tags.
TEST(MatroskaLayout, QuickScanStopsAtFirstCluster) {
    const Bytes bytes = file(concat({info(), kTracks, cluster(0, {}), cluster(1000, {}), el(0x1254C367, {})}));
    EXPECT_EQ(Matroska::scanLayout(bytes, false).level1.size(), 3u);
    EXPECT_EQ(Matroska::scanLayout(bytes, true).level1.size(), 5u);
}

TEST(MatroskaChildren, TolerantAndStrictWalks) {
    // The third child says it is 5 bytes long (0x85) and has one. The tolerant walk returns the
    // two children before it, the strict walk refuses the whole range.
    const Bytes payload = concat({uintEl(0xD7, 1), uintEl(0x83, 2), bytesOf({0x86, 0x85, 'A'})});
    const ByteRange all{0, payload.size()};
    EXPECT_EQ(Matroska::children(payload, all).size(), 2u);
    EXPECT_THROW(Matroska::strictChildren(payload, all), MatroskaFailure);
    // An empty range has no children and is not damage, even for the strict walk.
    EXPECT_TRUE(Matroska::strictChildren(payload, {0, 0}).empty());
    // A header ending exactly at the range's end with a non-zero size.
    const Bytes headerOnly = bytesOf({0xD7, 0x81});
    EXPECT_TRUE(Matroska::children(headerOnly, {0, 2}).empty());
    // IDs longer than 4 bytes and first bytes below 0x10 are not elements.
    EXPECT_TRUE(Matroska::children(bytesOf({0x08, 0x00, 0x00, 0x00, 0x01, 0x80}), {0, 6}).empty());
}

TEST(MatroskaValues, Readers) {
    // One buffer for all the readers below. Ranges are half open, so {0, 2} covers the bytes 0x01
    // and 0x00, read as big-endian 256.
    const Bytes b = bytesOf({0x01, 0x00, 0xFF, 'a', 0, 'b', 0xC3, 0x28});
    EXPECT_EQ(Matroska::readUnsigned(b, {0, 2}), 256u);
    EXPECT_EQ(Matroska::readUnsigned(b, {0, 0}), 0u);
    // Nine bytes do not fit a 64-bit integer. The reader returns 0 and does not cut the value
    // down.
    EXPECT_EQ(Matroska::readUnsigned(Bytes(9, 1), {0, 9}), 0u);
    // A single 0xFF is sign-extended to -1. In the next line the top bit of the first byte is
    // clear, so the result stays positive.
    EXPECT_EQ(Matroska::readSigned(b, {2, 3}), -1);
    EXPECT_EQ(Matroska::readSigned(b, {0, 2}), 256);
    // The string ends at its first zero byte, so the 'b' behind it is dropped.
    EXPECT_EQ(Matroska::readString(b, {3, 6}), "a");
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it. The bad byte becomes
    // U+FFFD and the parenthesis is kept.
    EXPECT_EQ(Matroska::readString(b, {5, 8}), "b\xEF\xBF\xBD(");
}

TEST(MatroskaTrackEntries, DefaultsLanguagesAndEncodings) {
    // The first entry is bare and shows the defaults. The second strips a header (algorithm 3),
    // the third has settings without naming an algorithm, the fourth is encrypted, and the fifth
    // is video.
    const Bytes tracks = concat({
        trackEntry(1, 2, "A_AAC"),
        trackEntry(2, 2, "A_AC3", concat({stringEl(0x22B59C, "ger"), stringEl(0x22B59D, "de-CH"), stringEl(0x536E, "Talk"),
            el(0x6D80, el(0x6240, el(0x5034, concat({uintEl(0x4254, 3), el(0x4255, bytesOf({0x0B, 0x77}))}))))})),
        trackEntry(3, 2, "A_AC3", el(0x6D80, el(0x6240, el(0x5034, el(0x4255, bytesOf({1})))))),
        trackEntry(4, 2, "A_AC3", el(0x6D80, el(0x6240, el(0x5035, {})))),
        trackEntry(5, 1, "V_VP9", el(0xE0, concat({uintEl(0xB0, 640), uintEl(0xBA, 360)}))),
    });
    const auto entries = Matroska::trackEntries(tracks, {0, tracks.size()});
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].channels, 1);
    EXPECT_EQ(entries[0].sampleRate, 8000.0);
    EXPECT_EQ(entries[0].language, "eng");
    // Where an entry has both language elements, the newer one with the full tag wins over the
    // three-letter code.
    EXPECT_EQ(entries[1].language, "de-CH");
    EXPECT_EQ(entries[1].name, "Talk");
    // These are the bytes the writer took off the front of the frames. A reader has to put them
    // back before a frame can be decoded.
    EXPECT_EQ(entries[1].stripHeader, bytesOf({0x0B, 0x77}));
    EXPECT_FALSE(entries[1].otherEncoding);
    // Without a stated algorithm the format's default applies, which is not header stripping, so
    // the entry is marked as encoded in another way.
    EXPECT_TRUE(entries[2].otherEncoding);
    EXPECT_TRUE(entries[3].otherEncoding);
    EXPECT_EQ(entries[4].width, 640);
    EXPECT_EQ(entries[4].height, 360);
}

TEST(MatroskaTrackEntries, ValuesBeyondTheDataModelAreDamage) {
    // The first value is 2^63 + 1, too large for a signed 64-bit track number. In the last row
    // Channels promises 5 bytes and Audio holds one more.
    const Bytes cases[] = {
        el(0xAE, el(0xD7, bytesOf({0x80, 0, 0, 0, 0, 0, 0, 1}))),                      // TrackNumber >= 2^63
        el(0xAE, el(0xE1, floatEl(0xB5, std::numeric_limits<double>::infinity()))),  // infinite rate
        el(0xAE, el(0xE1, floatEl(0xB5, NAN))),
        el(0xAE, el(0xE1, bytesOf({0x9F, 0x85, 1}))),  // Channels runs past Audio
    };
    for (const Bytes& entry : cases) {
        try {
            Matroska::trackEntries(entry, {0, entry.size()});
            ADD_FAILURE() << "accepted";
        } catch (const MatroskaFailure& failure) {
            EXPECT_EQ(failure, MatroskaFailure::damaged("malformed element"));
        }
    }
}

TEST(MatroskaBlocks, Headers) {
    // The flags come to 0x86: 0x80 marks a keyframe and 3 << 1 is EBML lacing.
    const Bytes simple = simpleBlock(2, -3, 0x80 | (3 << 1), bytesOf({0}));
    // The range starts at 2 because the ID and the size take one byte each in so short a block.
    auto header = Matroska::blockHeader(simple, 0xA3, {2, simple.size()});
    ASSERT_TRUE(header);
    EXPECT_EQ(header->track, 2);
    EXPECT_EQ(header->timecode, -3);
    EXPECT_TRUE(header->keyframe);
    EXPECT_EQ(header->lacing, 3);
    EXPECT_EQ(header->frames.size(), 1u);

    const Bytes shortBlock = bytesOf({0x81, 0x00, 0x00});
    // Track and timecode use up the three bytes and leave none for the flags. The result is empty,
    // not an exception.
    EXPECT_FALSE(Matroska::blockHeader(shortBlock, 0xA3, {0, 3}));
    // The reference to another block makes this one no keyframe, as a Block in a group has no key
    // flag of its own. 0xFF38 read as a signed number is -200.
    const Bytes group = concat({el(0xA1, bytesOf({0x81, 0, 5, 0, 9})), uintEl(0xFB, 1), el(0x75A2, bytesOf({0xFF, 0x38}))});
    header = Matroska::blockHeader(group, 0xA0, {0, group.size()});
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->keyframe);
    EXPECT_EQ(header->discardPadding, -200);
    EXPECT_EQ(header->timecode, 5);
    const Bytes noBlock = concat({uintEl(0xFB, 1)});
    EXPECT_FALSE(Matroska::blockHeader(noBlock, 0xA0, {0, noBlock.size()}));
    // A Block outside its BlockGroup is not taken for a block, although its payload is laid out in
    // the same way.
    EXPECT_FALSE(Matroska::blockHeader(simple, 0xA1, {2, simple.size()}));
}

// Puts a four-byte block header before the laced payload and asks for its frames. The tail stands
// for the rest of the file; its 0x81 bytes would read as valid sizes, so reading beyond the block
// would not go unnoticed.
std::vector<ByteRange> lace(const Bytes& block, int lacing, std::size_t fileTail = 0) {
    Bytes bytes = concat({bytesOf({0x81, 0, 0, static_cast<std::uint8_t>(lacing << 1)}), block});
    const std::size_t end = bytes.size();
    bytes.resize(bytes.size() + fileTail, 0x81);
    MatroskaBlockHeader header;
    header.lacing = lacing;
    // The end was taken before the tail was added, so the tail lies outside the block.
    header.frames = {4, end};
    return Matroska::lacedFrames(bytes, header);
}

std::string laceFailure(const Bytes& block, int lacing, std::size_t fileTail = 0) {
    try {
        lace(block, lacing, fileTail);
    } catch (const MatroskaFailure& failure) {
        return failure.detail();
    }
    return "";
}

TEST(MatroskaLacing, FramesAndFailures) {
    // The count byte holds the number of frames less one. A Xiph size adds bytes up to the first
    // below 255: 255 + 10 = 265. The last frame has no stated size and takes the 7 bytes left.
    Bytes xiph = bytesOf({1, 0xFF, 0x0A});
    xiph.resize(3 + 265 + 7, 0);
    auto frames = lace(xiph, 1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 265u);
    EXPECT_EQ(frames[1].size(), 7u);

    // Sizes after the first are differences, stored with 63 added in one byte: 0xBF holds 63, so
    // the second frame is 3 + 0 bytes long.
    Bytes ebml = bytesOf({2, 0x83, 0xBF});  // first 3, difference 0
    ebml.resize(3 + 3 + 3 + 2, 0);
    frames = lace(ebml, 3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].size(), 3u);
    EXPECT_EQ(frames[1].size(), 3u);
    EXPECT_EQ(frames[2].size(), 2u);

    Bytes fixed = bytesOf({2});
    // Fixed lacing states no sizes, so the payload must divide evenly. Nine bytes make three
    // frames of 3, while the ten bytes further down make none.
    fixed.resize(1 + 9, 0);
    EXPECT_EQ(lace(fixed, 2).size(), 3u);

    struct Case {
        Bytes block;
        int lacing;
        std::size_t tail;
        const char* detail;
    };
    Bytes fixedBad = bytesOf({2});
    fixedBad.resize(1 + 10, 0);
    // In the third row no byte below 255 ends the size. In the fourth, 0x00 has no length marker.
    // In the last two, 0x40 and 0x10 announce sizes of two and four bytes, of which the block
    // holds one.
    const Case cases[] = {
        {{}, 1, 0, "malformed laced block"},
        {fixedBad, 2, 0, "malformed fixed lacing"},
        {bytesOf({1, 0xFF, 0xFF}), 1, 0, "malformed Xiph lacing"},
        {bytesOf({1, 0x00}), 3, 0, "malformed EBML lacing"},
        {bytesOf({2, 0x82, 0x80}), 3, 0, "malformed lacing"},  // second size 2 - 63 < 0
        {bytesOf({1, 0x90}), 1, 0, "malformed lacing"},        // 144 bytes in a block of none
        // An EBML size whose bytes would run past the block into the rest of
        // the file is not read from there.
        {bytesOf({1, 0x40}), 3, 8, "malformed EBML lacing"},
        {bytesOf({2, 0x81, 0x10}), 3, 8, "malformed EBML lacing"},
    };
    for (const Case& c : cases) EXPECT_EQ(laceFailure(c.block, c.lacing, c.tail), c.detail);
    // Xiph sizes summed over 255 frames of 255-runs stay bounded by the block.
    Bytes many = bytesOf({254});
    // The count says 255 frames, but the first size never ends: its run of 0xFF bytes meets the
    // end of the block.
    many.resize(1 + 254 * 40, 0xFF);
    EXPECT_EQ(laceFailure(many, 1), "malformed Xiph lacing");
}

TEST(MatroskaNames, CodecNamesExtensionsAndSentences) {
    // Suffixes after a known ID are ignored, yet AVC and ASP under the same V_MPEG4 prefix get
    // different names. An unknown ID loses its two-character prefix, and one too short to have a
    // prefix gives an empty name.
    const std::pair<const char*, const char*> names[] = {
        {"A_OPUS", "Opus"}, {"A_AC3/BSID9", "Dolby Digital"}, {"A_EAC3", "Dolby Digital Plus"},
        {"A_DTS/LOSSLESS", "DTS"}, {"V_MPEG4/ISO/AVC", "H.264"}, {"V_MPEGH/ISO/HEVC", "HEVC"},
        {"A_AAC/MPEG4/LC/SBR", "AAC"}, {"A_PCM/INT/LIT", "PCM"}, {"V_MPEG4/ISO/ASP", "MPEG-4"},
        {"S_TEXT/UTF8", "TEXT/UTF8"}, {"", ""}, {"A", ""}, {"A_TRUEHD", "Dolby TrueHD"}};
    for (const auto& [id, name] : names) EXPECT_EQ(Matroska::codecName(id), name) << id;

    // The extension is compared without regard to case, and a bare word with no dot has none.
    EXPECT_TRUE(Matroska::handles("/a/b.MKV"));
    EXPECT_TRUE(Matroska::handles("x.weba"));
    EXPECT_FALSE(Matroska::handles("x.mp4"));
    EXPECT_FALSE(Matroska::handles("mkv"));

    EXPECT_EQ(MatroskaFailure::damaged("unreadable").description(), "This file is damaged or incomplete (unreadable).");
    EXPECT_EQ(MatroskaFailure::unsupportedCodec("Vorbis").description(),
              "This file’s audio is Vorbis, which Brindlecove can’t open yet. Convert its audio to AAC, Opus or FLAC first.");
    EXPECT_EQ(MatroskaFailure::outputCheckFailed("other tracks changed").description(),
              "The exported video didn’t pass its checks (other tracks changed). No finished file was saved. Try Audio Only.");
    EXPECT_EQ(MatroskaFailure::noAudio().description(), "This file has no audio track.");
    // Equality takes in the kind of failure as well as the detail. Tests that compare whole
    // failures depend on this.
    EXPECT_FALSE(MatroskaFailure::damaged("a") == MatroskaFailure::outputCheckFailed("a"));
}

// Another program cutting the recording short while it is mapped: what
// lay past the new end reads as zeros (the reader then meets damage and the
// callers' source checks the change), never as a bus error that ends the
// process. What is left reads as it was.
TEST(MatroskaMappedFile, ACutWhileMappedReadsAsZeros) {
    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("mapped-");
    const std::filesystem::path path = folder.path() / "cut.mkv";
    // The stream is a temporary and closes at the end of this statement, so the whole file is
    // written before it is mapped.
    std::ofstream(path, std::ios::binary) << std::string(256 * 1024, '\xAB');
    const Matroska::MappedFile mapped(path);
    std::filesystem::resize_file(path, 4096);
    const ByteView bytes = mapped.bytes();
    // The view keeps the length it was mapped with, so offsets taken before the cut stay inside
    // it.
    ASSERT_EQ(bytes.size(), 256u * 1024);
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[4095], 0xAB);
    unsigned sum = 0;
    // A step of 1000 is shorter than a 4096-byte page, so no page from here to the end is left
    // out. The last byte is read separately below, since the steps do not land on it.
    for (std::size_t i = 8192; i < bytes.size(); i += 1000) sum += bytes[i];
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(bytes[bytes.size() - 1], 0);
}

}  // namespace
}  // namespace bc
