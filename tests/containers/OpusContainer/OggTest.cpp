/*
 * Tests the Ogg layer in both directions: OggReader turning pages into packets, and the Ogg Opus
 * writer turning packets into pages. Input comes from two builders, pageOf for pages made by the
 * real writer and rawPage for flags and lacing set by hand; pagesOf takes a written file apart
 * without the reader. The reader groups pages by serial number, joins split packets and picks the
 * stream whose first packet has the wanted prefix. The final test reads written files back.
 */
#include <gtest/gtest.h>

#include <set>

#include "OpusTestSupport.h"
#include "containers/OpusContainer/OggOpusWriter.h"
#include "containers/OpusContainer/OggPage.h"
#include "containers/OpusContainer/OggReader.h"

namespace bc {
namespace {

using test::bytesOf;
using test::concat;
using test::failsWith;

// A page with explicit lacing values (the writer never splits packets).
Bytes rawPage(std::uint32_t serial, std::uint8_t headerType, std::int64_t granule, const Bytes& lacing,
              const Bytes& data) {
    // The fixed header is 27 bytes with little-endian numbers: version at byte 4, flags at 5,
    // granule at 6, serial at 14, sequence at 18, CRC at 22, lacing count at 26. A granule of -1
    // becomes eight 0xFF bytes.
    Bytes page = bytesOf("OggS");
    page.push_back(0);
    page.push_back(headerType);
    for (int i = 0; i < 8; ++i) page.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(granule) >> (8 * i)));
    for (int i = 0; i < 4; ++i) page.push_back(static_cast<std::uint8_t>(serial >> (8 * i)));
    // The CRC is taken over the page with its own field zero, so it is filled in only after the
    // rest is complete. The sequence number stays 0 on these pages, and the reader tests rely on
    // that being accepted.
    for (int i = 0; i < 8; ++i) page.push_back(0);  // sequence, CRC
    page.push_back(static_cast<std::uint8_t>(lacing.size()));
    appendBytes(page, lacing);
    appendBytes(page, data);
    const std::uint32_t crc = oggPageCRC(page);
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return page;
}

// Each call uses a fresh writer, so the page has sequence number 0 and neither the first-page nor
// the last-page flag. The views point into packets, which outlives the call.
Bytes pageOf(std::uint32_t serial, std::int64_t granule, std::initializer_list<Bytes> packets) {
    OggWriter writer(serial);
    std::vector<ByteView> views(packets.begin(), packets.end());
    writer.writePage(views, granule, false, false);
    return writer.take();
}

struct PageInfo {
    std::uint8_t headerType;
    std::int64_t granule;
    std::uint32_t serial;
    std::uint32_t sequence;
    std::size_t packets;  // packets ending on the page
};

// Expects whole pages from byte 0 on, since each step relies on the lengths in the header before
// it. Multi-byte numbers are built from the highest byte down.
std::vector<PageInfo> pagesOf(const Bytes& file) {
    std::vector<PageInfo> pages;
    std::size_t pos = 0;
    while (pos < file.size()) {
        PageInfo info{};
        info.headerType = file[pos + 5];
        for (int i = 7; i >= 0; --i) info.granule = (info.granule << 8) | file[pos + 6 + i];
        for (int i = 3; i >= 0; --i) info.serial = (info.serial << 8) | file[pos + 14 + i];
        for (int i = 3; i >= 0; --i) info.sequence = (info.sequence << 8) | file[pos + 18 + i];
        const std::size_t segments = file[pos + 26];
        std::size_t data = 0;
        for (std::size_t i = 0; i < segments; ++i) {
            data += file[pos + 27 + i];
            // A lacing value of 255 says the packet goes on; a smaller one ends it. 255, 255, 90
            // is one packet of 600 bytes.
            if (file[pos + 27 + i] < 255) ++info.packets;
        }
        pages.push_back(info);
        pos += 27 + segments + data;
    }
    return pages;
}

TEST(OggCRC, KnownAnswers) {
    // This CRC starts from 0 with no bit reversal and no final inversion, which is why empty input
    // gives 0 and table entry 1 is the polynomial itself.
    EXPECT_EQ(oggCRC(bytesOf("123456789")), 0x89A1897Fu);
    EXPECT_EQ(oggCRC(bytesOf("abc")), 0x2C17398Cu);
    EXPECT_EQ(oggCRCTableEntry(1), 0x04C11DB7u);
    EXPECT_EQ(oggCRC({}), 0u);
}

TEST(OggReader, ShortAndTrailingData) {
    Bytes tiny = bytesOf("OggS");
    // 24 bytes cannot hold the 27-byte page header: no stream, and no failure either.
    tiny.resize(24, 0);
    auto result = OggReader::read(tiny, "OpusHead");
    EXPECT_FALSE(result.stream);
    EXPECT_FALSE(result.firstPacket);

    const Bytes page = pageOf(7, 0, {bytesOf("OpusHead-ish")});
    // 26 stray bytes are too few for a header and are passed over; 27 could be one, so the missing
    // OggS counts as damage.
    Bytes with26 = page;
    with26.resize(page.size() + 26, 'x');
    EXPECT_TRUE(OggReader::read(with26, "OpusHead").stream);

    Bytes with27 = page;
    with27.resize(page.size() + 27, 'x');
    EXPECT_TRUE(failsWith([&] { OggReader::read(with27, "OpusHead"); },
                          OpusFileFailure::damaged("not an Ogg page at byte " + std::to_string(page.size()))));

    // A page cut short at the end is ignored, not a failure.
    Bytes cut = concat({page, pageOf(7, 0, {Bytes(300, 1)})});
    cut.resize(cut.size() - 10);
    auto partial = OggReader::read(cut, "OpusHead");
    ASSERT_TRUE(partial.stream);
    EXPECT_EQ(partial.stream->size(), 1u);
}

TEST(OggReader, ChecksumMismatchNamesThePage) {
    const Bytes first = pageOf(7, 0, {bytesOf("OpusHead")});
    Bytes file = concat({first, pageOf(7, 0, {bytesOf("OpusTags")})});
    // Byte 30 of the second page lies in its packet, after 27 header bytes and one lacing value,
    // so the page still parses and only the checksum is wrong.
    file[first.size() + 30] ^= 0x01;
    EXPECT_TRUE(failsWith([&] { OggReader::read(file, "OpusHead"); },
                          OpusFileFailure::damaged("an Ogg page failed its checksum at byte " +
                                                   std::to_string(first.size()))));
}

TEST(OggReader, SplitPacketsAndContinuation) {
    Bytes data(600);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    const Bytes firstPart(data.begin(), data.begin() + 510);
    const Bytes rest(data.begin() + 510, data.end());

    // The 600 bytes split as 255 + 255 + 90. The first page ends on a 255, so its packet stays
    // open; flag 0x01 on the next page says it continues there.
    const Bytes joined = concat({rawPage(1, 0x02, -1, bytesOf({255, 255}), firstPart),
                                 rawPage(1, 0x01, 960, bytesOf({90}), rest)});
    auto result = OggReader::read(joined, "");
    ASSERT_TRUE(result.stream);
    ASSERT_EQ(result.stream->size(), 1u);
    EXPECT_TRUE(std::ranges::equal(result.stream->packets[0], data));
    EXPECT_EQ(result.stream->packet(0).granule, 960);

    // Without that flag the open 510 bytes are dropped and the remaining 90 stand as a packet of
    // their own.
    const Bytes unjoined = concat({rawPage(1, 0x02, -1, bytesOf({255, 255}), firstPart),
                                   rawPage(1, 0x00, 960, bytesOf({90}), rest)});
    result = OggReader::read(unjoined, "");
    ASSERT_TRUE(result.stream);
    ASSERT_EQ(result.stream->size(), 1u);
    EXPECT_TRUE(std::ranges::equal(result.stream->packets[0], rest));
}

TEST(OggReader, FullLacingChainsAcrossPages) {
    // Pages of 255 lacing values of 255 continue one packet; one left open
    // at the end of the file is dropped.
    const Bytes full(255, 255);
    const Bytes chunk(255 * 255, 0x5A);
    const Bytes file = concat({rawPage(4, 0x02, -1, full, chunk), rawPage(4, 0x01, -1, full, chunk),
                               rawPage(4, 0x01, 1920, bytesOf({10}), Bytes(10, 1)), rawPage(4, 0x00, -1, full, chunk)});
    auto result = OggReader::read(file, "");
    ASSERT_TRUE(result.stream);
    ASSERT_EQ(result.stream->size(), 1u);
    EXPECT_EQ(result.stream->packets[0].size(), 2u * 255 * 255 + 10);
    EXPECT_EQ(result.stream->packet(0).granule, 1920);
}

TEST(OggReader, GranulesGoToTheLastPacketCompletedOnAPage) {
    // Granule 100 belongs to b alone, -1 means none, and 500 is ignored because no packet ends on
    // that page. The last packet is 255 + 1 bytes.
    const Bytes file = concat({
        pageOf(3, 100, {bytesOf("a"), bytesOf("b")}),
        pageOf(3, -1, {bytesOf("c")}),
        rawPage(3, 0x00, 500, bytesOf({255}), Bytes(255, 9)),  // completes nothing
        rawPage(3, 0x01, 700, bytesOf({1}), bytesOf("d")),
    });
    auto result = OggReader::read(file, "a");
    ASSERT_TRUE(result.stream);
    const auto& s = *result.stream;
    ASSERT_EQ(s.size(), 4u);
    EXPECT_FALSE(s.packet(0).granule);
    EXPECT_EQ(s.packet(1).granule, 100);
    EXPECT_FALSE(s.packet(2).granule);
    EXPECT_EQ(s.packet(3).granule, 700);
    EXPECT_EQ(s.packets[3].size(), 256u);
}

TEST(OggReader, PicksTheStreamByPrefix) {
    const Bytes vorbisHead = concat({bytesOf({0x01}), bytesOf("vorbis"), Bytes(23, 0)});
    const Bytes opusHead = bytesOf("OpusHead-payload");
    const Bytes both = concat({pageOf(10, 0, {vorbisHead}), pageOf(20, 0, {opusHead}), pageOf(10, 0, {bytesOf("v2")}),
                               pageOf(20, 0, {bytesOf("OpusTags")})});
    auto result = OggReader::read(both, "OpusHead");
    ASSERT_TRUE(result.stream);
    EXPECT_EQ(result.stream->serial, 20u);
    EXPECT_EQ(result.stream->size(), 2u);
    EXPECT_EQ(*result.firstPacket, opusHead);

    auto vorbisOnly = OggReader::read(pageOf(10, 0, {vorbisHead}), "OpusHead");
    EXPECT_FALSE(vorbisOnly.stream);
    // With no match the file's first packet is still handed back, so a caller can tell what the
    // stream holds instead.
    EXPECT_EQ(*vorbisOnly.firstPacket, vorbisHead);
}

// Links of a chain follow one another; a stream interleaved with the chosen
// one is multiplexed beside it, not a link. A repeated serial starts a new
// link at its first page.
TEST(OggReader, ChainedLinks) {
    const Bytes head = bytesOf("OpusHead");
    auto first = [&](std::uint32_t serial, const Bytes& packet) {
        return rawPage(serial, 0x02, 0, bytesOf({static_cast<int>(packet.size())}), packet);
    };
    const Bytes chain = concat({first(1, head), pageOf(1, 960, {bytesOf("a1")}), first(2, head), pageOf(2, 960, {bytesOf("b1")}),
                                first(1, head), pageOf(1, 960, {bytesOf("c1")})});
    auto chained = OggReader::read(chain, "OpusHead");
    ASSERT_TRUE(chained.stream);
    ASSERT_EQ(chained.links.size(), 2u);
    // stream holds the first link and links only the later ones; the second use of serial 1 is a
    // link of its own.
    EXPECT_EQ(chained.stream->size(), 2u);
    EXPECT_EQ(chained.links[0].serial, 2u);
    EXPECT_EQ(chained.links[1].serial, 1u);
    EXPECT_EQ(Bytes(chained.links[1].packets[1].begin(), chained.links[1].packets[1].end()), bytesOf("c1"));

    // Here both first pages come before any other page, so serial 2 runs beside serial 1 and is
    // left out of the links.
    const Bytes multiplexed = concat({first(1, head), first(2, head), pageOf(1, 960, {bytesOf("a1")}), pageOf(2, 960, {bytesOf("b1")})});
    auto grouped = OggReader::read(multiplexed, "OpusHead");
    ASSERT_TRUE(grouped.stream);
    EXPECT_EQ(grouped.stream->serial, 1u);
    EXPECT_TRUE(grouped.links.empty());
}

TEST(OggReader, ManyStreams) {
    // 20,000 one-page streams before the Opus one.
    Bytes file;
    // None of these pages has the first-page flag, so the reader must find streams without it.
    // Searching a list of streams for each page would take about 200 million steps here.
    for (std::uint32_t serial = 1; serial <= 20000; ++serial) appendBytes(file, pageOf(serial, 0, {bytesOf("x")}));
    appendBytes(file, pageOf(99999, 0, {bytesOf("OpusHead")}));
    auto result = OggReader::read(file, "OpusHead");
    ASSERT_TRUE(result.stream);
    EXPECT_EQ(result.stream->serial, 99999u);
}

TEST(OggOpusWriter, PagesFollowThePacketAndLacingLimits) {
    OpusHead head{2, 312, 48000, 0, 0};
    struct Case {
        std::size_t packets;
        std::size_t bytes;
        std::vector<std::size_t> perPage;  // audio pages, the last flagged last
    };
    // Two limits apply, 50 packets and 255 lacing values a page. A 1,000-byte packet takes 4
    // values, so 50 packets need 200; a 20,000-byte one takes 79, so 3 need 237 and a fourth would
    // make 316. With no packets there is still one page, to carry the last-page flag.
    const Case cases[] = {
        {120, 200, {50, 50, 20}},
        {300, 1000, {50, 50, 50, 50, 50, 50}},
        {7, 20000, {3, 3, 1}},
        {0, 0, {0}},
    };
    for (const Case& c : cases) {
        PacketList packets;
        std::vector<int> samples;
        for (std::size_t i = 0; i < c.packets; ++i) {
            packets.push_back(Bytes(c.bytes, 0xF8));
            samples.push_back(960);
        }
        const std::int64_t frames = static_cast<std::int64_t>(c.packets) * 960 - 500;
        const Bytes file = OpusFile::writeOgg(head, packets, samples, frames);
        const auto pages = pagesOf(file);
        ASSERT_EQ(pages.size(), c.perPage.size() + 2) << c.packets << " packets of " << c.bytes;
        EXPECT_EQ(pages[0].headerType, 0x02);
        EXPECT_EQ(pages[1].headerType, 0x00);
        EXPECT_EQ(pages[0].granule, 0);
        EXPECT_EQ(pages[1].granule, 0);
        std::int64_t running = 0;
        for (std::size_t p = 0; p < c.perPage.size(); ++p) {
            const PageInfo& page = pages[p + 2];
            EXPECT_EQ(page.packets, c.perPage[p]);
            running += static_cast<std::int64_t>(page.packets) * 960;
            const bool last = p + 1 == c.perPage.size();
            EXPECT_EQ(page.headerType, last ? 0x04 : 0x00);
            // The last granule states the wanted length, not the packets' total: with 120 packets
            // it is 312 + 114,700 = 115,012, which cuts 188 of the 115,200 samples.
            EXPECT_EQ(page.granule, last ? 312 + frames : running);
        }
        std::set<std::uint32_t> serials;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            serials.insert(pages[p].serial);
            EXPECT_EQ(pages[p].sequence, p);
        }
        EXPECT_EQ(serials.size(), 1u);
        EXPECT_NE(*serials.begin(), 0u);

        // The reader takes back what the writer wrote.
        auto read = OggReader::read(file, "OpusHead");
        ASSERT_TRUE(read.stream);
        ASSERT_EQ(read.stream->size(), c.packets + 2);
        EXPECT_TRUE(std::ranges::equal(read.stream->packets[0], head.bytes()));
        for (std::size_t i = 0; i < c.packets; ++i) EXPECT_TRUE(std::ranges::equal(read.stream->packets[i + 2], packets[i]));
    }
}

}  // namespace
}  // namespace bc
