/*
 * Writes known sample patterns, reads them back and compares them for exact equality. In the file
 * tests ramp() makes the samples, a writer puts them into the fixture's temporary folder, and
 * media::AudioFileReader or PCMFileSource returns ranges of them. The rest covers
 * ArrayAudioSource, the search for non-finite samples, and the sentences, equality and hashing of
 * AudioFailure. The reader takes a start and a count, while the sources take a start and an
 * exclusive end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Fixtures.h"
#include "Processing/Audio/ArrayAudioSource.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Audio/PCMFileSource.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc {
namespace {

using testing::expectAudioFailure;
using testing::maxDifference;
using testing::readAll;

using Kind = AudioFailure::Kind;

// Each channel climbs in steps of 0.001 and starts again every 1000 frames; channel c is shifted
// down by c / 2. Frame 250 is 0.25 in channel 0 and -0.25 in channel 1, so swapped channels show
// up as a mismatch. Zero frames give channels that exist but are empty.
PlanarAudio ramp(int channels, std::int64_t frames) {
    PlanarAudio planar(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c)
        for (std::int64_t f = 0; f < frames; ++f)
            planar[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)] = static_cast<float>(f % 1000) / 1000.0f - 0.5f * static_cast<float>(c);
    return planar;
}

// GoogleTest builds a new fixture object for each test, so no test meets another's files, which
// matters because the writer refuses a path that exists.
class AudioFileTest : public ::testing::Test {
protected:
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("media-test-");
};

TEST_F(AudioFileTest, WritesAndReadsBackExactlyInBothTypes) {
    const PlanarAudio samples = ramp(2, 40000);
    for (bool wav : {false, true}) {
        const auto path = folder.path() / (wav ? "a.wav" : "a.caf");
        {
            media::AudioFileWriter writer(path, wav ? media::AudioFileType::wav : media::AudioFileType::caf, 2, 48000);
            // Two writes of different sizes and a run of silence.
            writer.write(PlanarAudio{std::vector<float>(samples[0].begin(), samples[0].begin() + 123),
                                     std::vector<float>(samples[1].begin(), samples[1].begin() + 123)});
            writer.write(PlanarAudio{std::vector<float>(samples[0].begin() + 123, samples[0].end()),
                                     std::vector<float>(samples[1].begin() + 123, samples[1].end())});
            writer.writeSilence(20000);
            EXPECT_EQ(writer.framesWritten(), 60000);
            writer.close();
        }
        media::AudioFileReader reader(path);
        EXPECT_EQ(reader.frames(), 60000);
        EXPECT_EQ(reader.channels(), 2);
        EXPECT_EQ(reader.sampleRate(), 48000.0);
        // The second argument is a count, so this covers frames 30,000 to 49,999: the last 10,000
        // of the ramp, then 10,000 zeros.
        const auto middle = reader.read(30000, 20000);  // crosses into the silence
        for (std::int64_t f = 0; f < 20000; ++f) {
            const float expected0 = 30000 + f < 40000 ? samples[0][static_cast<std::size_t>(30000 + f)] : 0.0f;
            ASSERT_EQ(middle[0][static_cast<std::size_t>(f)], expected0) << f;
        }
        EXPECT_EQ(reader.read(0, 5)[1], std::vector<float>(samples[1].begin(), samples[1].begin() + 5));
        // An empty read is allowed right at the end, while two frames from 59,999 would pass the
        // end by one.
        EXPECT_TRUE(reader.read(60000, 0)[0].empty());
        EXPECT_THROW(reader.read(59999, 2), Failure);
        EXPECT_THROW(reader.read(-1, 1), Failure);
    }
}

TEST_F(AudioFileTest, NeverReplacesAnExistingFile) {
    const auto path = folder.path() / "exists.caf";
    testing::writeFloatFile(path, ramp(1, 100), 48000);
    try {
        // The constructor itself must fail, before any write; the check below shows that the first
        // file still has its 100 frames.
        media::AudioFileWriter writer(path, media::AudioFileType::caf, 1, 48000);
        ADD_FAILURE();
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), EEXIST);
    }
    EXPECT_EQ(media::AudioFileReader(path).frames(), 100);
}

TEST_F(AudioFileTest, OpenFailuresAreClear) {
    try {
        media::AudioFileReader reader(folder.path() / "missing.caf");
        ADD_FAILURE();
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), ENOENT);
    }
    const auto junk = folder.path() / "junk.wav";
    { std::ofstream(junk) << "this is not a sound file at all, not even close"; }
    EXPECT_THROW(media::AudioFileReader reader(junk), Failure);
}

// A write that the file system refuses keeps its errno, so a full disk stays
// recognisable, also when a thread of the writer's own meets it. The size
// limit stands in for a full disk (EFBIG like ENOSPC).
TEST_F(AudioFileTest, WriteErrorsKeepTheirErrno) {
    for (bool background : {false, true}) {
        const auto path = folder.path() / (background ? "limited-behind.caf" : "limited.caf");
        EXPECT_EQ(testing::systemErrorUnderFileSizeLimit(200000,
                                                         [&] {
                                                             media::AudioFileWriter writer(path, media::AudioFileType::caf, 2, 48000);
                                                             if (background) writer.writeInBackground();
                                                             // Ten writes of 16,384 stereo frames are 327,680
                                                             // samples, so even one byte a sample would pass the
                                                             // limit of 200,000.
                                                             for (int i = 0; i < 10; ++i) writer.write(ramp(2, 16384));
                                                             // close() belongs to the measured call, because an
                                                             // error met by the background thread may not surface
                                                             // before it.
                                                             writer.close();
                                                         }),
                  EFBIG)
            << background;
    }
}

// Binary mode keeps the bytes untranslated. A file that cannot be opened gives an empty string, so
// the caller also checks for emptiness: two missing files would compare equal.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writing from a thread of its own makes the very file writing in the
// caller's thread makes: the same samples, header and peak chunk (a peak
// chunk is taken per call into libsndfile, and a NaN at the start of a call
// hides that call's peak, so the calls must be the same). Runs longer than
// a background run, ragged ones, silence and an unclosed writer.
TEST_F(AudioFileTest, WritingInTheBackgroundMakesTheSameFile) {
    struct Case {
        int channels;
        std::vector<std::int64_t> runs;  // negative: that much silence
        bool close;
    };
    // The runs sit around multiples of 16,384: exactly one piece, one frame over (65,537 = 4 ×
    // 16,384 + 1) and one frame short (16,383). The last case leaves the closing to the
    // destructor.
    const std::vector<Case> cases = {
        {1, {5}, true},
        {2, {16384, 16384, 1}, true},
        {2, {300000, 123, -20000, 65537}, true},
        {3, {70001, -3, 16383}, true},
        {2, {100000, 40000}, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string files[2];
        for (bool background : {false, true}) {
            const auto path = folder.path() / ("run-" + std::to_string(index) + (background ? "-behind.caf" : ".caf"));
            {
                media::AudioFileWriter writer(path, media::AudioFileType::caf, c.channels, 48000);
                if (background) writer.writeInBackground();
                std::int64_t at = 0;
                for (std::int64_t run : c.runs) {
                    if (run < 0) {
                        writer.writeSilence(-run);
                        continue;
                    }
                    // The factor cycles from -3 to 3 with the position in the sound written so
                    // far. Silence does not advance that position.
                    PlanarAudio samples = ramp(c.channels, run);
                    for (auto& channel : samples)
                        for (std::size_t f = 0; f < channel.size(); ++f) channel[f] *= static_cast<float>((at + static_cast<std::int64_t>(f)) % 7) - 3.0f;
                    // A NaN opening the second call into libsndfile.
                    if (at == 0 && run > 16384) samples[0][16384] = std::numeric_limits<float>::quiet_NaN();
                    writer.write(samples);
                    at += run;
                }
                if (c.close) writer.close();
            }
            // Read after the writer's scope has ended, since an unclosed writer has to finish its
            // file in its destructor. The caller's thread fills entry 0, the background thread
            // entry 1.
            files[background] = fileBytes(path);
        }
        EXPECT_FALSE(files[0].empty());
        // Bytes are compared rather than samples, because a NaN is unequal to itself. A plain
        // truth check also keeps a mismatch from printing both files.
        EXPECT_TRUE(files[0] == files[1]) << "case " << index;
        ++index;
    }
}

TEST_F(AudioFileTest, PcmSourceReadsRangesAndRefusesBadOnes) {
    const auto path = folder.path() / "original.caf";
    const PlanarAudio samples = ramp(2, 50000);
    testing::writeFloatFile(path, samples, 48000);
    PCMFileSource source(path);
    EXPECT_EQ(source.frames(), 50000);
    EXPECT_EQ(source.channels(), 2);
    const auto tail = source.read(49990, 50000);
    EXPECT_EQ(tail[1], std::vector<float>(samples[1].end() - 10, samples[1].end()));
    const auto across = source.read(100, 40000);  // several 16,384-frame pieces
    EXPECT_EQ(across[0], std::vector<float>(samples[0].begin() + 100, samples[0].begin() + 40000));

    // A range must hold at least one frame, so {0, 0} and {50000, 50000} are refused along with
    // negative, overlong and reversed ones.
    const std::pair<std::int64_t, std::int64_t> refused[] = {{0, 0}, {-1, 10}, {49999, 50001}, {20, 10}, {50000, 50000}};
    for (auto [start, end] : refused) expectAudioFailure(Kind::invalidSettings, [&] { source.read(start, end); });
    // Still usable after refusals.
    EXPECT_EQ(source.read(0, 1)[0][0], samples[0][0]);
}

// Each file breaks one rule: 48 kHz, at most two channels, at least one frame. That gives
// invalidOutput from the constructor, whereas a missing file keeps its SystemFailure.
TEST_F(AudioFileTest, PcmSourceRefusesFilesOutsideTheConvention) {
    testing::writeFloatFile(folder.path() / "44k.caf", ramp(1, 1000), 44100);
    testing::writeFloatFile(folder.path() / "three.caf", ramp(3, 1000), 48000);
    testing::writeFloatFile(folder.path() / "empty.caf", ramp(1, 0), 48000);
    for (const char* name : {"44k.caf", "three.caf", "empty.caf"})
        expectAudioFailure(Kind::invalidOutput, [&] { PCMFileSource source(folder.path() / name); });
    EXPECT_THROW(PCMFileSource source(folder.path() / "none.caf"), SystemFailure);
}

TEST_F(AudioFileTest, PcmSourceSerialisesReadsFromThreads) {
    const auto path = folder.path() / "original.caf";
    const PlanarAudio samples = ramp(1, 100000);
    testing::writeFloatFile(path, samples, 48000);
    PCMFileSource source(path);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // The threads share one source and jump to different places in it. The largest
                // start is 3 × 7919 + 39 × 1237 = 72,000, so each range ends at 77,000 or earlier,
                // within the 100,000 frames.
                const std::int64_t start = (t * 7919 + i * 1237) % 90000;
                const auto block = source.read(start, start + 5000);
                if (block[0] != std::vector<float>(samples[0].begin() + start, samples[0].begin() + start + 5000)) ++mismatches;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(AudioFileTest, PcmReadIsCancellable) {
    const auto path = folder.path() / "original.caf";
    testing::writeFloatFile(path, ramp(1, 100000), 48000);
    PCMFileSource source(path);
    int checks = 0;
    EXPECT_THROW(source.read(0, 100000, [&] {
        // The third call throws, so a single read must ask at least three times; one check at the
        // start would not do. The source must then still serve another read.
        if (++checks == 3) throw CancellationError();
    }),
                 CancellationError);
    EXPECT_EQ(source.read(0, 2).front().size(), 2u);
}

// Unlike PCMFileSource, this source accepts an empty range, even at the very end, and answers with
// one empty vector per channel. {5, 5} is empty too but lies past the four frames, so it is
// refused.
TEST(ArrayAudioSourceTest, ReadsSlicesAndRefusesBadRanges) {
    ArrayAudioSource source(PlanarAudio{{1, 2, 3, 4}, {5, 6, 7, 8}});
    EXPECT_EQ(source.frames(), 4);
    EXPECT_EQ(source.channels(), 2);
    EXPECT_EQ(source.read(1, 3), (PlanarAudio{{2, 3}, {6, 7}}));
    EXPECT_EQ(source.read(0, 0), (PlanarAudio{{}, {}}));
    EXPECT_EQ(source.read(4, 4), (PlanarAudio{{}, {}}));
    const std::pair<std::int64_t, std::int64_t> refused[] = {{-1, 2}, {0, 5}, {3, 2}, {5, 5}};
    for (auto [start, end] : refused) expectAudioFailure(Kind::invalidSettings, [&] { source.read(start, end); });

    // No channels means zero frames: (0, 0) stays valid and returns no channel at all.
    ArrayAudioSource none(PlanarAudio{});
    EXPECT_EQ(none.frames(), 0);
    EXPECT_TRUE(none.read(0, 0).empty());
    expectAudioFailure(Kind::invalidSettings, [&] { none.read(0, 1); });
}

TEST(ArrayAudioSourceTest, RefusesChannelsOfDifferentLengths) {
    expectAudioFailure(Kind::invalidSettings, [] { ArrayAudioSource source(PlanarAudio{{1, 2, 3}, {1}}); });
}

// The bad sample sits in the second channel at the first, an inner and the last index, so a scan
// that stops early or looks at one channel misses it. The largest float, the smallest denormal and
// negative zero are finite and must pass.
TEST(AudioMediaTest, RequireFiniteFindsEveryNonFiniteSample) {
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::signaling_NaN()};
    for (float bad : values)
        for (std::size_t at : {0u, 5u, 16383u}) {
            PlanarAudio planar{std::vector<float>(16384, 0.25f), std::vector<float>(16384, -0.25f)};
            planar[1][at] = bad;
            expectAudioFailure(Kind::nonfiniteInput, [&] { AudioMedia::requireFinite(planar); });
        }
    EXPECT_NO_THROW(AudioMedia::requireFinite(PlanarAudio{{std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), -0.0f}}));
}

TEST(AudioFailureTest, SentencesAndEquality) {
    EXPECT_STREQ(AudioFailure(Kind::unsupportedChannels).what(), "Choose a mono or stereo recording. Surround audio is not supported yet.");
    EXPECT_EQ(AudioFailure(Kind::invalidSettings).description(), "Choose WAV or M4A output and a cleanup amount between 0 and 100%.");
    EXPECT_EQ(AudioFailure(Kind::empty), AudioFailure(Kind::empty));
    EXPECT_FALSE(AudioFailure(Kind::empty) == AudioFailure(Kind::invalidOutput));
    // Equal failures must also hash alike, or the set would keep both of the empty ones and hold
    // three.
    const std::unordered_set<AudioFailure> seen{AudioFailure(Kind::empty), AudioFailure(Kind::empty), AudioFailure(Kind::nonfiniteInput)};
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count(AudioFailure(Kind::nonfiniteInput)), 1u);
}

}  // namespace
}  // namespace bc
