// Probe and extraction against the oracles (mkvmerge -J, mkvextract,
// ffmpeg) on generated fixtures, the sink's byte rules on synthetic tracks,
// hostile values, and the decoder-delay sync test.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "MatroskaTestSupport.h"
#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaAudioSink.h"
#include "containers/Matroska/MatroskaExtraction.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/OpusContainer/OpusFile.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {
namespace {

using namespace mkvtest;

// The folder takes both the extracted audio and the reference files, and each test gets its own.
class Scratch : public ::testing::Test {
protected:
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("matroska-test-");
};

TEST(MatroskaProbe, AgreesWithMkvmerge) {
    const char* files[] = {"h264_aac_srt.mkv", "vp9_opus.webm", "vp9_vorbis.webm", "two_audio.mkv", "ac3.mka",
                           "mp3_44k.mka",      "flac.mka",      "pcm24be.mka",     "live.webm",     "ac3_stripped.mka"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const auto path = fixture(name);
        const MatroskaInfo info = Matroska::info(path);
        const auto json = nlohmann::json::parse(capture("mkvmerge -J " + quoted(path)));
        const auto& tracks = json.at("tracks");
        // Both lists are indexed with the same i below, so the counts must agree before the loop
        // starts.
        ASSERT_EQ(info.tracks.size(), tracks.size());
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const auto& p = tracks[i].at("properties");
            const MatroskaTrack& t = info.tracks[i];
            EXPECT_EQ(t.number, p.at("number").get<std::int64_t>());
            EXPECT_EQ(t.codec, p.at("codec_id").get<std::string>());
            const std::string type = tracks[i].at("type");
            // Matroska numbers its track types: 1 is video, 2 audio and 17 subtitles. Whatever
            // mkvmerge calls neither video nor audio is expected to be 17.
            EXPECT_EQ(t.type, type == "video" ? 1 : type == "audio" ? 2 : 17);
            if (type == "audio") {
                // Where mkvmerge reports no value, the format's defaults are expected: one channel
                // and 8000 Hz.
                EXPECT_EQ(t.channels, p.value("audio_channels", 1));
                EXPECT_DOUBLE_EQ(t.sampleRate, p.value("audio_sampling_frequency", 8000.0));
            }
            if (type == "video") {
                EXPECT_EQ(std::to_string(t.width) + "x" + std::to_string(t.height), p.at("pixel_dimensions"));
            }
            const std::string ietf = p.value("language_ietf", "");
            // The IETF tag wins over the older language field; with neither, the format's default
            // is eng.
            EXPECT_EQ(t.language, ietf.empty() ? p.value("language", "eng") : ietf);
            EXPECT_EQ(t.name, p.value("track_name", ""));
        }
        // mkvmerge gives the duration in nanoseconds, hence the division by 1e9. Where it gives
        // none, info() must still come up with a length.
        const auto& container = json.at("container").at("properties");
        if (container.contains("duration"))
            EXPECT_NEAR(info.duration, container.at("duration").get<double>() / 1e9, 1e-6);
        else
            EXPECT_GT(info.duration, 1.5);  // the last Cluster's start
        const std::string docType = info.docType == "webm" ? "Document type: webm" : "Document type: matroska";
        EXPECT_NE(capture("mkvinfo " + quoted(path)).find(docType), std::string::npos);
    }
    const MatroskaInfo two = Matroska::info(fixture("two_audio.mkv"));
    ASSERT_EQ(two.audioTracks().size(), 2u);
    EXPECT_EQ(two.audioTracks()[1].language, "de");
    EXPECT_EQ(two.audioTracks()[1].name, "Commentary");
    EXPECT_EQ(two.videoTrack()->codecName(), "H.264");
}

TEST_F(Scratch, RawStreamsMatchMkvextract) {
    const char* files[] = {"ac3.mka", "eac3.mka", "mp3.mka", "mp2.mka", "flac.mka", "ac3_stripped.mka", "mp3_stripped.mka"};
    // extractAudio takes the track number stored in the file, mkvextract an ID counted from zero.
    // Track 1 here is therefore 0 there, and track 3 of the laced file below is 2.
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const auto extracted = Matroska::extractAudio(fixture(name), 1, folder.path());
        EXPECT_FALSE(extracted.isDecoded48k);
        // (The test's own header stripping drops BlockGroups, so a stripped
        // MP3 starts with its second frame.)
        if (!std::string_view(name).ends_with("_stripped.mka")) {
            EXPECT_EQ(extracted.leadNanoseconds, 0);
        }
        EXPECT_EQ(extracted.file.parent_path(), folder.path());
        EXPECT_TRUE(extracted.file.filename().string().starts_with("matroska-audio-"));
        const auto reference = folder.path() / (std::string("reference-") + name);
        // A failed mkvextract ends the test here, before its output would be read as the
        // reference.
        ASSERT_EQ(run("mkvextract " + quoted(fixture(name)) + " tracks 0:" + quoted(reference)), 0);
        EXPECT_EQ(readFile(extracted.file), readFile(reference));
    }
    // mkvmerge laces AC-3 frames eight to a block.
    const auto laced = Matroska::extractAudio(fixture("two_audio.mkv"), 3, folder.path());
    const auto reference = folder.path() / "reference-laced.ac3";
    ASSERT_EQ(run("mkvextract " + quoted(fixture("two_audio.mkv")) + " tracks 2:" + quoted(reference)), 0);
    EXPECT_EQ(readFile(laced.file), readFile(reference));
}

TEST_F(Scratch, AdtsAndWavDecodeToTheTracksSamples) {
    struct Case {
        const char* name;
        std::int64_t track;
        const char* extension;
    };
    const Case cases[] = {{"aac.mka", 1, ".aac"},     {"h264_aac_srt.mkv", 2, ".aac"}, {"pcm16.mka", 1, ".wav"},
                          {"pcm24be.mka", 1, ".wav"}, {"pcmf32.mka", 1, ".wav"}};
    // These tracks come out in a new wrapping, ADTS or WAV, so ffmpeg decodes both the extracted
    // file and the fixture, and the samples are compared instead of the bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto extracted = Matroska::extractAudio(fixture(c.name), c.track, folder.path());
        EXPECT_EQ(extracted.file.extension(), c.extension);
        const auto ours = ffmpegSamples(extracted.file, "0:a:0");
        const auto theirs = ffmpegSamples(fixture(c.name), "0:a:0");
        // The floor keeps two empty decodes from agreeing, and equal sizes are needed because the
        // loop indexes both.
        ASSERT_GT(theirs.size(), 48000u);
        ASSERT_EQ(ours.size(), theirs.size());
        float largest = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) largest = std::max(largest, std::abs(ours[i] - theirs[i]));
        EXPECT_LE(largest, 1e-6f);
    }
}

TEST_F(Scratch, OpusTracksDecodeToExactLengths) {
    const std::pair<const char*, std::int64_t> cases[] = {{"vp9_opus.webm", 2}, {"live.webm", 2}};
    for (const auto& [name, track] : cases) {
        SCOPED_TRACE(name);
        const auto extracted = Matroska::extractAudio(fixture(name), track, folder.path());
        EXPECT_TRUE(extracted.isDecoded48k);
        EXPECT_TRUE(extracted.file.filename().string().starts_with("matroska-opus-"));
        EXPECT_EQ(extracted.file.extension(), ".caf");
        const media::AudioFileReader decoded(extracted.file);
        const auto theirs = ffmpegSamples(fixture(name), "0:a:0");
        // ffmpegSamples counts the samples of all channels together, so the frames are multiplied
        // by the channels. At 48 kHz, 144,000 frames are the three seconds.
        EXPECT_EQ(decoded.frames() * decoded.channels(), static_cast<std::int64_t>(theirs.size()));
        EXPECT_EQ(decoded.frames(), 144000);  // three seconds, exactly
    }
}

TEST_F(Scratch, RefusedTracks) {
    // Turns the exception into a value that can be compared. If nothing is thrown the result is
    // damaged("accepted"), which equals none of the expected failures, so an accepted track fails
    // the comparison. Exceptions of other types pass through.
    const auto failure = [&](const char* name, std::int64_t track) -> MatroskaFailure {
        try {
            Matroska::extractAudio(fixture(name), track, folder.path());
        } catch (const MatroskaFailure& f) {
            return f;
        }
        return MatroskaFailure::damaged("accepted");
    };
    // Vorbis is extracted as bare packets with its headers for the decoder.
    const auto vorbis = Matroska::extractAudio(fixture("vp9_vorbis.webm"), 2, folder.path());
    EXPECT_EQ(vorbis.bareCodec, "vorbis");
    EXPECT_FALSE(vorbis.frames.empty());
    // A track that is not audio and a track number that is not in the file get the same answer.
    EXPECT_EQ(failure("vp9_vorbis.webm", 1), MatroskaFailure::noAudio());
    EXPECT_EQ(failure("vp9_vorbis.webm", 9), MatroskaFailure::noAudio());
    EXPECT_EQ(failure("h264_aac_srt.mkv", 3), MatroskaFailure::noAudio());
    try {
        Matroska::extractAudio(folder.path() / "missing.mkv", 1, folder.path());
        ADD_FAILURE();
    } catch (const MatroskaFailure& f) {
        // A missing file is reported as damaged("unreadable"), not as a SystemFailure with its
        // errno as in the audio file reader.
        EXPECT_EQ(f, MatroskaFailure::damaged("unreadable"));
    }
}

// Synthetic one-track files for the sink's rules.
Bytes audioFile(std::string_view codec, const Bytes& extra, const Bytes& clusters, std::uint64_t scale = 1'000'000) {
    // Joins the Info element, a Tracks element with one audio entry (number 1, type 2) and the
    // clusters as given. `extra` lands inside the track entry, so it can hold audio settings,
    // codec data or encodings. The default scale of 1,000,000 ns makes one tick a millisecond.
    return file(concat({info(scale), el(0x1654AE6B, trackEntry(1, 2, codec, extra)), clusters}));
}

ByteView view(const Bytes& b) { return b; }

TEST_F(Scratch, SinkByteRules) {
    // Header stripping puts the stripped bytes before every frame.
    const Bytes strip = el(0x6D80, el(0x6240, el(0x5034, concat({uintEl(0x4254, 3), el(0x4255, bytesOf({0x0B, 0x77}))}))));
    const Bytes ac3 = audioFile("A_AC3", concat({audioSettings(48000, 2), strip}),
                                cluster(0, concat({simpleBlock(1, 0, 0x80, bytesOf({1, 2})), simpleBlock(1, 32, 0x80, bytesOf({3}))})));
    // Two frames, {1, 2} and {3}, show that the prefix is repeated for each frame and not written
    // once per file.
    auto out = Matroska::extractAudioTrack(view(ac3), 1, folder.path(), neverCancelled);
    EXPECT_EQ(readFile(out.file), bytesOf({0x0B, 0x77, 1, 2, 0x0B, 0x77, 3}));

    // 24-bit big-endian samples are reversed one by one; a trailing partial
    // sample stays as it is.
    const Bytes pcm = audioFile("A_PCM/INT/BIG", audioSettings(48000, 1, 24),
                                cluster(0, simpleBlock(1, 0, 0x80, bytesOf({1, 2, 3, 4, 5, 6, 7}))));
    out = Matroska::extractAudioTrack(view(pcm), 1, folder.path(), neverCancelled);
    const Bytes wav = readFile(out.file);
    // 44 header bytes and 7 of data: the odd length gets no padding byte.
    ASSERT_EQ(wav.size(), 44u + 7);
    EXPECT_EQ(Bytes(wav.begin() + 44, wav.end()), bytesOf({3, 2, 1, 6, 5, 4, 7}));
    EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 44), Matroska::wavHeader(24, false, 1, 48000, 7));
    // The low bytes of two little-endian sizes: byte 40 starts the data size, 7, and byte 4 the
    // size of all that follows the first 8 bytes, 36 + 7 = 43.
    EXPECT_EQ(wav[40], 7);
    EXPECT_EQ(wav[4], 43);

    // An AAC LC 44.1 kHz stereo config gives ADTS bytes 2 and 3 of 0x50, 0x80.
    const Bytes aac = audioFile("A_AAC", concat({el(0x63A2, bytesOf({0x12, 0x10})), audioSettings(44100, 2)}),
                                cluster(0, simpleBlock(1, 0, 0x80, Bytes(300, 0x21))));
    // The config 0x12, 0x10 splits into object type 2 (5 bits), sampling index 4 (4 bits) and 2
    // channels (4 bits). ADTS stores the type less one, so byte 2 is 1 << 6 | 4 << 2 = 0x50.
    out = Matroska::extractAudioTrack(view(aac), 1, folder.path(), neverCancelled);
    const Bytes adts = readFile(out.file);
    // 300 bytes of payload and a 7-byte header. The header carries this total in 13 bits spread
    // over bytes 3 to 5: 307 >> 11 is 0, 307 >> 3 is 38 and 307 & 7 is 3.
    ASSERT_EQ(adts.size(), 307u);
    EXPECT_EQ(Bytes(adts.begin(), adts.begin() + 7),
              bytesOf({0xFF, 0xF1, 0x50, 0x80 | (307 >> 11), (307 >> 3) & 0xFF, ((307 & 7) << 5) | 0x1F, 0xFC}));
}

TEST(MatroskaADTS, Parameters) {
    MatroskaTrackEntry entry;
    // Without codec data the name decides. SBR doubles the rate of its core stream, so 48,000 Hz
    // becomes 24,000 Hz, index 6, for the ADTS header; plain A_AAC below keeps 48,000 Hz, index 3.
    entry.codec = "A_AAC/MPEG4/LC/SBR";
    entry.sampleRate = 48000;
    entry.channels = 2;
    EXPECT_EQ(Matroska::adtsParameters(entry), (Matroska::ADTSConfig{1, 6, 2}));
    entry.codec = "A_AAC";
    EXPECT_EQ(Matroska::adtsParameters(entry), (Matroska::ADTSConfig{1, 3, 2}));
    // A rate outside the ADTS table falls back to index 3.
    entry.sampleRate = 12345;
    EXPECT_EQ(Matroska::adtsParameters(entry).samplingIndex, 3);
    entry.codecPrivate = {0x2B, 0x10};  // object type 5 (SBR), index 6, 2 channels
    // Once codec data is present its own rate counts, and the entry's 12,345 no longer matters.
    EXPECT_EQ(Matroska::adtsParameters(entry), (Matroska::ADTSConfig{1, 6, 2}));
    struct Refused {
        Bytes config;
        std::int64_t channels;
        const char* name;
    };
    // The fields are 5 bits of object type, 4 of sampling index and 4 of channel configuration.
    // 0x17, 0x80 has index 15, which announces an explicit rate; 0x12, 0x00 has configuration 0 on
    // a track with 8 channels; 0x12, 0x40 and 0x2A, 0x40 have configuration 8; 0x3A, 0x10 has
    // object type 7.
    const Refused refused[] = {{{0x17, 0x80}, 2, "AAC with an unusual sample rate"},
                               {{0x12, 0x00}, 8, "AAC with this channel layout"},
                               {{0x12, 0x40}, 2, "AAC with this channel layout"},
                               {{0x2A, 0x40}, 2, "AAC with this channel layout"},
                               {{0x3A, 0x10}, 2, "this AAC profile"}};
    for (const Refused& r : refused) {
        entry.codecPrivate = r.config;
        entry.channels = r.channels;
        try {
            Matroska::adtsParameters(entry);
            ADD_FAILURE() << r.name;
        } catch (const MatroskaFailure& f) {
            EXPECT_EQ(f, MatroskaFailure::unsupportedCodec(r.name));
        }
    }
}

// Extracts track 1 from bytes in memory and returns the failure as a value. As in RefusedTracks,
// damaged("accepted") means that nothing was thrown.
MatroskaFailure extractionFailure(const Bytes& bytes, const std::filesystem::path& folder) {
    try {
        Matroska::extractAudioTrack(bytes, 1, folder, neverCancelled);
    } catch (const MatroskaFailure& failure) {
        return failure;
    }
    return MatroskaFailure::damaged("accepted");
}

TEST_F(Scratch, HostileTracks) {
    const Bytes frame = simpleBlock(1, 0, 0x80, bytesOf({1}));
    const Bytes stripBig = el(0x6D80, el(0x6240, el(0x5034, concat({uintEl(0x4254, 3), el(0x4255, Bytes(4000, 7))}))));
    Bytes manyEmpty;  // 256 empty laced frames per block
    // The flag 2 << 1 selects lacing with equal sizes, and the byte 255 stands for 256 frames. No
    // bytes follow, so each frame is empty. With a 7-byte ADTS header for each, a block would grow
    // to 1792 bytes and the 2000 blocks to 3,584,000.
    for (int i = 0; i < 2000; ++i) appendBytes(manyEmpty, simpleBlock(1, 0, 0x80 | (2 << 1), bytesOf({255})));
    struct Case {
        const char* what;
        Bytes bytes;
        MatroskaFailure failure;
    };
    // Several values sit just past a limit. 5e9 Hz does not fit the 32-bit rate of a WAV header;
    // 8185 bytes plus the 7-byte header are 8192, one more than the 13-bit ADTS length holds; 2^63
    // is the first value too large for a signed 64-bit time. In the scale case both factors fit,
    // but 2^40 ticks of 2^30 ns make 2^70 ns, so the product needs its own check.
    const Case cases[] = {
        {"12-bit PCM", audioFile("A_PCM/INT/LIT", audioSettings(48000, 2, 12), cluster(0, frame)),
         MatroskaFailure::damaged("unusual PCM audio")},
        {"9 channels", audioFile("A_PCM/INT/LIT", audioSettings(48000, 9, 16), cluster(0, frame)),
         MatroskaFailure::damaged("unusual PCM audio")},
        {"rate beyond WAV", audioFile("A_PCM/INT/LIT", audioSettings(5e9, 2, 16), cluster(0, frame)),
         MatroskaFailure::damaged("unusual PCM audio")},
        {"no rate", audioFile("A_PCM/FLOAT/IEEE", audioSettings(0, 2, 32), cluster(0, frame)),
         MatroskaFailure::damaged("unusual PCM audio")},
        {"FLAC without header", audioFile("A_FLAC", {}, cluster(0, frame)), MatroskaFailure::damaged("missing FLAC header")},
        {"no blocks", audioFile("A_AC3", {}, cluster(0, simpleBlock(2, 0, 0x80, bytesOf({1})))),
         MatroskaFailure::damaged("the audio track has no packets")},
        {"Opus without packets", audioFile("A_OPUS", {}, {}), MatroskaFailure::damaged("the audio track has no packets")},
        {"empty Opus frame", audioFile("A_OPUS", {}, cluster(0, simpleBlock(1, 0, 0x80, {}))),
         MatroskaFailure::damaged("malformed Opus packet")},
        {"encrypted", audioFile("A_AC3", el(0x6D80, el(0x6240, el(0x5035, {}))), cluster(0, frame)),
         MatroskaFailure::unsupportedCodec("compressed or encrypted audio")},
        {"DTS", audioFile("A_DTS", {}, cluster(0, frame)), MatroskaFailure::unsupportedCodec("DTS")},
        {"cluster time beyond 2^63", audioFile("A_AC3", {}, cluster(std::uint64_t(1) << 63, frame)),
         MatroskaFailure::damaged("malformed element")},
        {"time x scale beyond 2^63", audioFile("A_AC3", {}, cluster(std::uint64_t(1) << 40, frame), 1 << 30),
         MatroskaFailure::damaged("malformed element")},
        {"CodecDelay beyond 2^63",
         audioFile("A_AC3", el(0x56AA, bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), cluster(0, frame)),
         MatroskaFailure::damaged("malformed element")},
        {"stripped header bomb", audioFile("A_AC3", stripBig, cluster(0, [&] {
             Bytes blocks;
             // 400 blocks of 256 empty frames, each gaining the 4000 stripped bytes, would write
             // 409,600,000 bytes from a small file.
             for (int i = 0; i < 400; ++i) appendBytes(blocks, simpleBlock(1, 0, 0x80 | (2 << 1), bytesOf({255})));
             return blocks;
         }())),
         MatroskaFailure::damaged("the audio track is larger than its file")},
        {"empty lace bomb in ADTS", audioFile("A_AAC", audioSettings(48000, 2), cluster(0, manyEmpty)),
         MatroskaFailure::damaged("the audio track is larger than its file")},
        {"ADTS frame too long", audioFile("A_AAC", audioSettings(48000, 2), cluster(0, simpleBlock(1, 0, 0x80, Bytes(8185, 1)))),
         MatroskaFailure::unsupportedCodec("AAC with frames too long for ADTS")},
    };
    for (const Case& c : cases) EXPECT_EQ(extractionFailure(c.bytes, folder.path()), c.failure) << c.what;
}

TEST_F(Scratch, LeadTimes) {
    // MP3 at 44.1 kHz whose first block plays at 2 s: the file starts
    // there (its earliest block of any track), so there is no lead.
    const Bytes mp3 = audioFile("A_MPEG/L3", audioSettings(44100, 2),
                                cluster(1990, simpleBlock(1, 10, 0x80, bytesOf({0xFF, 0xFB}))));
    // 1990 + 10 = 2000 ms is the time of both the track's first block and the file's earliest, so
    // their difference is 0.
    EXPECT_EQ(Matroska::extractAudioTrack(mp3, 1, folder.path(), neverCancelled).leadNanoseconds, 0);
    // FFmpeg's decoders absorb none of CodecDelay, so all of it is subtracted.
    const Bytes ac3 = audioFile("A_AC3", concat({uintEl(0x56AA, 10'000'000), audioSettings(48000, 2)}),
                                cluster(0, simpleBlock(1, 0, 0x80, bytesOf({0x0B, 0x77}))));
    // The block plays at 0, so the lead is the delay alone: 10,000,000 ns, or 480 samples at 48
    // kHz, with a minus sign.
    EXPECT_EQ(Matroska::extractAudioTrack(ac3, 1, folder.path(), neverCancelled).leadNanoseconds, -10'000'000);
    // Negative block times before a Cluster at 0: the file starts there too.
    const Bytes early = audioFile("A_AC3", {}, cluster(0, simpleBlock(1, -5, 0x80, bytesOf({1}))), 1000);
    // A scale of 1000 ns makes the tick a microsecond, so this block plays at -5 µs.
    EXPECT_EQ(Matroska::extractAudioTrack(early, 1, folder.path(), neverCancelled).leadNanoseconds, 0);
}

TEST_F(Scratch, OpusTimingFromCodecDelayAndDiscardPadding) {
    // 25 packets of 20 ms from the encoder; the header claims no pre-skip,
    // CodecDelay says 312 samples, the last block trims 480.
    const std::int64_t frames = 24000 - 312;
    // The callback hands over all the audio at once; its second call returns nullopt, which ends
    // the input.
    bool given = false;
    const auto encoded = OpusFile::encodeAudio(1, frames, [&]() -> std::optional<PlanarBuffer> {
        if (given) return std::nullopt;
        given = true;
        return PlanarBuffer{std::vector<float>(static_cast<std::size_t>(frames), 0.1f)};
    }, 64000);
    OpusHead head = encoded.head;
    // With the header's own pre-skip gone, CodecDelay is the one place that still states the 312
    // samples.
    head.preSkip = 0;
    Bytes blocks;
    // Leaves out the last packet, which needs another wrapping. Written as i + 1 < size, the test
    // does not wrap around on an empty list, as size() - 1 would.
    for (std::size_t i = 0; i + 1 < encoded.packets.size(); ++i) {
        const ByteView p = encoded.packets[i];
        appendBytes(blocks, simpleBlock(1, static_cast<std::int16_t>(20 * i), 0x80, Bytes(p.begin(), p.end())));
    }
    const ByteView last = encoded.packets.back();
    Bytes lastBlock = simpleBlock(1, static_cast<std::int16_t>(20 * (encoded.packets.size() - 1)), 0, Bytes(last.begin(), last.end()));
    // DiscardPadding belongs to a BlockGroup, which holds a Block rather than a SimpleBlock. Both
    // have a one-byte ID followed by the same layout of size, track, time, flags and data, so
    // exchanging the ID for 0xA1 is enough.
    lastBlock.erase(lastBlock.begin());  // reuse the payload inside a Block
    lastBlock.insert(lastBlock.begin(), 0xA1);
    // The padding is a signed integer: 0x989680 is 10,000,000 ns, or 480 samples at 48 kHz, and
    // the leading 0x00 keeps it from being read as negative.
    appendBytes(blocks, el(0xA0, concat({lastBlock, el(0x75A2, bytesOf({0x00, 0x98, 0x96, 0x80}))})));
    // 6,500,000 ns × 48,000 / 1e9 = 312 samples.
    const Bytes bytes = audioFile("A_OPUS", concat({el(0x63A2, head.bytes()), uintEl(0x56AA, 6'500'000)}), cluster(0, blocks));
    const auto out = Matroska::extractAudioTrack(bytes, 1, folder.path(), neverCancelled);
    const media::AudioFileReader decoded(out.file);
    // The encoder's own counts give the length before trimming: 25 packets of 960 samples are
    // 24,000, which leaves 23,208 after both cuts.
    std::int64_t total = 0;
    for (int s : encoded.samples) total += s;
    EXPECT_EQ(decoded.frames(), total - 312 - 480);
    // The delay is already cut from the decoded file, so a lead would subtract it a second time.
    EXPECT_EQ(out.leadNanoseconds, 0);
}

// The exception has a type of the test's own and must come out as it is, not turned into a
// MatroskaFailure.
TEST_F(Scratch, CancellationStopsBeforeAnyCluster) {
    struct Stop {};
    EXPECT_THROW(Matroska::extractAudio(fixture("ac3.mka"), 1, folder.path(), [] { throw Stop{}; }), Stop);
}

// Where the decoded click lands after the lead shift; the sources have it at
// sample 48,000.
std::int64_t clickPosition(const std::filesystem::path& extracted, std::int64_t leadNanoseconds) {
    const auto samples = ffmpegSamples(extracted, "0:a:0", 1);
    // Converts nanoseconds to samples at 48 kHz, rounded to the nearest. A negative lead moves the
    // click earlier: -10,000,000 ns gives -480.
    const auto shift = std::llround(static_cast<double>(leadNanoseconds) * 48000.0 / 1e9);
    // The strict comparison keeps the first of equally loud samples. With no samples at all the
    // loop does not run, and the result is the shift alone.
    std::size_t peak = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (std::abs(samples[i]) > std::abs(samples[peak])) peak = i;
    return static_cast<std::int64_t>(peak) + shift;
}

TEST_F(Scratch, DecoderDelaySyncWithFFmpeg) {
    // With the codec's whole delay announced as CodecDelay, the shifted
    // decode lines the click up with the source: FFmpeg's decoders drop none
    // of the delay themselves (decoder delay 0; the 529 and 256 of other
    // platforms' decoders would leave it 529 and 256 samples late).
    for (const char* name : {"click_ac3_delay.mka", "click_mp3_delay.mka"}) {
        SCOPED_TRACE(name);
        const auto out = Matroska::extractAudio(fixture(name), 1, folder.path());
        EXPECT_NEAR(clickPosition(out.file, out.leadNanoseconds), 48000, 2);
    }
    // Without CodecDelay (as FFmpeg's muxer writes them) the delay stays in
    // the stream, as it does for FFmpeg's own playback.
    const auto plain = Matroska::extractAudio(fixture("click_ac3.mka"), 1, folder.path());
    // Sample 48,000 plus the 256 samples of AC-3 codec delay, which no CodecDelay announces and
    // the lead therefore does not take out.
    EXPECT_NEAR(clickPosition(plain.file, plain.leadNanoseconds), 48256, 2);
}

}  // namespace
}  // namespace bc
