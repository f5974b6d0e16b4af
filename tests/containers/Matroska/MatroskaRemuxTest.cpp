// The audio-replacing remux and its check: placement rules on synthetic
// sources, real fixtures against ffmpeg (framemd5 per stream, Opus decode)
// and mkvinfo, and damaged outputs that the check must refuse.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "MatroskaTestSupport.h"
#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaReader.h"
#include "containers/Matroska/MatroskaRemux.h"
#include "containers/Matroska/MatroskaRemuxIndex.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {
namespace {

using namespace mkvtest;

// Gives each test two temporary folders, one for the files it makes and one that TMPDIR points to
// while it runs. Scratch folders of the check thus land where checkFoldersLeft can look for them.
// TMPDIR belongs to the whole process, so TearDown has to put it back for later tests.
class Remux : public ::testing::Test {
protected:
    void SetUp() override {
        // The check's own scratch folders go here, so the test sees them.
        const char* old = std::getenv("TMPDIR");
        // The value is copied at once, since setenv may invalidate the pointer getenv returned.
        oldTmp_ = old ? old : "";
        // Kept apart from the value, because a variable that was unset must not come back as an
        // empty one.
        hadTmp_ = old != nullptr;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    void TearDown() override {
        if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    // Looks for folders by the prefix the check gives its scratch folders. Tests call it at the
    // end, when passes and refusals alike must have cleaned up. If that prefix changes, this has
    // to follow, or it would find nothing and still pass.
    bool checkFoldersLeft() const {
        for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
            if (entry.path().filename().string().starts_with("matroska-check-")) return true;
        return false;
    }

    fs::TemporaryFolder folder = fs::TemporaryFolder::create("matroska-remux-test-");
    fs::TemporaryFolder tmp = fs::TemporaryFolder::create("matroska-remux-tmp-");

private:
    std::string oldTmp_;
    bool hadTmp_ = false;
};

// Packets of 20 ms with a valid TOC (CELT fullband, 20 ms, one frame).
OpusFile::Encoded fakeEncoded(std::size_t packets, std::int64_t trimSamples = 0, int packetBytes = 3) {
    // Builds packets without running an encoder, so placement can be tested with exact sizes and
    // times. They are not meant to be decoded.
    OpusFile::Encoded encoded;
    encoded.head.channels = 1;
    // 312 samples at 48 kHz are 6.5 ms, which the copy has to state as the track's codec delay.
    encoded.head.preSkip = 312;
    for (std::size_t i = 0; i < packets; ++i) {
        // The bytes carry the packet's index (modulo 256), so a test can tell which packet ended
        // up in a block.
        Bytes packet(static_cast<std::size_t>(packetBytes), static_cast<std::uint8_t>(i));
        packet[0] = 0xF8;
        encoded.packets.push_back(packet);
        // 960 samples are 20 ms at 48 kHz, the length the TOC byte states.
        encoded.samples.push_back(960);
    }
    // What is heard is the packets less the pre-skip and the trim at the end: 100 packets with a
    // trim of 500 give 96,000 - 312 - 500 = 95,188 frames.
    encoded.frames = static_cast<std::int64_t>(packets) * 960 - 312 - trimSamples;
    return encoded;
}

// One block of an output, from a SimpleBlock or a BlockGroup; group tells which. The element is a
// copy of its bytes with ID and size, so it can be compared or parsed on its own.
struct Block {
    std::int64_t track;
    std::int64_t time;  // absolute ticks
    bool group;
    Bytes element;
};
struct OutCluster {
    std::int64_t timestamp;
    std::vector<Block> blocks;
};
// An output file as the reader sees it. The ranges in the layout are offsets into bytes, so the
// two have to stay together.
struct Output {
    Bytes bytes;
    Matroska::Layout layout;
    std::vector<OutCluster> clusters;
    std::vector<std::uint32_t> order;  // level-1 IDs in order
};

// Compares two ranges by length and content. Both ends are passed to std::equal, so ranges of
// different length are unequal and nothing is read past the shorter one.
bool sameBytes(const Bytes& a, ByteRange inA, const Bytes& b, ByteRange inB) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(inA.start), a.begin() + static_cast<std::ptrdiff_t>(inA.end),
                      b.begin() + static_cast<std::ptrdiff_t>(inB.start), b.begin() + static_cast<std::ptrdiff_t>(inB.end));
}

// Reads a written file back in full and turns the relative block times into absolute ones.
// Clusters and blocks stay in file order, which several tests rely on.
Output readOutput(const std::filesystem::path& path) {
    Output out;
    out.bytes = readFile(path);
    out.layout = Matroska::scanLayout(out.bytes, true);
    for (const EBMLElement& element : out.layout.level1) {
        out.order.push_back(element.id);
        if (element.id != 0x1F43B675) continue;
        // The timestamp is made signed before relative times are added, as those can be negative.
        OutCluster cluster{static_cast<std::int64_t>(Matroska::clusterTimestamp(out.bytes, element.data)), {}};
        for (const EBMLElement& child : Matroska::children(out.bytes, element.data)) {
            const auto header = Matroska::blockHeader(out.bytes, child.id, child.data);
            // Children that are not blocks, such as the Cluster's timestamp, have no block header
            // and are passed over.
            if (!header) continue;
            cluster.blocks.push_back({header->track, cluster.timestamp + header->timecode, child.id == 0xA0,
                                      Bytes(out.bytes.begin() + static_cast<std::ptrdiff_t>(child.start),
                                            out.bytes.begin() + static_cast<std::ptrdiff_t>(child.data.end))});
        }
        out.clusters.push_back(std::move(cluster));
    }
    return out;
}

// The source's tracks, video 1 and audio 2. The audio entry mixes fields that must survive a
// replacement (language, name) with fields that describe the old Vorbis stream (codec name,
// private data, stripped header, frame duration).
const Bytes kVideoAudioTracks = el(0x1654AE6B, concat({trackEntry(1, 1, "V_VP9", el(0xE0, concat({uintEl(0xB0, 64), uintEl(0xBA, 48)}))),
    trackEntry(2, 2, "A_VORBIS", concat({stringEl(0x22B59C, "ger"), stringEl(0x536E, "Voice"), stringEl(0x258688, "Vorbis"),
                                         el(0x63A2, bytesOf({2, 1, 1})), audioSettings(44100, 2),
                                         el(0x6D80, el(0x6240, el(0x5034, concat({uintEl(0x4254, 3), el(0x4255, bytesOf({1}))})))),
                                         uintEl(0x23E383, 1000)}))}));

// Makes video keyframes on track 1. The times are relative to the Cluster and 16 bits wide, as in
// the file format, so a Cluster's blocks can lie at most 32,767 ticks after its start.
Bytes videoBlocks(std::initializer_list<std::int16_t> times) {
    Bytes out;
    for (std::int16_t t : times) appendBytes(out, simpleBlock(1, t, 0x80, bytesOf({0x10, static_cast<std::uint8_t>(t)})));
    return out;
}

// Replaces track 2 of a source held in memory and reads the result back. A test that calls this
// twice has to pass different names, because the writer refuses a file that already exists.
Output remuxSynthetic(const std::filesystem::path& folder, const Bytes& source, const OpusFile::Encoded& encoded,
                      const char* name = "out.mkv") {
    const auto path = folder / name;
    Matroska::writeReplacingAudio(source, 2, encoded, path, neverCancelled);
    return readOutput(path);
}

// The times of one track's blocks in file order. They are not sorted, so packets written out of
// order show up. With track 1 it gives the video's times.
std::vector<std::int64_t> opusTimes(const Output& out, std::int64_t track = 2) {
    std::vector<std::int64_t> times;
    for (const OutCluster& c : out.clusters)
        for (const Block& b : c.blocks)
            if (b.track == track) times.push_back(b.time);
    return times;
}

// The times the packets must have in every copy: packet i at i x 20 ms, wherever the source's
// Clusters lie.
std::vector<std::int64_t> expectedTimes(std::size_t packets) {
    std::vector<std::int64_t> times;
    for (std::size_t i = 0; i < packets; ++i) times.push_back(static_cast<std::int64_t>(i) * 20);
    return times;
}

TEST_F(Remux, LateFirstClusterGetsLeadingAudioClusters) {
    // 50 s of packets; the only source Cluster starts at 40,000 ms.
    const Bytes source = file(concat({info(), kVideoAudioTracks,
        cluster(40000, concat({videoBlocks({0, 100}), simpleBlock(2, 0, 0x80, bytesOf({9, 9}))}))}));
    // 2500 packets of 20 ms last 50 s, so the audio begins long before the one source Cluster and
    // goes on after it.
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(2500));
    EXPECT_EQ(opusTimes(out), expectedTimes(2500));
    // Packets before 7,232 ms lead; the first source Cluster takes 7,232 ms on,
    // with negative relative times.
    std::size_t sourceCluster = 0;
    while (out.clusters[sourceCluster].timestamp != 40000) ++sourceCluster;
    ASSERT_GE(sourceCluster, 1u);
    // Relative times go down to -32,768, so a Cluster at 40,000 reaches back to 7,232. The first
    // packet at or after that is number 362 at 7,240 ms, stored as -32,760.
    EXPECT_EQ(out.clusters[sourceCluster].blocks.front().time, 7240);
    EXPECT_LT(out.clusters[sourceCluster - 1].blocks.back().time, 7232);
    // The old audio is gone, the video copied.
    EXPECT_EQ(opusTimes(out, 1), (std::vector<std::int64_t>{40000, 40100}));
    EXPECT_EQ(out.layout.tracks[1].codec, "A_OPUS");
}

TEST_F(Remux, LongClusterSpillsIntoAudioOnlyCluster) {
    // The last video block is at 30 s and the audio lasts 40 s, more than one Cluster's relative
    // times can cover.
    const Bytes source = file(concat({info(), kVideoAudioTracks, cluster(0, videoBlocks({0, 20, 30000}))}));
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(2000));  // 40 s
    EXPECT_EQ(opusTimes(out), expectedTimes(2000));
    ASSERT_EQ(out.clusters.size(), 2u);
    // The largest relative time is 32,767, so the packet at 32,760 ms is the last to fit. The next
    // one opens a Cluster of its own and gives it its timestamp.
    EXPECT_EQ(out.clusters[1].timestamp, 32780);  // first packet at or past 32,768 ms
    // A packet at the time of a video block goes first.
    const auto& first = out.clusters[0].blocks;
    // Expected order: audio at 0, video at 0, audio at 20, video at 20.
    EXPECT_EQ(first[0].track, 2);
    EXPECT_EQ(first[1].track, 1);
    EXPECT_EQ(first[1].time, 0);
    EXPECT_EQ(first[2].track, 2);
    EXPECT_EQ(first[2].time, 20);
    EXPECT_EQ(first[3].track, 1);
}

TEST_F(Remux, ClustersOutOfTimeOrderKeepEveryPacketTime) {
    // A later Cluster that starts earlier than the one before it: every
    // packet still gets its own time, and the video keeps its blocks.
    const Bytes source = file(concat({info(), kVideoAudioTracks, cluster(50000, videoBlocks({0})),
                                      cluster(1000, videoBlocks({0, 100})), cluster(60000, videoBlocks({0}))}));
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(4000));  // 80 s
    // The times are compared in file order, so this also shows that the packets ascend through the
    // file although the source's Clusters do not.
    EXPECT_EQ(opusTimes(out), expectedTimes(4000));
    // The source's Clusters keep their order, and their blocks are not sorted by time.
    EXPECT_EQ(opusTimes(out, 1), (std::vector<std::int64_t>{50000, 1000, 1100, 60000}));
}

TEST_F(Remux, ElementsOrderSeekIndexCuesAndTrim) {
    const Bytes tags = el(0x1254C367, el(0x7373, {}));
    // The source has a SeekHead and Cues of its own, both empty, and its Tags come after the
    // Clusters. The copy must write a new index and move the Tags to the front.
    const Bytes source = file(concat({el(0x114D9B74, {}), info(), el(0xEC, Bytes(20, 0)), kVideoAudioTracks,
                                      cluster(0, videoBlocks({0, 40})), cluster(1000, concat({simpleBlock(1, 0, 0x00, bytesOf({1})),
                                      el(0xA0, concat({el(0xA1, bytesOf({0x81, 0, 10, 0, 5})), uintEl(0xFB, 1)}))})),
                                      el(0x1C53BB6B, {}), tags}));
    // 100 packets last 2 s, so the two source Clusters can hold them all and no audio-only Cluster
    // is added.
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(100, 500));
    // SeekHead, Void, Info, Tracks, Tags, Clusters, Cues.
    EXPECT_EQ(out.order, (std::vector<std::uint32_t>{0x114D9B74, 0xEC, 0x1549A966, 0x1654AE6B, 0x1254C367, 0x1F43B675,
                                                     0x1F43B675, 0x1C53BB6B}));
    // The seek entry of the Info written at position 200.
    const Bytes infoSeek = bytesOf({0x4D, 0xBB, 0x8B, 0x53, 0xAB, 0x84, 0x15, 0x49, 0xA9, 0x66, 0x53, 0xAC, 0x81, 0xC8});
    // The entry reads as a Seek of 11 bytes: the four-byte ID of Info, then a one-byte position,
    // 0xC8 = 200, counted from the start of the Segment's data.
    EXPECT_NE(std::search(out.bytes.begin(), out.bytes.end(), infoSeek.begin(), infoSeek.end()), out.bytes.end());
    // SeekHead and Void fill 200 bytes between them, however many entries the index has. That
    // fixed room is why Info's position is known.
    EXPECT_EQ(out.layout.level1[0].whole().size() + out.layout.level1[1].whole().size(), 200u);
    // Cues: one point per Cluster with a video keyframe, at its first one
    // (the second source Cluster has none).
    const EBMLElement& cues = out.layout.level1.back();
    const auto points = Matroska::children(out.bytes, cues.data);
    // The second source Cluster holds a SimpleBlock without the key flag and a group that refers
    // to another block, so there is no keyframe to point to.
    ASSERT_EQ(points.size(), 1u);
    // Only the last packet is a BlockGroup with DiscardPadding = 500 samples.
    std::size_t groups = 0;
    for (const auto& c : out.clusters)
        for (const auto& b : c.blocks)
            if (b.track == 2 && b.group) ++groups;
    // A SimpleBlock has no place for DiscardPadding, so the trimmed packet needs a BlockGroup and
    // the others do not.
    EXPECT_EQ(groups, 1u);
    const Block& last = out.clusters.back().blocks.back();
    EXPECT_TRUE(last.group);
    const auto header = Matroska::blockHeader(last.element, 0xA0, {2, last.element.size()});
    // 500 samples at 48 kHz are 10,416,666.67 ns, rounded to the nearest nanosecond.
    EXPECT_EQ(header->discardPadding, 10'416'667);

    // With nothing to trim, the last packet has to be a SimpleBlock like the rest.
    const auto untrimmed = remuxSynthetic(folder.path(), source, fakeEncoded(100, 0), "untrimmed.mkv");
    for (const auto& c : untrimmed.clusters)
        for (const auto& b : c.blocks)
            if (b.track == 2) {
                EXPECT_FALSE(b.group);
            }
}

TEST_F(Remux, RebuiltEntryAndBlockBytes) {
    const Bytes source = file(concat({info(), kVideoAudioTracks, cluster(0, videoBlocks({0, 20}))}));
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(3));
    const MatroskaTrackEntry& entry = out.layout.tracks[1];
    EXPECT_EQ(entry.codec, "A_OPUS");
    EXPECT_EQ(entry.language, "ger");
    EXPECT_EQ(entry.name, "Voice");
    // The source's entry had its frames' first byte stripped. The Opus packets are written whole,
    // and if the setting stayed, players would put a foreign byte before each of them.
    EXPECT_TRUE(entry.stripHeader.empty());
    // The pre-skip of 312 samples in nanoseconds: 312 / 48,000 s = 6.5 ms.
    EXPECT_EQ(entry.codecDelay, 6'500'000u);
    // Rate and channels come from the new audio, not from the 44.1 kHz stereo entry of the source.
    EXPECT_EQ(entry.sampleRate, 48000.0);
    EXPECT_EQ(entry.channels, 1);
    // The strict walk is used so that a badly rebuilt entry fails here and is not cut short
    // without notice.
    const auto fields = Matroska::strictChildren(out.bytes, entry.element.data);
    for (const EBMLElement& f : fields) {
        // The old codec's name and frame duration would be wrong for Opus, so neither may be
        // carried over.
        EXPECT_NE(f.id, 0x258688u);  // CodecName
        EXPECT_NE(f.id, 0x23E383u);  // DefaultDuration
    }
    EXPECT_EQ(fields[1].id, 0x73C5u);  // TrackUID kept in place
    // Track 1's entry is byte for byte the source's.
    const auto sourceLayout = Matroska::scanLayout(source, true);
    const auto sourceEntry = sourceLayout.tracks[0].element.whole();
    const auto outEntry = out.layout.tracks[0].element.whole();
    // An untouched track is copied and not rebuilt, which also preserves fields the reader does
    // not know.
    EXPECT_TRUE(sameBytes(source, sourceEntry, out.bytes, outEntry));
    // Packet 1 (3 bytes) at 20 ms in a Cluster at 0.
    EXPECT_EQ(out.clusters[0].blocks[2].element, bytesOf({0xA3, 0x87, 0x82, 0x00, 0x14, 0x80, 0xF8, 1, 1}));
}

TEST_F(Remux, AudioOnlySourceCuesEveryOpusCluster) {
    // The only entry has track number 2. Numbers are not positions in the list, and the
    // replacement has to look the track up by number.
    const Bytes tracks = el(0x1654AE6B, trackEntry(2, 2, "A_AC3"));
    const Bytes source = file(concat({info(), tracks, cluster(0, simpleBlock(2, 0, 0x80, bytesOf({1}))), cluster(2000, {})}));
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(2000));  // 40 s
    const auto points = Matroska::children(out.bytes, out.layout.level1.back().data);
    std::size_t opusClusters = 0;
    for (const auto& c : out.clusters) opusClusters += c.blocks.empty() ? 0 : 1;
    // Without video there are no keyframes to index, so each Cluster that holds packets gets a cue
    // point instead. Empty Clusters are not counted.
    EXPECT_EQ(points.size(), opusClusters);
    EXPECT_EQ(opusTimes(out), expectedTimes(2000));
}

// A source that states no length gets a Duration in its copy: the end of the
// longest of its tracks, the cleaned audio's included.
TEST_F(Remux, LengthlessSourceStatesTheEndOfItsContent) {
    // Builds the track list with extra fields for the video entry and, if given, a further track.
    const auto tracksWith = [](const Bytes& videoExtra, const Bytes& more = {}) {
        return el(0x1654AE6B, concat({trackEntry(1, 1, "V_VP8", videoExtra), trackEntry(2, 2, "A_OPUS"), more}));
    };
    const Bytes plainTracks = tracksWith({});
    const Bytes frame40ms = uintEl(0x23E383, 40'000'000);
    // The last frame states no duration and is taken to last as long as the one before it: 66 + 33
    // = 99 ticks. Three packets of audio end earlier, at 53.5.
    const Bytes gaps = cluster(0, videoBlocks({0, 33, 66}));  // no DefaultDuration: the last gap again
    // A block of three Xiph-laced frames.
    const Bytes laced = simpleBlock(1, 100, 0x82, bytesOf({2, 1, 1, 7, 8, 9}));
    // A subtitle on track 3 at 50 that states 500 ticks and so ends at 550, long after the last
    // picture.
    const Bytes subtitle = el(0xA0, concat({el(0xA1, bytesOf({0x83, 0, 50, 0, 'H', 'i'})), uintEl(0x9B, 500)}));
    // Starts with a checksum and ends with a Void. The copy leaves out both; a checksum over the
    // old content would no longer match once a Duration is added.
    const Bytes recorderInfo = el(0x1549A966, concat({el(0xBF, bytesOf({1, 2, 3, 4})), uintEl(0x2AD7B1, 1'000'000),
                                                      stringEl(0x4D80, "Recorder"), stringEl(0x5741, "Recorder"),
                                                      el(0xEC, Bytes(3, 0))}));
    const Bytes zeroDuration = el(0x1549A966, concat({uintEl(0x2AD7B1, 1'000'000), floatEl(0x4489, 0)}));
    struct Case {
        const char* what;
        Bytes source;
        std::size_t packets;  // 20 ms each; the audio lasts packets x 20 ms - 6.5 ms
        double ticks;
        std::vector<std::uint32_t> infoIDs;  // the copy's Info children, when looked at
    };
    // Two more sums: 50 packets give 1000 - 6.5 = 993.5 ticks. With ticks of a microsecond, 5
    // packets give 93,500, later than the picture's end at 40,000 + 20,000.
    const std::vector<Case> cases = {
        {"frames without DefaultDuration", file(concat({info(1'000'000, 0), plainTracks, gaps})), 3, 99,
         {0x2AD7B1, 0x4489}},
        {"DefaultDuration per laced frame", file(concat({info(1'000'000, 0), tracksWith(frame40ms),
                                                         cluster(0, concat({videoBlocks({0}), laced}))})),
         3, 220, {}},
        {"a BlockDuration outlasting the picture",
         file(concat({info(1'000'000, 0), tracksWith({}, trackEntry(3, 17, "S_TEXT/UTF8")),
                      cluster(0, concat({videoBlocks({0, 40}), subtitle}))})),
         3, 550, {}},
        {"audio outlasting the picture", file(concat({info(1'000'000, 0), plainTracks, cluster(0, videoBlocks({0, 20}))})),
         50, 993.5, {}},
        {"microsecond ticks", file(concat({info(1000, 0), plainTracks, cluster(0, videoBlocks({0, 20000})),
                                           cluster(40000, videoBlocks({0}))})),
         5, 93500, {}},
        {"a Duration of 0 is none", file(concat({zeroDuration, plainTracks, gaps})), 3, 99, {0x2AD7B1, 0x4489}},
        {"a recorder's Info", file(concat({recorderInfo, plainTracks, gaps})), 3, 99, {0x2AD7B1, 0x4D80, 0x5741, 0x4489}},
        {"no Info", file(concat({plainTracks, gaps})), 3, 99, {0x2AD7B1, 0x4D80, 0x5741, 0x4489}},
    };
    // Numbers the outputs across both loops of this test, as an existing file would be refused.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto name = "lengthless-" + std::to_string(n++) + ".mkv";
        const auto out = remuxSynthetic(folder.path(), c.source, fakeEncoded(c.packets), name.c_str());
        ASSERT_TRUE(out.layout.info);
        const auto stated = Matroska::statedDuration(out.bytes, *out.layout.info);
        ASSERT_TRUE(stated);
        // The Duration is compared in ticks, the unit in which it is stored, and may have a
        // fraction.
        EXPECT_NEAR(*stated, c.ticks, 1e-9);
        std::vector<std::uint32_t> ids;
        for (const EBMLElement& child : Matroska::strictChildren(out.bytes, out.layout.info->data)) ids.push_back(child.id);
        // Exactly one Duration: a stated value of 0 has to be replaced, not joined by a second
        // element.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x4489u), 1);
        if (!c.infoIDs.empty()) {
            EXPECT_EQ(ids, c.infoIDs);
        }
        // Places 0 and 1 are the SeekHead and the Void that fills its room.
        EXPECT_EQ(out.order[2], 0x1549A966u);  // in its place after the seek room
    }

    // A stated Duration the content bears out is the source's business: its
    // Info is copied as it is. One beyond the content (a file cut short)
    // is put right in place, the rest of the Info unchanged.
    for (const double duration : {150.0, 1000.0}) {
        SCOPED_TRACE(duration);
        // The content ends at tick 99, before either stated value. 150 is near enough to be left
        // as it is, 1000 is not.
        const Bytes stated = file(concat({info(1'000'000, duration), plainTracks, gaps}));
        const auto out = remuxSynthetic(folder.path(), stated, fakeEncoded(3), ("stated-" + std::to_string(n++) + ".mkv").c_str());
        const auto sourceInfo = Matroska::scanLayout(stated, true).info->whole();
        const auto copyInfo = out.layout.info->whole();
        // The corrected Duration takes as many bytes as the old one, so the Info keeps its size.
        EXPECT_EQ(copyInfo.size(), sourceInfo.size());
        EXPECT_EQ(*Matroska::statedDuration(out.bytes, *out.layout.info), duration == 150.0 ? 150.0 : 99.0);
        EXPECT_EQ(sameBytes(stated, sourceInfo, out.bytes, copyInfo), duration == 150.0);
    }
}

TEST_F(Remux, WriterFailures) {
    Bytes manyTags;
    // An entry for a four-byte ID takes at least 14 bytes, so twenty of them need 280 and the room
    // before Info is 200.
    for (int i = 0; i < 20; ++i) appendBytes(manyTags, el(0x1254C367, {}));
    const Bytes source = file(concat({info(), kVideoAudioTracks, cluster(0, {}), manyTags}));
    try {
        remuxSynthetic(folder.path(), source, fakeEncoded(3));
        ADD_FAILURE();
    } catch (const MatroskaFailure& failure) {
        EXPECT_EQ(failure, MatroskaFailure::outputCheckFailed("seek index too large"));
    }
    const Bytes plain = file(concat({info(), kVideoAudioTracks, cluster(0, {})}));
    try {
        // Track 1 exists but is video, so there is no audio to replace under that number.
        Matroska::writeReplacingAudio(plain, 1, fakeEncoded(3), folder.path() / "video.mkv", neverCancelled);
        ADD_FAILURE();
    } catch (const MatroskaFailure& failure) {
        EXPECT_EQ(failure, MatroskaFailure::noAudio());
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "video.mkv"));  // nothing written before the lookup
    // A file that is already there must stop the writer, even if it is empty.
    writeFile(folder.path() / "taken.mkv", {});
    try {
        Matroska::writeReplacingAudio(plain, 2, fakeEncoded(3), folder.path() / "taken.mkv", neverCancelled);
        ADD_FAILURE();
    } catch (const MatroskaFailure& failure) {
        EXPECT_EQ(failure, MatroskaFailure::damaged("could not create the output"));
    }
    EXPECT_TRUE(readFile(folder.path() / "taken.mkv").empty());  // never replaced
}

// A real file and the track to replace in it. The track number is Matroska's, while audioIndex is
// how ffmpeg counts, so two_audio.mkv has track 3 as audio stream 1. Frames are counted per
// channel at 48 kHz.
struct Fixture {
    const char* name;
    std::int32_t track;
    int audioIndex;  // of the replaced track among the audio streams
    int channels;
    std::int64_t frames;
};

TEST_F(Remux, FixturesKeepEveryOtherTrackAndDecodeExactly) {
    const Fixture cases[] = {{"h264_aac_srt.mkv", 2, 0, 2, 144000},
                             {"vp9_vorbis.webm", 2, 0, 1, 143500},
                             {"two_audio.mkv", 3, 1, 2, 150000},
                             {"live.webm", 2, 0, 1, 100000}};
    for (const Fixture& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = fixture(c.name);
        const auto cleaned = folder.path() / (std::string(c.name) + ".wav");
        writeCleanedAudio(cleaned, c.channels, c.frames);
        const auto output = folder.path() / (std::string("out-") + c.name);
        // The check's own decode is shown once, at the copy's length.
        int shown = 0;
        // The decoded file is opened inside the callback because the check removes its scratch
        // folder afterwards.
        Matroska::replaceAudio(source, c.track, cleaned, output, 128000, neverCancelled, [&](const std::filesystem::path& decoded) {
            ++shown;
            EXPECT_EQ(media::AudioFileReader(decoded).frames(), c.frames);
            EXPECT_EQ(media::AudioFileReader(decoded).channels(), c.channels);
        });
        // Without this count, the expectations in the callback would pass unnoticed if it were not
        // called.
        EXPECT_EQ(shown, 1);

        const MatroskaInfo before = Matroska::info(source);
        const MatroskaInfo after = Matroska::info(output);
        EXPECT_EQ(after.docType, before.docType);
        // A stated length is the source's: its Info is copied byte for byte.
        const Bytes sourceBytes = readFile(source);
        const auto sourceInfo = Matroska::scanLayout(sourceBytes, true).info;
        ASSERT_TRUE(sourceInfo);
        // live.webm states no length and gets a Duration in its copy, so its Info cannot be
        // identical.
        if (Matroska::statedDuration(sourceBytes, *sourceInfo)) {
            const Bytes outputBytes = readFile(output);
            const auto outputInfo = Matroska::scanLayout(outputBytes, true).info;
            ASSERT_TRUE(outputInfo);
            EXPECT_TRUE(sameBytes(sourceBytes, sourceInfo->whole(), outputBytes, outputInfo->whole()));
        }
        ASSERT_EQ(after.tracks.size(), before.tracks.size());
        for (std::size_t i = 0; i < before.tracks.size(); ++i) {
            // The replaced track is different by design. Its codec and channels are looked at, and
            // the comparisons below are for the tracks that must not change.
            if (before.tracks[i].number == c.track) {
                EXPECT_EQ(after.tracks[i].codec, "A_OPUS");
                EXPECT_EQ(after.tracks[i].channels, c.channels);
                continue;
            }
            EXPECT_EQ(after.tracks[i], before.tracks[i]);
            // Hashes the packets without decoding them and lists their timestamps. With -copyts
            // ffmpeg does not shift the times, so a block moved in time gives a different text as
            // well as one with changed bytes.
            const std::string map = " -map 0:" + std::to_string(i) + " -c copy -f framemd5 -";
            const std::string theirs = capture("ffmpeg -nostdin -v error -copyts -i " + quoted(source) + map);
            // If ffmpeg failed on both files, two empty texts would compare equal, so the source's
            // has to contain something.
            ASSERT_FALSE(theirs.empty());
            EXPECT_EQ(capture("ffmpeg -nostdin -v error -copyts -i " + quoted(output) + map), theirs) << "stream " << i;
        }
        const std::string info = capture("mkvinfo " + quoted(output) + " 2>&1");
        EXPECT_EQ(info.find("Error"), std::string::npos) << info;
        EXPECT_EQ(run("mkvinfo " + quoted(output)), 0);
        const auto decoded = ffmpegSamples(output, "0:a:" + std::to_string(c.audioIndex));
        // ffmpeg returns interleaved samples, hence the factor. An exact count shows that the
        // delay at the start and the trim at the end are both honoured by another decoder.
        EXPECT_EQ(static_cast<std::int64_t>(decoded.size()), c.frames * c.channels);
    }
    EXPECT_FALSE(checkFoldersLeft());
}

// mkvinfo's reading of a file's index: the file offset of every Cluster with
// the time of its first key block of each track, and the cue points.
struct IndexView {
    // A cue point with its position already turned into an offset in the file, so it can be looked
    // up among the Clusters directly.
    struct Cue {
        double seconds = 0;
        std::int64_t track = 0;
        std::int64_t clusterAt = 0;  // file offset of the Cluster named
    };
    std::map<std::int64_t, std::map<std::int64_t, double>> firstKey;  // Cluster offset -> track -> seconds
    std::vector<Cue> cues;
    // The unparsed output, kept so that a test can search it for errors and show it on failure.
    std::string text;
};

double clockSeconds(const std::string& h, const std::string& m, const std::string& s) {
    return std::stod(h) * 3600 + std::stod(m) * 60 + std::stod(s);
}

// Reads mkvinfo's listing line by line. A block line belongs to the Cluster line last seen, and a
// cue's time and track are remembered until its position arrives, so the result depends on the
// order in which mkvinfo prints them.
IndexView mkvinfoIndex(const std::filesystem::path& path) {
    IndexView view;
    view.text = capture("mkvinfo -a -P -z " + quoted(path));
    const std::regex segment(R"(^\+ Segment: .* at (\d+) size (\d+) data size (\d+))");
    const std::regex cluster(R"(^\|\+ Cluster at (\d+))");
    const std::regex key(R"(Simple block: key, track number (\d+), .*timestamp (\d+):(\d+):([\d.]+))");
    const std::regex time(R"(Cue time: (\d+):(\d+):([\d.]+))");
    const std::regex track(R"(Cue track: (\d+))");
    const std::regex position(R"(Cue cluster position: (\d+))");
    std::int64_t dataStart = 0, clusterAt = -1;
    IndexView::Cue cue;
    std::istringstream lines(view.text);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, m, segment)) {
            // Cue positions count from the start of the Segment's data. Total size less data size
            // is the length of the Segment's header, so a Segment at 40 of size 1012 with 1000
            // bytes of data has its data at 52.
            dataStart = std::stoll(m[1]) + std::stoll(m[2]) - std::stoll(m[3]);
        } else if (std::regex_search(line, m, cluster)) {
            clusterAt = std::stoll(m[1]);
        } else if (std::regex_search(line, m, key)) {
            // try_emplace leaves an existing entry alone, so the first key block of a track in a
            // Cluster is the one kept.
            view.firstKey[clusterAt].try_emplace(std::stoll(m[1]), clockSeconds(m[2], m[3], m[4]));
        } else if (std::regex_search(line, m, time)) {
            cue.seconds = clockSeconds(m[1], m[2], m[3]);
        } else if (std::regex_search(line, m, track)) {
            cue.track = std::stoll(m[1]);
        } else if (std::regex_search(line, m, position)) {
            cue.clusterAt = dataStart + std::stoll(m[1]);
            // The position completes a point, and so it is stored here.
            view.cues.push_back(cue);
        }
    }
    return view;
}

// The length ffprobe reports in seconds, or 0 where it knows none. The test below uses that 0 to
// make sure its fixtures really state no length.
double ffprobeDuration(const std::filesystem::path& path) {
    const std::string shown =
        capture("ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 " + quoted(path));
    return shown.empty() || shown.starts_with("N/A") ? 0 : std::stod(shown);
}

// A copy of a recording that states no length (written to a pipe, live, or
// by a browser's recorder) states the length of its content and indexes its
// video's keyframes, so that players show its length and seek in it.
TEST_F(Remux, LengthlessRecordingsCopyWithDurationAndCues) {
    struct Case {
        const char* name;
        std::int32_t track;
        std::int64_t videoTrack;
        std::int64_t frames;  // of the cleaned audio
        double seconds;       // the content: the longer of the picture and the audio
    };
    // At 48 kHz, 96,000 frames are 2 s and 120,000 are 2.5 s. In the last two rows the audio lasts
    // about 2.08 s and 1.5 s, so the picture decides the length.
    const Case cases[] = {{"pipe.webm", 1, 2, 96000, 2.0},       // Clusters of known size
                          {"pipe.webm", 1, 2, 120000, 2.5},      // audio outlasts the picture
                          {"live.webm", 2, 1, 100000, 3.0},      // unknown-size Clusters
                          {"pipe_live.mkv", 2, 1, 72000, 2.0}};  // Matroska, unknown-size Clusters
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.frames) + " frames");
        const auto source = fixture(c.name);
        // A fixture that stated a length would make the rest of the test prove nothing.
        ASSERT_EQ(ffprobeDuration(source), 0) << "the fixture states a length";
        const auto cleaned = folder.path() / ("cleaned-" + std::to_string(n) + ".wav");
        writeCleanedAudio(cleaned, 1, c.frames);
        const auto output = folder.path() / ("copy-" + std::to_string(n++) + "-" + c.name);
        Matroska::replaceAudio(source, c.track, cleaned, output, 96000);

        // One frame at 25 frames per second is allowed as a difference.
        EXPECT_NEAR(ffprobeDuration(output), c.seconds, 1.0 / 25);
        const auto identified = nlohmann::json::parse(capture("mkvmerge -J " + quoted(output)));
        EXPECT_TRUE(identified["errors"].empty() && identified["warnings"].empty()) << identified.dump();
        // mkvmerge gives nanoseconds. If it reports no duration, the default of 0 makes this fail
        // with a readable value instead of an exception.
        EXPECT_NEAR(identified["container"]["properties"].value("duration", 0.0) / 1e9, c.seconds, 1.0 / 25);
        // Every cue point names a Cluster of the copy at its first video
        // keyframe; a Cluster a second long gives one per second or so.
        const IndexView index = mkvinfoIndex(output);
        EXPECT_EQ(index.text.find("Error"), std::string::npos) << index.text;
        EXPECT_EQ(run("mkvinfo " + quoted(output)), 0);
        EXPECT_GE(index.cues.size(), 2u);
        for (const IndexView::Cue& cue : index.cues) {
            EXPECT_EQ(cue.track, c.videoTrack);
            // The offset has to match a Cluster's start exactly, as a player jumps there and
            // expects an element ID.
            const auto at = index.firstKey.find(cue.clusterAt);
            ASSERT_NE(at, index.firstKey.end()) << "no Cluster at " << cue.clusterAt;
            // Checked first, since a Cluster without a key block of the video track would make the
            // lookup below throw.
            ASSERT_TRUE(at->second.count(c.videoTrack));
            EXPECT_NEAR(at->second.at(c.videoTrack), cue.seconds, 1e-6);
        }
        // Seeking to the middle decodes the picture there.
        const double middle = std::min(c.seconds, 2.0) / 2 + 0.3;
        // showinfo prints to the error stream, which is why it is redirected. With -copyts the
        // printed time is on the file's own clock and can be compared with the time asked for.
        const std::string shown = capture("(ffmpeg -nostdin -copyts -ss " + std::to_string(middle) + " -i " +
                                          quoted(output) + " -map 0:v -frames:v 1 -vf showinfo -f null - 2>&1)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(shown, m, std::regex(R"(pts_time:([\d.]+))"))) << shown;
        EXPECT_NEAR(std::stod(m[1]), middle, 1.0 / 25);
    }
    EXPECT_FALSE(checkFoldersLeft());
}

// Damaged copies of a good output, and what the check says of each.
TEST_F(Remux, CheckRefusesDamagedOutputs) {
    const auto source = fixture("h264_aac_srt.mkv");
    const auto cleaned = folder.path() / "cleaned.wav";
    writeCleanedAudio(cleaned, 2, 144000);
    const OpusFile::Encoded encoded = OpusFile::encodeFile(cleaned, 128000);
    const auto good = folder.path() / "good.mkv";
    // The digests of the untouched tracks come from the writer. The check compares the finished
    // file with them and does not need the source again.
    const Matroska::TrackDigests digests = [&] {
        const Bytes bytes = readFile(source);
        return Matroska::writeReplacingAudio(bytes, 2, encoded, good, neverCancelled);
    }();
    // The undamaged copy must pass first, otherwise the refusals below could have another cause.
    Matroska::verifyReplacedAudio(good, 2, digests, encoded.packets.size(), encoded.frames, neverCancelled);

    const Output out = readOutput(good);
    // Offsets of the first video block's last byte and of the first Opus
    // SimpleBlock, found in the output.
    std::size_t videoByte = 0, opusBlock = 0, opusTime = 0, codecID = 0;
    for (const EBMLElement& element : out.layout.level1) {
        if (element.id != 0x1F43B675) continue;
        for (const EBMLElement& child : Matroska::children(out.bytes, element.data)) {
            const auto header = Matroska::blockHeader(out.bytes, child.id, child.data);
            if (!header) continue;
            // The last byte is frame data, so changing it leaves the structure readable and only
            // the content differs.
            if (header->track == 1 && !videoByte) videoByte = child.data.end - 1;
            // It has to be a SimpleBlock, because its one-byte ID is overwritten further down.
            if (header->track == 2 && !opusBlock && child.id == 0xA3) {
                opusBlock = child.start;
                // Behind the one-byte track number comes the high byte of the relative time.
                // Setting it to 1 moves the block at time 0 to tick 256.
                opusTime = child.data.start + 1;
            }
        }
    }
    const Bytes a_opus = text("A_OPUS");
    codecID = static_cast<std::size_t>(std::search(out.bytes.begin(), out.bytes.end(), a_opus.begin(), a_opus.end()) - out.bytes.begin());
    ASSERT_TRUE(videoByte && opusBlock && codecID < out.bytes.size());
    // The Duration of Info (ID 0x4489, a one-byte size of 4 or 8).
    const Bytes durationID{0x44, 0x89};
    const auto duration = static_cast<std::size_t>(
        std::search(out.bytes.begin(), out.bytes.end(), durationID.begin(), durationID.end()) - out.bytes.begin());
    ASSERT_LT(duration + 3, out.bytes.size());
    // The width is checked because an edit below overwrites the first byte of the value.
    ASSERT_TRUE(out.bytes[duration + 2] == 0x84 || out.bytes[duration + 2] == 0x88);
    // The last bytes of the first cue point's CueTime and CueClusterPosition,
    // and of the Info's seek entry.
    std::size_t cueTime = 0, cuePosition = 0;
    for (const EBMLElement& element : out.layout.level1) {
        if (element.id != 0x1C53BB6B) continue;
        const EBMLElement point = Matroska::children(out.bytes, element.data).front();
        for (const EBMLElement& field : Matroska::children(out.bytes, point.data)) {
            // Numbers are big-endian, so the last byte is the lowest: adding one moves the time by
            // a single tick, and the position below by a single byte.
            if (field.id == 0xB3) cueTime = field.data.end - 1;
            if (field.id != 0xB7) continue;
            for (const EBMLElement& at : Matroska::children(out.bytes, field.data))
                if (at.id == 0xF1) cuePosition = at.data.end - 1;
        }
    }
    // The last of these eleven bytes is the position, 200.
    const Bytes infoSeek = bytesOf({0x53, 0xAB, 0x84, 0x15, 0x49, 0xA9, 0x66, 0x53, 0xAC, 0x81, 0xC8});
    const auto infoSeekAt = static_cast<std::size_t>(
        std::search(out.bytes.begin(), out.bytes.end(), infoSeek.begin(), infoSeek.end()) - out.bytes.begin());
    ASSERT_TRUE(cueTime && cuePosition && infoSeekAt < out.bytes.size());
    // Takes the undamaged byte plus one as an edit. A byte of 255 wraps to 0, which is a change as
    // well.
    const auto plusOne = [&](std::size_t at) { return std::pair{at, static_cast<std::uint8_t>(out.bytes[at] + 1)}; };

    struct Case {
        const char* what;
        // Offsets and new values, applied to a fresh copy. The size of the file does not change,
        // so all other offsets stay valid.
        std::vector<std::pair<std::size_t, std::uint8_t>> edits;
        // The length the check is told to expect. One row leaves the file intact and passes a
        // length that is one frame too long.
        std::int64_t frames;
        const char* detail;
    };
    const std::uint8_t voidID = 0xEC;
    // Turning a block's ID into Void keeps the file well formed and hides one packet. The row with
    // two kinds of damage fixes the order of the answers: changes to other tracks are named first.
    // Setting the Duration's first byte to 0x47 raises its exponent, which gives a length far
    // beyond the content.
    const Case cases[] = {
        {"video byte changed", {{videoByte, static_cast<std::uint8_t>(out.bytes[videoByte] ^ 1)}}, encoded.frames,
         "other tracks changed"},
        {"Opus block removed", {{opusBlock, voidID}}, encoded.frames, "audio packets missing"},
        {"both", {{opusBlock, voidID}, {videoByte, static_cast<std::uint8_t>(out.bytes[videoByte] ^ 1)}}, encoded.frames,
         "other tracks changed"},
        {"codec renamed", {{codecID + 5, 'X'}}, encoded.frames, "cleaned audio track missing"},
        {"first Opus block late", {{opusTime, 1}}, encoded.frames, "cleaned audio has the wrong length"},
        {"wrong length", {}, encoded.frames + 1, "cleaned audio has the wrong length"},
        // The copy states its length and indexes its keyframes where they are.
        {"Duration renamed", {{duration + 1, 0x61}}, encoded.frames, "length not stated"},
        {"cue point moved", {plusOne(cuePosition)}, encoded.frames, "seek index wrong"},
        {"cue point's time changed", {plusOne(cueTime)}, encoded.frames, "seek index wrong"},
        {"Info's seek entry moved", {plusOne(infoSeekAt + infoSeek.size() - 1)}, encoded.frames, "seek index wrong"},
        // What reading rejects in the copy is the copy's fault, said so.
        {"stated duration far beyond its blocks", {{duration + 3, 0x47}}, encoded.frames,
         "the file ends before its stated duration"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = out.bytes;
        for (const auto& [at, value] : c.edits) bytes[at] = value;
        const auto damaged = folder.path() / ("damaged-" + std::to_string(n++) + ".mkv");
        writeFile(damaged, bytes);
        try {
            Matroska::verifyReplacedAudio(damaged, 2, digests, encoded.packets.size(), c.frames, neverCancelled);
            ADD_FAILURE() << "passed";
        } catch (const MatroskaFailure& failure) {
            EXPECT_EQ(failure, MatroskaFailure::outputCheckFailed(c.detail));
        }
        // The check judges a file and must neither repair nor remove it, even when it refuses.
        EXPECT_EQ(readFile(damaged), bytes);  // the check leaves the file alone
    }
    EXPECT_FALSE(checkFoldersLeft());
}

TEST_F(Remux, CancellationAndEncoderFailures) {
    // A type known only to this test, so that catching it shows the callback's own exception came
    // through unchanged.
    struct Stop {};
    const auto cleaned = folder.path() / "cleaned.wav";
    writeCleanedAudio(cleaned, 2, 48000);
    int calls = 0;
    // The first three calls return and the fourth throws, so the stop comes while the work is
    // under way and not before it starts.
    EXPECT_THROW(Matroska::replaceAudio(fixture("vp9_opus.webm"), 2, cleaned, folder.path() / "out.webm", 96000,
                                        [&] {
                                            if (++calls > 3) throw Stop{};
                                        }),
                 Stop);
    // A file at 96 kHz, which the Opus encoder refuses. The block around the writer ends before
    // the file is used, so it is complete by then.
    const auto mono96k = folder.path() / "96k.wav";
    {
        media::AudioFileWriter writer(mono96k, media::AudioFileType::wav, 1, 96000.0);
        writer.writeSilence(100);
        writer.close();
    }
    EXPECT_THROW(Matroska::replaceAudio(fixture("vp9_opus.webm"), 2, mono96k, folder.path() / "never.webm", 96000),
                 OpusFileFailure);
    // The encoder failed before an output was created, so there is nothing to clean up.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "never.webm"));
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

using namespace mkvtest;

// Noise: no stretch of it is like another, so a shift shows as a lag.
void writeNoise(const std::filesystem::path& path, std::int64_t frames, std::int64_t shift) {
    // Writes mono noise at 48 kHz that starts shift samples into a fixed sequence. Files made with
    // different shifts hold the same sound moved in time: 240 samples are 5 ms. The shift must not
    // be negative, since it is added to the index.
    media::AudioFileWriter writer(path, media::AudioFileType::wav, 1, 48000.0);
    std::vector<std::vector<float>> planar(1, std::vector<float>(static_cast<std::size_t>(frames)));
    // The fixed start value makes each call produce the same sequence, which the comparison of two
    // files depends on.
    std::uint32_t state = 12345;
    std::vector<float> noise(static_cast<std::size_t>(frames + shift));
    // The unsigned product wraps around, as intended. The upper 24 bits divided by 2^24 give a
    // value from 0 to below 1, scaled to between -0.3 and 0.3.
    for (float& v : noise) v = static_cast<float>((state = state * 1664525u + 1013904223u) >> 8) / 16777216.0f * 0.6f - 0.3f;
    for (std::int64_t i = 0; i < frames; ++i) planar[0][static_cast<std::size_t>(i)] = noise[static_cast<std::size_t>(i + shift)];
    writer.write(planar);
    writer.close();
}

TEST_F(Remux, CheckProvesTheCleanedAudioIsOnTheSourcesClock) {
    const Bytes bytes = readFile(fixture("vp9_opus.webm"));
    const Matroska::Layout layout = Matroska::scanLayout(bytes, true);
    // Where the replaced track lies on the source's clock. The writer and the check are given the
    // same value, and the cases below alter the copy handed to the check.
    const Matroska::CopyTiming timing = Matroska::copyTiming(bytes, layout, 2);
    const auto cleaned = folder.path() / "cleaned.wav", shifted = folder.path() / "shifted.wav";
    writeNoise(cleaned, 48000, 0);
    writeNoise(shifted, 48000, 240);  // 5 ms off
    const OpusFile::Encoded encoded = OpusFile::encodeFile(cleaned, 128000);
    const auto good = folder.path() / "good.webm";
    const auto digests = Matroska::writeReplacingAudio(bytes, layout, 2, encoded, timing, good, neverCancelled);
    // The file, digests and counts stay the same and only the claimed origin varies, so a refusal
    // below is due to that claim.
    const auto verify = [&](const Matroska::CleanedOrigin& origin) {
        Matroska::verifyReplacedAudio(good, 2, digests, encoded.packets.size(), encoded.frames, neverCancelled, {}, origin);
    };
    EXPECT_NO_THROW(verify({timing, cleaned, encoded.samples}));

    // A copy that kept only the first second of two cleaned ones, and one
    // that leaves out sound before its track's first sample (a garbled
    // block time taken for the file's start): neither covers the recording.
    const auto twice = folder.path() / "twice.wav", noisyLead = folder.path() / "lead.wav";
    // Two seconds from the same start value, so the first second equals the cleaned audio. Nothing
    // is out of step, and the missing second is all that can be noticed.
    writeNoise(twice, 96000, 0);
    {
        media::AudioFileReader from(cleaned);
        media::AudioFileWriter writer(noisyLead, media::AudioFileType::wav, 1, 48000.0);
        // 100 ms of a constant level, followed by the cleaned audio unchanged.
        writer.write(std::vector<std::vector<float>>{std::vector<float>(4800, 0.25f)});
        writer.write(from.read(0, from.frames()));
        writer.close();
    }
    Matroska::CopyTiming led = timing;
    // Both fields describe the same 100 ms: 4800 frames at 48 kHz, and an origin 100,000,000 ns
    // earlier. Changing one alone would test a contradiction instead of lost sound.
    led.leadFrames = 4800;
    led.originNanoseconds -= 100'000'000;

    Matroska::CopyTiming late = timing;
    late.originNanoseconds += 50'000'000;
    std::vector<int> longer = encoded.samples;
    // Claims 960 samples more for one packet, so the packets behind it are expected 20 ms later
    // than the copy has them.
    longer[10] += 960;
    struct Case {
        const char* what;
        Matroska::CleanedOrigin origin;
        const char* detail;
    };
    // The rows cover three different answers: a track that starts at the wrong time, sound that is
    // shifted inside the track, and sound that is absent from the copy.
    const Case cases[] = {
        {"the track starts 50 ms from where the source's did", {late, cleaned, encoded.samples}, "cleaned audio has the wrong length"},
        {"the decode 5 ms off the cleaned audio", {timing, shifted, encoded.samples}, "cleaned audio out of step with the picture"},
        {"packets after the tenth 20 ms early", {timing, cleaned, longer}, "cleaned audio out of step with the picture"},
        {"a second of two cleaned ones", {timing, twice, encoded.samples}, "cleaned audio left out of the copy"},
        {"sound before the track's first sample left out", {led, noisyLead, encoded.samples}, "cleaned audio left out of the copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            verify(c.origin);
            ADD_FAILURE() << "passed";
        } catch (const MatroskaFailure& failure) {
            EXPECT_EQ(failure, MatroskaFailure::outputCheckFailed(c.detail));
        }
    }
    EXPECT_FALSE(checkFoldersLeft());
}

// Runs the function and returns the sentence the user would see. The base class is caught, so the
// comparison works for the failures of other parts too, and the text for success equals no real
// sentence.
std::string failureText(const std::function<void()>& f) {
    try {
        f();
    } catch (const Failure& failure) {
        return failure.description();
    }
    return "(no failure)";
}

TEST_F(Remux, CopiesTheCheckWouldRefuseAreRefusedFirst) {
    // Dozens of Tags overflow the seek index; a track that is not audio has
    // nothing to replace.
    Bytes tags;
    // Twelve index entries of at least 14 bytes take 168 of the 200 bytes before Info, and the
    // remaining entries no longer fit beside them.
    for (int i = 0; i < 12; ++i) appendBytes(tags, el(0x1254C367, el(0x7373, {})));
    const Bytes source = file(concat({info(), kVideoAudioTracks, cluster(0, concat({videoBlocks({0}), simpleBlock(2, 0, 0x80, bytesOf({9}))})),
                                      tags}));
    const auto path = folder.path() / "tagged.mkv";
    writeFile(path, source);
    // The answer has to be the writer's own sentence, given from the source alone, before any
    // audio is encoded or a copy is written.
    EXPECT_EQ(failureText([&] { Matroska::requireCopyable(path, 2); }),
              MatroskaFailure::outputCheckFailed("seek index too large").description());
    // The same file with the video track: the missing audio is reported, not the full seek index,
    // so the track is looked up first.
    EXPECT_EQ(failureText([&] { Matroska::requireCopyable(path, 1); }), MatroskaFailure::noAudio().description());
}

}  // namespace
}  // namespace bc
