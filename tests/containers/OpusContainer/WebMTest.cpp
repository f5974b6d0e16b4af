/*
 * Builds small WebM files byte by byte and checks how they are read, cut into frames, written and
 * measured. The helpers nest from the inside out: elements make a track or a block, and those make
 * a Segment behind a fixed EBML header. Most tests pass such bytes to WebMReader::read and look at
 * the packets, the discard padding or the exact failure text. The writer test goes the other way:
 * it walks the output with its own small parser, then reads it back. Sizes from the helpers are
 * exact, so each kind of damage is made afterwards by cutting bytes or splicing in bad ones.
 */
#include <gtest/gtest.h>

#include "OpusTestSupport.h"
#include "containers/OpusContainer/BlockLacing.h"
#include "containers/OpusContainer/EBML.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusHead.h"
#include "containers/OpusContainer/SampleTime.h"
#include "containers/OpusContainer/WebMElements.h"
#include "containers/OpusContainer/WebMReader.h"
#include "containers/OpusContainer/WebMWriter.h"

namespace bc {
namespace {

using test::bytesOf;
using test::concat;
using test::failsWith;
namespace W = EBMLWriter;
namespace E = WebMElements;

Bytes el(std::uint32_t id, const Bytes& payload) { return W::element(id, payload); }
Bytes uintEl(std::uint32_t id, std::uint64_t value) { return el(id, W::unsignedBytes(value)); }
Bytes textEl(std::uint32_t id, std::string_view text) { return el(id, bytesOf(text)); }

// An ID and an unknown size (one byte, 0xFF).
Bytes unknownSized(std::uint32_t id) { return concat({W::idBytes(id), bytesOf({0xFF})}); }

// DocType is the only child. This header alone is accepted as WebM, and its kind is then
// "unknown".
const Bytes kEBMLHeader = el(E::ebml, textEl(E::docType, "webm"));

// Type is 1 for video and 2 for audio. The bytes in extra must be whole elements, since they land
// inside the TrackEntry and are counted in its size.
Bytes trackEntry(std::uint64_t number, std::uint64_t type, std::string_view codec, const Bytes& extra = {}) {
    return el(E::trackEntry, concat({uintEl(E::trackNumber, number), uintEl(E::trackType, type), textEl(E::codecID, codec), extra}));
}

// A stereo track with a pre-skip of 312 samples. CodecDelay is in nanoseconds, so the delay that
// matches this head is 312 / 48000 s = 6'500'000; the default of 0 still writes the element.
Bytes opusTrack(std::uint64_t number = 1, std::uint64_t codecDelay = 0) {
    const Bytes head = OpusHead{2, 312, 48000, 0, 0}.bytes();
    return trackEntry(number, 2, "A_OPUS", concat({el(E::codecPrivate, head), uintEl(E::codecDelay, codecDelay)}));
}

// The payload is a one-byte track number with its marker bit 0x80, two bytes of time relative to
// the Cluster (0 here), the flags and the frame data. One byte holds tracks up to 126. Flag bits
// 0x06 choose the lacing: 0x80 has none, 0x84 is fixed and 0x86 is EBML lacing.
Bytes simpleBlock(std::uint8_t track, const Bytes& frame, std::uint8_t flags = 0x80) {
    return el(E::simpleBlock, concat({bytesOf({0x80 | track, 0, 0, flags}), frame}));
}

// The Segment gets a known, exact size, so a test that shortens the result leaves the Segment
// running past the end of the file.
Bytes file(std::initializer_list<Bytes> segmentChildren) {
    Bytes payload;
    for (const Bytes& b : segmentChildren) appendBytes(payload, b);
    return concat({kEBMLHeader, el(E::segment, payload)});
}

TEST(EBMLWriter, SizeVintsAndPayloads) {
    // One byte holds 7 bits, but 127 would give 0xFF, which means an unknown size. So 126 is the
    // largest one-byte size, and 127 moves to two bytes; 16383 moves to three for the same reason.
    EXPECT_EQ(W::sizeBytes(126), bytesOf({0xFE}));
    EXPECT_EQ(W::sizeBytes(127), bytesOf({0x40, 0x7F}));
    EXPECT_EQ(W::sizeBytes(0), bytesOf({0x80}));
    EXPECT_EQ(W::sizeBytes(16383), bytesOf({0x20, 0x3F, 0xFF}));
    EXPECT_EQ(W::sizeBytes(W::kMaxSize).size(), 8u);
    EXPECT_THROW(W::sizeBytes(W::kMaxSize + 1), std::logic_error);
    EXPECT_EQ(W::unsignedBytes(0), bytesOf({0x00}));
    EXPECT_EQ(W::unsignedBytes(256), bytesOf({0x01, 0x00}));
    // 80 ms in nanoseconds, the SeekPreRoll value that the writer test below expects with these
    // same four bytes.
    EXPECT_EQ(W::unsignedBytes(80'000'000), bytesOf({0x04, 0xC4, 0xB4, 0x00}));
    EXPECT_EQ(W::signedBytes(-1), bytesOf({0xFF}));
    // The leading zero keeps the sign: 0x80 alone would read back as -128. In the same way -129
    // needs two bytes, while -1 fits in one.
    EXPECT_EQ(W::signedBytes(128), bytesOf({0x00, 0x80}));
    EXPECT_EQ(W::signedBytes(-129), bytesOf({0xFF, 0x7F}));
    EXPECT_EQ(W::signedBytes(INT64_MIN).size(), 8u);
    EXPECT_EQ(W::floatBytes(48000.0), bytesOf({0x40, 0xE7, 0x70, 0, 0, 0, 0, 0}));
    EXPECT_EQ(W::element(0xA3, bytesOf({1, 2, 3})), bytesOf({0xA3, 0x83, 1, 2, 3}));
    EXPECT_EQ(W::idBytes(E::ebml), bytesOf({0x1A, 0x45, 0xDF, 0xA3}));
}

TEST(EBMLReader, VarIntsStayInsideTheBytes) {
    const Bytes bytes = bytesOf({0x1A, 0x45, 0xDF, 0xA3, 0x40, 0x7F, 0x00, 0xFF});
    // The last argument keeps the length marker. IDs are compared with it, so all four bytes stay
    // in the value; for sizes it is removed, so 0x40 0x7F reads as 127.
    auto id = EBMLReader::readVarInt(bytes, 0, true);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->value, 0x1A45DFA3u);
    EXPECT_EQ(id->length, 4u);
    auto size = EBMLReader::readVarInt(bytes, 4, false);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->value, 127u);
    EXPECT_FALSE(EBMLReader::readVarInt(bytes, 6, false));  // first byte 0
    EXPECT_FALSE(EBMLReader::readVarInt(bytes, 8, false));  // at the end
    EXPECT_FALSE(EBMLReader::readVarInt(bytesOf({0x01, 0, 0}), 0, false));  // 8 bytes needed
    auto unknown = EBMLReader::readVarInt(bytes, 7, false);
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(EBMLReader::isUnknownSize(*unknown));
    // The size is unknown when all value bits are ones at any length, here 56 of them in an 8-byte
    // field, not just for the single byte 0xFF.
    EXPECT_TRUE(EBMLReader::isUnknownSize(*EBMLReader::readVarInt(bytesOf({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 0, false)));
    // The valid pair C3 A9 is kept and the stray FF becomes one U+FFFD. The cut sequence E2 82
    // also becomes one replacement character, not one for each byte.
    EXPECT_EQ(EBMLReader::decodeUTF8Lossy(bytesOf({'A', 0xC3, 0xA9, 0xFF, 'B', 0xE2, 0x82})), "A\xC3\xA9\xEF\xBF\xBD" "B\xEF\xBF\xBD");
}

TEST(WebMLacing, CutsFramesAndRejectsBadSizes) {
    // The count byte holds the number of frames less one, and the last frame has no stored size:
    // it takes what is left.
    struct Case {
        Bytes area;  // count byte onward
        int lacing;
        std::vector<std::size_t> sizes;  // empty when it fails
        std::string failure;
    };
    // Xiph sizes add bytes until one is below 255: 255 + 10 = 265, then 20. The last frame gets
    // the remaining 7 bytes.
    Bytes xiph = bytesOf({2, 255, 10, 20});
    xiph.resize(xiph.size() + 265 + 20 + 7, 0xAA);
    Bytes ebmlSame = bytesOf({1, 0x85, 0xBF});  // 5, then difference 0: 5 again... count 1 means 2 frames
    // Later EBML sizes are differences with a bias of 63 for one byte: 0xBF holds 63, so the
    // difference is 0. The third frame is the 3 bytes left after 5 + 5.
    ebmlSame = bytesOf({2, 0x85, 0xBF});
    ebmlSame.resize(ebmlSame.size() + 5 + 5 + 3, 1);
    // Fixed lacing needs an even split: 10 bytes make two frames of 5 but not three frames. With
    // no data at all, 256 frames of zero bytes are still valid. "malformed EBML lacing" is for a
    // size that cannot be read, "malformed WebM lacing" for one that is readable but does not fit.
    const Case cases[] = {
        {xiph, 1, {265, 20, 7}, ""},
        {concat({bytesOf({2}), Bytes(10, 0)}), 2, {}, "malformed fixed lacing"},
        {concat({bytesOf({1}), Bytes(10, 0)}), 2, {5, 5}, ""},
        {bytesOf({255}), 2, std::vector<std::size_t>(256, 0), ""},
        {ebmlSame, 3, {5, 5, 3}, ""},
        {concat({bytesOf({2, 0x85, 0x80}), Bytes(20, 0)}), 3, {}, "malformed WebM lacing"},  // 5, then 5 - 63 < 0
        {bytesOf({1, 255, 255}), 1, {}, "malformed Xiph lacing"},
        {bytesOf({2, 0x81, 0x00}), 3, {}, "malformed EBML lacing"},
        {bytesOf({1, 0x90}), 3, {}, "malformed WebM lacing"},  // 16 bytes, none there
        {bytesOf({0, 1, 2, 3}), 1, {3}, ""},
        {Bytes{}, 1, {}, "malformed laced WebM block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure + " lacing " + std::to_string(c.lacing));
        if (c.failure.empty()) {
            const auto frames = WebMReader::lacedFrames(c.area, 0, c.area.size(), c.lacing);
            std::vector<std::size_t> sizes;
            for (const ByteRange& f : frames) sizes.push_back(f.size());
            EXPECT_EQ(sizes, c.sizes);
        } else {
            EXPECT_TRUE(failsWith([&] { WebMReader::lacedFrames(c.area, 0, c.area.size(), c.lacing); },
                                  OpusFileFailure::damaged(c.failure)));
        }
    }
    // Without lacing there is no count byte, so the whole area is one frame, its first byte
    // included.
    EXPECT_EQ(WebMReader::lacedFrames(bytesOf({1, 2, 3}), 0, 3, 0), (std::vector<ByteRange>{{0, 3}}));
}

TEST(WebMLacing, HostileEBMLSizesNeitherWrapNorOverflow) {
    // 254 differences of about +2^55 each: sizes near 2^63 that must fail,
    // not wrap around into something that fits.
    Bytes area = bytesOf({255, 0x01, 0, 0, 0, 0, 0, 0, 0});
    // Each field holds 2^56 - 2, because all ones would mean an unknown size. Less the 8-byte bias
    // of 2^55 - 1 this adds 2^55 - 1, and 254 of them stay just below 2^63, while the sum of the
    // sizes goes far beyond it.
    for (int i = 1; i < 255; ++i) appendBytes(area, bytesOf({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_TRUE(failsWith([&] { WebMReader::lacedFrames(area, 0, area.size(), 3); },
                          OpusFileFailure::damaged("malformed WebM lacing")));
    // The shared core keeps each reader's texts and failure type.
    static constexpr LacingTexts other{"a", "b", "c", "d", "e"};
    struct Custom {};
    // The handler throws for "e" alone, so this passes only when the core reports the misfit with
    // the fifth text of the set it was given.
    EXPECT_THROW(lacedFrames(area, 0, area.size(), 3, other, [](std::string_view d) {
                     if (d == "e") throw Custom{};
                 }),
                 Custom);
}

TEST(WebMReader, FindsTheOpusTrackOrNamesTheCodec) {
    struct Case {
        Bytes file;
        std::string kind;
    };
    // Without an Opus track the result names what was found instead of throwing. An audio codec
    // wins over a video track listed before it, video alone gives "no audio", and a track of
    // neither type counts as unknown.
    const Case cases[] = {
        {file({el(E::tracks, concat({trackEntry(1, 1, "V_VP9"), trackEntry(2, 2, "A_VORBIS")}))}), "A_VORBIS"},
        {file({el(E::tracks, trackEntry(1, 1, "V_VP9"))}), "no audio"},
        {kEBMLHeader, "unknown"},
        {file({el(E::tracks, trackEntry(1, 0, "S_TEXT"))}), "unknown"},
    };
    for (const Case& c : cases) {
        const auto result = WebMReader::read(c.file);
        EXPECT_FALSE(result.opus);
        EXPECT_EQ(result.kind, c.kind);
    }
    // The last ID byte is A4 instead of A3. A wrong first element is a failure, unlike a valid
    // header with nothing after it.
    EXPECT_TRUE(failsWith([] { WebMReader::read(bytesOf({0x1A, 0x45, 0xDF, 0xA4, 0x80})); },
                          OpusFileFailure::damaged("not a WebM file")));
}

TEST(WebMReader, CollectsFramesAndDiscardPadding) {
    const Bytes opusFrame = bytesOf({0xF8, 1, 2, 3});
    // Two packets are expected: the SimpleBlock and the grouped Block of track 1. The block of
    // track 2 belongs to the video track and is passed over.
    const Bytes data = file({
        el(E::tracks, concat({trackEntry(2, 1, "V_VP9"), opusTrack(1, 6'500'000)})),
        el(E::cluster, concat({
                           uintEl(E::timestamp, 0),
                           simpleBlock(1, opusFrame),
                           simpleBlock(2, bytesOf({9, 9})),
                           el(E::discardPadding, W::signedBytes(111)),  // after a SimpleBlock: ignored
                           el(E::blockGroup, concat({el(E::discardPadding, W::signedBytes(222)),  // before: ignored
                                                     el(E::block, concat({bytesOf({0x81, 0, 20, 0x00}), opusFrame}))})),
                       })),
    });
    auto result = WebMReader::read(data);
    ASSERT_TRUE(result.opus);
    EXPECT_EQ(result.opus->packets.size(), 2u);
    EXPECT_EQ(result.opus->lastDiscardPadding, 0);
    EXPECT_EQ(result.opus->codecDelay, 6'500'000u);
    EXPECT_TRUE(result.opus->hasVideo);

    // Here the padding follows its Block inside the same BlockGroup, the one placement of the
    // three that counts. 14'333'333 ns is 688 samples at 48 kHz.
    const Bytes padded = file({
        el(E::tracks, opusTrack()),
        el(E::cluster, el(E::blockGroup, concat({el(E::block, concat({bytesOf({0x81, 0, 0, 0x00}), opusFrame})),
                                                 el(E::discardPadding, W::signedBytes(14'333'333))}))),
    });
    result = WebMReader::read(padded);
    ASSERT_TRUE(result.opus);
    EXPECT_EQ(result.opus->lastDiscardPadding, 14'333'333);
    EXPECT_FALSE(result.opus->hasVideo);

    // Two bytes cannot hold the four-byte block header. This block lies directly in the Segment,
    // and here the damage is a failure, not something to skip.
    EXPECT_TRUE(failsWith([&] { WebMReader::read(file({el(E::tracks, opusTrack()), el(E::simpleBlock, bytesOf({0x81, 0}))})); },
                          OpusFileFailure::damaged("malformed WebM block")));
}

TEST(WebMReader, LaceSizesAreReadWithinTheirBlock) {
    // EBML lacing whose first size is a two-byte vint cut by the block's end:
    // the byte after the block (the next element's ID) must not complete it.
    for (const Bytes& next : {simpleBlock(1, bytesOf({0xF8, 1})), uintEl(E::timestamp, 0)}) {
        // The payload says two frames, then starts a two-byte size with 0x40. Borrowing the next
        // ID byte, A3 or E7, would give 163 or 231 bytes and fail as a size that does not fit, so
        // the exact text shows where reading stopped. Bad lacing is fatal even in a whole Cluster.
        const Bytes data = file({el(E::tracks, opusTrack()),
                                 el(E::cluster, concat({simpleBlock(1, bytesOf({0x01, 0x40}), 0x86), next}))});
        EXPECT_TRUE(failsWith([&] { WebMReader::read(data); }, OpusFileFailure::damaged("malformed EBML lacing")));
    }
}

TEST(WebMReader, TruncationAndUnknownSizes) {
    const Bytes tracksOnly = file({el(E::tracks, opusTrack())});
    auto result = WebMReader::read(tracksOnly);
    ASSERT_TRUE(result.opus);
    // A file with a track but no blocks is read as an empty recording; it is the cut below, before
    // any audio, that makes a failure.
    EXPECT_TRUE(result.opus->packets.empty());

    // Ends inside an element before any audio.
    Bytes cut = concat({tracksOnly, el(E::info, Bytes(40, 0))});
    cut.resize(cut.size() - 5);
    EXPECT_TRUE(failsWith([&] { WebMReader::read(cut); }, OpusFileFailure::damaged("the WebM file ends before any audio")));

    // Cut in a later element after some packets: keeps them.
    Bytes some = file({el(E::tracks, opusTrack()), el(E::cluster, concat({simpleBlock(1, bytesOf({0xF8})), simpleBlock(1, bytesOf({0xF8, 5, 5, 5}))}))});
    // The cut falls inside the second block's four-byte frame. A partial frame is never kept, so
    // one packet remains.
    some.resize(some.size() - 2);
    result = WebMReader::read(some);
    ASSERT_TRUE(result.opus);
    EXPECT_EQ(result.opus->packets.size(), 1u);

    // Entered elements may have unknown sizes; others may not.
    const Bytes live = concat({kEBMLHeader, unknownSized(E::segment), el(E::tracks, opusTrack()), unknownSized(E::cluster),
                               simpleBlock(1, bytesOf({0xF8}))});
    result = WebMReader::read(live);
    ASSERT_TRUE(result.opus);
    EXPECT_EQ(result.opus->packets.size(), 1u);
    EXPECT_TRUE(failsWith([&] { WebMReader::read(concat({live, unknownSized(E::info)})); },
                          OpusFileFailure::damaged("unknown-size element in a WebM file")));

    // A size near 2^56 runs past the end: the walk stops without overflow.
    const Bytes huge = concat({tracksOnly, W::idBytes(E::info), bytesOf({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), Bytes(10, 0)});
    EXPECT_TRUE(failsWith([&] { WebMReader::read(huge); }, OpusFileFailure::damaged("the WebM file ends before any audio")));
}

// Inside a Cluster that lies whole within the file, a block that cannot be
// read or runs past the Cluster costs only its bytes: the walk goes on at
// the next whole block, wherever the Cluster sits; a Cluster cut by the end
// of the file is read as far as it goes.
TEST(WebMReader, DamagedBlocksInsideWholeClusters) {
    const Bytes good = simpleBlock(1, bytesOf({0xF8, 1, 2, 3}));
    Bytes overrun = good;
    // The nine bytes are the SimpleBlock ID and a size of 2^48 - 1, far past the Cluster's end.
    overrun[1] = 0x01;  // an 8-byte size: 01 00 FF FF FF FF FF FF over the rest
    overrun.resize(2);
    appendBytes(overrun, bytesOf({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // No ID starts with a zero byte, so here the walk has no element header at all to step over.
    const Bytes zeroHeader = bytesOf({0x00, 0x00, 0x00, 0x00});
    for (const Bytes& bad : {overrun, zeroHeader}) {
        const Bytes cluster = el(E::cluster, concat({good, bad, good}));
        const Bytes damaged = file({el(E::tracks, opusTrack()), el(E::cluster, good), cluster, el(E::cluster, good)});
        const auto read = WebMReader::read(damaged);
        ASSERT_TRUE(read.opus);
        // One packet from the first Cluster, two from around the damage and one from the last
        // Cluster. Losing the second or the last would mean the walk failed to resume.
        EXPECT_EQ(read.opus->packets.size(), 4u);
    }
    Bytes cut = file({el(E::tracks, opusTrack()), el(E::cluster, concat({good, good, good}))});
    cut.resize(cut.size() - 3);
    const auto result = WebMReader::read(cut);
    ASSERT_TRUE(result.opus);
    EXPECT_EQ(result.opus->packets.size(), 2u);
}

// A stated Duration the packets fall well short of means a lost end.
// A Duration that says more than the blocks hold (a writer that crashed)
// gives way to the real length.
TEST(OpusFile, WebmShortOfItsDurationTakesItsRealLength) {
    // A pre-skip of 0 makes the expected length exactly the sum of the packets.
    const Bytes head = OpusHead{1, 0, 48000, 0, 0}.bytes();
    const Bytes track = el(E::trackEntry, concat({uintEl(E::trackNumber, 1), uintEl(E::trackType, 2), textEl(E::codecID, "A_OPUS"),
                                                  el(E::codecPrivate, head)}));
    Bytes blocks;
    for (int i = 0; i < 50; ++i) appendBytes(blocks, simpleBlock(1, bytesOf({0xF8})));  // 50 × 20 ms = 1 s
    // A scale of 1'000'000 ns makes Duration count milliseconds.
    auto withDuration = [&](double milliseconds) {
        return file({el(E::info, concat({uintEl(E::timestampScale, 1'000'000), el(E::duration, W::floatBytes(milliseconds))})),
                     el(E::tracks, track), el(E::cluster, concat({uintEl(E::timestamp, 0), blocks}))});
    };
    EXPECT_EQ(OpusFile::parseWebM(withDuration(1000)).frames, 48000);
    // 90 ms too long and then a full second too long: both sides of the 100 ms allowance give the
    // length of the packets.
    EXPECT_EQ(OpusFile::parseWebM(withDuration(1090)).frames, 48000);
    EXPECT_EQ(OpusFile::parseWebM(withDuration(2000)).frames, 48000);
}

TEST(WebMReader, EmptyLacedFramesStopCollection) {
    // 256 empty frames in one fixed-laced block of the Opus track: only the
    // first is kept (it can never decode).
    const Bytes block = el(E::simpleBlock, bytesOf({0x81, 0, 0, 0x84, 255}));
    Bytes cluster;
    for (int i = 0; i < 100; ++i) appendBytes(cluster, block);
    const auto result = WebMReader::read(file({el(E::tracks, opusTrack()), el(E::cluster, cluster)}));
    ASSERT_TRUE(result.opus);
    // Collection stops for the whole file, not just for the block: 100 blocks name 25'600 frames
    // and one is kept, so a few bytes cannot grow into a huge packet list.
    EXPECT_EQ(result.opus->packets.size(), 1u);
    EXPECT_TRUE(result.opus->packets[0].empty());
}

TEST(WebMWriter, ClustersTimesAndTrim) {
    const OpusHead head{2, 312, 48000, 0, 0};
    PacketList packets;
    std::vector<int> samples(600, 960);
    // The second byte changes from packet to packet, so the comparison after reading back also
    // catches swapped neighbours.
    for (int i = 0; i < 600; ++i) packets.push_back(bytesOf({0xF8, i & 0xFF}));

    // 600 × 960 samples less the pre-skip of 312 leave 575'688. Asking for 575'000 trims 688
    // samples at the end; asking for all of them needs no DiscardPadding.
    for (const std::int64_t frames : {std::int64_t(575'000), std::int64_t(575'688)}) {
        const Bytes out = OpusFile::writeWebM(head, packets, samples, frames);
        // Walk it: clusters, timestamps, block times, padding.
        std::vector<std::uint64_t> clusterTimes;
        std::vector<int> relativeTimes;
        std::vector<std::int64_t> paddings;
        std::uint64_t codecDelay = 0;
        std::size_t pos = 0;
        while (pos < out.size()) {
            auto h = EBMLReader::readElementHeader(out, pos);
            ASSERT_TRUE(h);
            // Must hold before the subspan below, which would otherwise reach past the output.
            ASSERT_TRUE(h->fitsBefore(out.size()));
            const ByteView payload = ByteView(out).subspan(h->payloadStart, h->size);
            // Big-endian and without sign extension, which is enough for the values read here,
            // since none is negative.
            auto value = [&] {
                std::uint64_t v = 0;
                for (auto b : payload) v = (v << 8) | b;
                return v;
            };
            // Entering a container just moves to its first child. No stack is needed: the last
            // child ends where the container ends, so the next header read is that of its sibling.
            if (h->id == E::segment || h->id == E::cluster || h->id == E::tracks || h->id == E::trackEntry ||
                h->id == E::blockGroup) {
                pos = h->payloadStart;
                continue;
            }
            if (h->id == E::timestamp) clusterTimes.push_back(value());
            if (h->id == E::codecDelay) codecDelay = value();
            // Byte 0 is the track number; the two after it are the time relative to the Cluster.
            if (h->id == E::simpleBlock || h->id == E::block) relativeTimes.push_back((payload[1] << 8) | payload[2]);
            if (h->id == E::discardPadding) paddings.push_back(static_cast<std::int64_t>(value()));
            if (h->id == E::seekPreRoll) {
                EXPECT_TRUE(std::ranges::equal(payload, bytesOf({0x04, 0xC4, 0xB4, 0x00})));
            }
            pos = h->payloadStart + h->size;
        }
        // A Cluster spans 5 s, or 250 packets of 20 ms. Packet 250 therefore starts again at 0,
        // and packet 599 is the 100th of the third Cluster, at 99 × 20 = 1980.
        EXPECT_EQ(clusterTimes, (std::vector<std::uint64_t>{0, 5000, 10000}));
        ASSERT_EQ(relativeTimes.size(), 600u);
        EXPECT_EQ(relativeTimes[1], 20);
        EXPECT_EQ(relativeTimes[249], 4980);
        EXPECT_EQ(relativeTimes[250], 0);
        EXPECT_EQ(relativeTimes[599], 1980);
        EXPECT_EQ(codecDelay, 6'500'000u);
        if (frames == 575'000) {
            EXPECT_EQ(paddings, (std::vector<std::int64_t>{14'333'333}));
        } else {
            EXPECT_TRUE(paddings.empty());
        }

        // And the reader takes it back.
        const auto read = WebMReader::read(out);
        ASSERT_TRUE(read.opus);
        EXPECT_EQ(read.opus->packets, packets);
        EXPECT_EQ(read.opus->lastDiscardPadding, frames == 575'000 ? 14'333'333 : 0);
        EXPECT_EQ(read.opus->codecPrivate, head.bytes());
    }
    EXPECT_EQ(samplesToNanoseconds(688), 14'333'333);
    // 688 samples are 14'333'333.3 ns, so the stored value is slightly short. The way back must
    // round to the nearest sample; cutting off the fraction would give 687.
    EXPECT_EQ(nanosecondsToSamples(14'333'333), 688);
    // Values beyond the range are held at 2^53 instead of overflowing the integer conversion.
    EXPECT_EQ(nanosecondsToSamples(1e30), std::int64_t(1) << 53);
}

}  // namespace
}  // namespace bc
