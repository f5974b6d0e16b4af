// The audio-replacing remux and its check: placement rules on synthetic
// sources, real fixtures against ffmpeg (framemd5 per stream, Opus decode)
// and mkvinfo, and damaged outputs that the check must refuse.

#include <gtest/gtest.h>

#include <cstdlib>

#include "MatroskaTestSupport.h"
#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaReader.h"
#include "containers/Matroska/MatroskaRemux.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/media/AudioFile.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

using namespace mkvtest;

class Remux : public ::testing::Test {
protected:
    void SetUp() override {
        // The check's own scratch folders go here, so the test sees them.
        const char* old = std::getenv("TMPDIR");
        oldTmp_ = old ? old : "";
        hadTmp_ = old != nullptr;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    void TearDown() override {
        if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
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
    OpusFile::Encoded encoded;
    encoded.head.channels = 1;
    encoded.head.preSkip = 312;
    for (std::size_t i = 0; i < packets; ++i) {
        Bytes packet(static_cast<std::size_t>(packetBytes), static_cast<std::uint8_t>(i));
        packet[0] = 0xF8;
        encoded.packets.push_back(packet);
        encoded.samples.push_back(960);
    }
    encoded.frames = static_cast<std::int64_t>(packets) * 960 - 312 - trimSamples;
    return encoded;
}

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
struct Output {
    Bytes bytes;
    Matroska::Layout layout;
    std::vector<OutCluster> clusters;
    std::vector<std::uint32_t> order;  // level-1 IDs in order
};

Output readOutput(const std::filesystem::path& path) {
    Output out;
    out.bytes = readFile(path);
    out.layout = Matroska::scanLayout(out.bytes, true);
    for (const EBMLElement& element : out.layout.level1) {
        out.order.push_back(element.id);
        if (element.id != 0x1F43B675) continue;
        OutCluster cluster{static_cast<std::int64_t>(Matroska::clusterTimestamp(out.bytes, element.data)), {}};
        for (const EBMLElement& child : Matroska::children(out.bytes, element.data)) {
            const auto header = Matroska::blockHeader(out.bytes, child.id, child.data);
            if (!header) continue;
            cluster.blocks.push_back({header->track, cluster.timestamp + header->timecode, child.id == 0xA0,
                                      Bytes(out.bytes.begin() + static_cast<std::ptrdiff_t>(child.start),
                                            out.bytes.begin() + static_cast<std::ptrdiff_t>(child.data.end))});
        }
        out.clusters.push_back(std::move(cluster));
    }
    return out;
}

const Bytes kVideoAudioTracks = el(0x1654AE6B, concat({trackEntry(1, 1, "V_VP9", el(0xE0, concat({uintEl(0xB0, 64), uintEl(0xBA, 48)}))),
    trackEntry(2, 2, "A_VORBIS", concat({stringEl(0x22B59C, "ger"), stringEl(0x536E, "Voice"), stringEl(0x258688, "Vorbis"),
                                         el(0x63A2, bytesOf({2, 1, 1})), audioSettings(44100, 2),
                                         el(0x6D80, el(0x6240, el(0x5034, concat({uintEl(0x4254, 3), el(0x4255, bytesOf({1}))})))),
                                         uintEl(0x23E383, 1000)}))}));

Bytes videoBlocks(std::initializer_list<std::int16_t> times) {
    Bytes out;
    for (std::int16_t t : times) appendBytes(out, simpleBlock(1, t, 0x80, bytesOf({0x10, static_cast<std::uint8_t>(t)})));
    return out;
}

Output remuxSynthetic(const std::filesystem::path& folder, const Bytes& source, const OpusFile::Encoded& encoded,
                      const char* name = "out.mkv") {
    const auto path = folder / name;
    Matroska::writeReplacingAudio(source, 2, encoded, path, neverCancelled);
    return readOutput(path);
}

std::vector<std::int64_t> opusTimes(const Output& out, std::int64_t track = 2) {
    std::vector<std::int64_t> times;
    for (const OutCluster& c : out.clusters)
        for (const Block& b : c.blocks)
            if (b.track == track) times.push_back(b.time);
    return times;
}

std::vector<std::int64_t> expectedTimes(std::size_t packets) {
    std::vector<std::int64_t> times;
    for (std::size_t i = 0; i < packets; ++i) times.push_back(static_cast<std::int64_t>(i) * 20);
    return times;
}

TEST_F(Remux, LateFirstClusterGetsLeadingAudioClusters) {
    // 50 s of packets; the only source Cluster starts at 40,000 ms.
    const Bytes source = file(concat({info(), kVideoAudioTracks,
        cluster(40000, concat({videoBlocks({0, 100}), simpleBlock(2, 0, 0x80, bytesOf({9, 9}))}))}));
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(2500));
    EXPECT_EQ(opusTimes(out), expectedTimes(2500));
    // Packets before 7,232 ms lead; the first source Cluster takes 7,232 ms on,
    // with negative relative times.
    std::size_t sourceCluster = 0;
    while (out.clusters[sourceCluster].timestamp != 40000) ++sourceCluster;
    ASSERT_GE(sourceCluster, 1u);
    EXPECT_EQ(out.clusters[sourceCluster].blocks.front().time, 7240);
    EXPECT_LT(out.clusters[sourceCluster - 1].blocks.back().time, 7232);
    // The old audio is gone, the video copied.
    EXPECT_EQ(opusTimes(out, 1), (std::vector<std::int64_t>{40000, 40100}));
    EXPECT_EQ(out.layout.tracks[1].codec, "A_OPUS");
}

TEST_F(Remux, LongClusterSpillsIntoAudioOnlyCluster) {
    const Bytes source = file(concat({info(), kVideoAudioTracks, cluster(0, videoBlocks({0, 20, 30000}))}));
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(2000));  // 40 s
    EXPECT_EQ(opusTimes(out), expectedTimes(2000));
    ASSERT_EQ(out.clusters.size(), 2u);
    EXPECT_EQ(out.clusters[1].timestamp, 32780);  // first packet at or past 32,768 ms
    // A packet at the time of a video block goes first.
    const auto& first = out.clusters[0].blocks;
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
    EXPECT_EQ(opusTimes(out), expectedTimes(4000));
    EXPECT_EQ(opusTimes(out, 1), (std::vector<std::int64_t>{50000, 1000, 1100, 60000}));
}

TEST_F(Remux, ElementsOrderSeekIndexCuesAndTrim) {
    const Bytes tags = el(0x1254C367, el(0x7373, {}));
    const Bytes source = file(concat({el(0x114D9B74, {}), info(), el(0xEC, Bytes(20, 0)), kVideoAudioTracks,
                                      cluster(0, videoBlocks({0, 40})), cluster(1000, concat({simpleBlock(1, 0, 0x00, bytesOf({1})),
                                      el(0xA0, concat({el(0xA1, bytesOf({0x81, 0, 10, 0, 5})), uintEl(0xFB, 1)}))})),
                                      el(0x1C53BB6B, {}), tags}));
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(100, 500));
    // SeekHead, Void, Info, Tracks, Tags, Clusters, Cues.
    EXPECT_EQ(out.order, (std::vector<std::uint32_t>{0x114D9B74, 0xEC, 0x1549A966, 0x1654AE6B, 0x1254C367, 0x1F43B675,
                                                     0x1F43B675, 0x1C53BB6B}));
    // The seek entry of the Info written at position 200.
    const Bytes infoSeek = bytesOf({0x4D, 0xBB, 0x8B, 0x53, 0xAB, 0x84, 0x15, 0x49, 0xA9, 0x66, 0x53, 0xAC, 0x81, 0xC8});
    EXPECT_NE(std::search(out.bytes.begin(), out.bytes.end(), infoSeek.begin(), infoSeek.end()), out.bytes.end());
    EXPECT_EQ(out.layout.level1[0].whole().size() + out.layout.level1[1].whole().size(), 200u);
    // Cues: one point per Cluster with a video keyframe, at its first one
    // (the second source Cluster has none).
    const EBMLElement& cues = out.layout.level1.back();
    const auto points = Matroska::children(out.bytes, cues.data);
    ASSERT_EQ(points.size(), 1u);
    // Only the last packet is a BlockGroup with DiscardPadding = 500 samples.
    std::size_t groups = 0;
    for (const auto& c : out.clusters)
        for (const auto& b : c.blocks)
            if (b.track == 2 && b.group) ++groups;
    EXPECT_EQ(groups, 1u);
    const Block& last = out.clusters.back().blocks.back();
    EXPECT_TRUE(last.group);
    const auto header = Matroska::blockHeader(last.element, 0xA0, {2, last.element.size()});
    EXPECT_EQ(header->discardPadding, 10'416'667);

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
    EXPECT_TRUE(entry.stripHeader.empty());
    EXPECT_EQ(entry.codecDelay, 6'500'000u);
    EXPECT_EQ(entry.sampleRate, 48000.0);
    EXPECT_EQ(entry.channels, 1);
    const auto fields = Matroska::strictChildren(out.bytes, entry.element.data);
    for (const EBMLElement& f : fields) {
        EXPECT_NE(f.id, 0x258688u);  // CodecName
        EXPECT_NE(f.id, 0x23E383u);  // DefaultDuration
    }
    EXPECT_EQ(fields[1].id, 0x73C5u);  // TrackUID kept in place
    // Track 1's entry is byte for byte the source's.
    const auto sourceLayout = Matroska::scanLayout(source, true);
    const auto sourceEntry = sourceLayout.tracks[0].element.whole();
    const auto outEntry = out.layout.tracks[0].element.whole();
    EXPECT_TRUE(std::equal(source.begin() + static_cast<std::ptrdiff_t>(sourceEntry.start),
                           source.begin() + static_cast<std::ptrdiff_t>(sourceEntry.end),
                           out.bytes.begin() + static_cast<std::ptrdiff_t>(outEntry.start),
                           out.bytes.begin() + static_cast<std::ptrdiff_t>(outEntry.end)));
    // Packet 1 (3 bytes) at 20 ms in a Cluster at 0.
    EXPECT_EQ(out.clusters[0].blocks[2].element, bytesOf({0xA3, 0x87, 0x82, 0x00, 0x14, 0x80, 0xF8, 1, 1}));
}

TEST_F(Remux, AudioOnlySourceCuesEveryOpusCluster) {
    const Bytes tracks = el(0x1654AE6B, trackEntry(2, 2, "A_AC3"));
    const Bytes source = file(concat({info(), tracks, cluster(0, simpleBlock(2, 0, 0x80, bytesOf({1}))), cluster(2000, {})}));
    const auto out = remuxSynthetic(folder.path(), source, fakeEncoded(2000));  // 40 s
    const auto points = Matroska::children(out.bytes, out.layout.level1.back().data);
    std::size_t opusClusters = 0;
    for (const auto& c : out.clusters) opusClusters += c.blocks.empty() ? 0 : 1;
    EXPECT_EQ(points.size(), opusClusters);
    EXPECT_EQ(opusTimes(out), expectedTimes(2000));
}

TEST_F(Remux, WriterFailures) {
    Bytes manyTags;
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
        Matroska::writeReplacingAudio(plain, 1, fakeEncoded(3), folder.path() / "video.mkv", neverCancelled);
        ADD_FAILURE();
    } catch (const MatroskaFailure& failure) {
        EXPECT_EQ(failure, MatroskaFailure::noAudio());
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "video.mkv"));  // nothing written before the lookup
    writeFile(folder.path() / "taken.mkv", {});
    try {
        Matroska::writeReplacingAudio(plain, 2, fakeEncoded(3), folder.path() / "taken.mkv", neverCancelled);
        ADD_FAILURE();
    } catch (const MatroskaFailure& failure) {
        EXPECT_EQ(failure, MatroskaFailure::damaged("could not create the output"));
    }
    EXPECT_TRUE(readFile(folder.path() / "taken.mkv").empty());  // never replaced
}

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
        Matroska::replaceAudio(source, c.track, cleaned, output, 128000);

        const MatroskaInfo before = Matroska::info(source);
        const MatroskaInfo after = Matroska::info(output);
        EXPECT_EQ(after.docType, before.docType);
        ASSERT_EQ(after.tracks.size(), before.tracks.size());
        for (std::size_t i = 0; i < before.tracks.size(); ++i) {
            if (before.tracks[i].number == c.track) {
                EXPECT_EQ(after.tracks[i].codec, "A_OPUS");
                EXPECT_EQ(after.tracks[i].channels, c.channels);
                continue;
            }
            EXPECT_EQ(after.tracks[i], before.tracks[i]);
            const std::string map = " -map 0:" + std::to_string(i) + " -c copy -f framemd5 -";
            const std::string theirs = capture("ffmpeg -nostdin -v error -copyts -i " + quoted(source) + map);
            ASSERT_FALSE(theirs.empty());
            EXPECT_EQ(capture("ffmpeg -nostdin -v error -copyts -i " + quoted(output) + map), theirs) << "stream " << i;
        }
        const std::string info = capture("mkvinfo " + quoted(output) + " 2>&1");
        EXPECT_EQ(info.find("Error"), std::string::npos) << info;
        EXPECT_EQ(run("mkvinfo " + quoted(output)), 0);
        const auto decoded = ffmpegSamples(output, "0:a:" + std::to_string(c.audioIndex));
        EXPECT_EQ(static_cast<std::int64_t>(decoded.size()), c.frames * c.channels);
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
    const Matroska::TrackDigests digests = [&] {
        const Bytes bytes = readFile(source);
        return Matroska::writeReplacingAudio(bytes, 2, encoded, good, neverCancelled);
    }();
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
            if (header->track == 1 && !videoByte) videoByte = child.data.end - 1;
            if (header->track == 2 && !opusBlock && child.id == 0xA3) {
                opusBlock = child.start;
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
    ASSERT_TRUE(out.bytes[duration + 2] == 0x84 || out.bytes[duration + 2] == 0x88);

    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::uint8_t>> edits;
        std::int64_t frames;
        const char* detail;
    };
    const std::uint8_t voidID = 0xEC;
    const Case cases[] = {
        {"video byte changed", {{videoByte, static_cast<std::uint8_t>(out.bytes[videoByte] ^ 1)}}, encoded.frames,
         "other tracks changed"},
        {"Opus block removed", {{opusBlock, voidID}}, encoded.frames, "audio packets missing"},
        {"both", {{opusBlock, voidID}, {videoByte, static_cast<std::uint8_t>(out.bytes[videoByte] ^ 1)}}, encoded.frames,
         "other tracks changed"},
        {"codec renamed", {{codecID + 5, 'X'}}, encoded.frames, "cleaned audio track missing"},
        {"first Opus block late", {{opusTime, 1}}, encoded.frames, "cleaned audio has the wrong length"},
        {"wrong length", {}, encoded.frames + 1, "cleaned audio has the wrong length"},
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
        EXPECT_EQ(readFile(damaged), bytes);  // the check leaves the file alone
    }
    EXPECT_FALSE(checkFoldersLeft());
}

TEST_F(Remux, CancellationAndEncoderFailures) {
    struct Stop {};
    const auto cleaned = folder.path() / "cleaned.wav";
    writeCleanedAudio(cleaned, 2, 48000);
    int calls = 0;
    EXPECT_THROW(Matroska::replaceAudio(fixture("vp9_opus.webm"), 2, cleaned, folder.path() / "out.webm", 96000,
                                        [&] {
                                            if (++calls > 3) throw Stop{};
                                        }),
                 Stop);
    const auto mono96k = folder.path() / "96k.wav";
    {
        media::AudioFileWriter writer(mono96k, media::AudioFileType::wav, 1, 96000.0);
        writer.writeSilence(100);
        writer.close();
    }
    EXPECT_THROW(Matroska::replaceAudio(fixture("vp9_opus.webm"), 2, mono96k, folder.path() / "never.webm", 96000),
                 OpusFileFailure);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "never.webm"));
}

}  // namespace
}  // namespace bc
