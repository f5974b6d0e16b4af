/*
 * Checks audio files and the sources that serve samples to the rest of the program. Samples with a
 * known value per frame are written into a temporary folder, read back and compared exactly; the
 * writer's output is also compared byte for byte with libsndfile's. Refusals are checked by errno,
 * by exception type or by AudioFailure kind. Mind the two conventions: AudioFileReader::read takes
 * a start and a count, while read on PCMFileSource and ArrayAudioSource takes a start and an
 * exclusive end.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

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

// Each channel repeats a 1,000-frame sawtooth, and channel c lies 0.5 × c lower, so swapped
// channels or shifted frames show up. Frame 1,234 of channel 1 holds 0.234 - 0.5 = -0.266.
// Positions exactly 1,000 frames apart look the same.
PlanarAudio ramp(int channels, std::int64_t frames) {
    PlanarAudio planar(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c)
        for (std::int64_t f = 0; f < frames; ++f)
            planar[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)] = static_cast<float>(f % 1000) / 1000.0f - 0.5f * static_cast<float>(c);
    return planar;
}

class AudioFileTest : public ::testing::Test {
protected:
    // Made anew for each test, so fixed file names such as "original.caf" can't collide between
    // tests, which matters because the writer refuses an existing path.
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
            // Silence counts like written samples: 123 + 39,877 + 20,000 frames.
            EXPECT_EQ(writer.framesWritten(), 60000);
            writer.close();
        }
        media::AudioFileReader reader(path);
        EXPECT_EQ(reader.frames(), 60000);
        EXPECT_EQ(reader.channels(), 2);
        EXPECT_EQ(reader.sampleRate(), 48000.0);
        // Frames 30,000 to 49,999: the first 10,000 come from the ramp, the rest from the silence
        // that starts at frame 40,000.
        const auto middle = reader.read(30000, 20000);  // crosses into the silence
        for (std::int64_t f = 0; f < 20000; ++f) {
            const float expected0 = 30000 + f < 40000 ? samples[0][static_cast<std::size_t>(30000 + f)] : 0.0f;
            ASSERT_EQ(middle[0][static_cast<std::size_t>(f)], expected0) << f;
        }
        EXPECT_EQ(reader.read(0, 5)[1], std::vector<float>(samples[1].begin(), samples[1].begin() + 5));
        // An empty read exactly at the end is allowed. One frame past the end throws instead of
        // returning a shorter block, so callers get all they asked for or an exception.
        EXPECT_TRUE(reader.read(60000, 0)[0].empty());
        EXPECT_THROW(reader.read(59999, 2), Failure);
        EXPECT_THROW(reader.read(-1, 1), Failure);
    }
}

TEST_F(AudioFileTest, NeverReplacesAnExistingFile) {
    const auto path = folder.path() / "exists.caf";
    testing::writeFloatFile(path, ramp(1, 100), 48000);
    try {
        // The refusal comes from the constructor, before any write. The frame count read
        // afterwards shows that the 100 frames already there were not truncated.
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
        // A missing file keeps its system code, so it can be told from a file that opens but holds
        // no sound, which gives a Failure.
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
        // One write is 16,384 frames × 2 channels × 4 bytes = 131,072 bytes, so the second already
        // crosses the 200,000-byte limit. In the background the error arises in another thread and
        // has to reach the caller from a later write or from close, which is why close is inside
        // the measured call.
        EXPECT_EQ(testing::systemErrorUnderFileSizeLimit(200000,
                                                         [&] {
                                                             media::AudioFileWriter writer(path, media::AudioFileType::caf, 2, 48000);
                                                             if (background) writer.writeInBackground();
                                                             for (int i = 0; i < 10; ++i) writer.write(ramp(2, 16384));
                                                             writer.close();
                                                         }),
                  EFBIG)
            << background;
    }
}

// Reads the raw bytes, so that headers and chunks are compared as well as samples.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file libsndfile makes by itself, its own peak chunk included, from
// the same calls our writer makes: each run in calls of 16,384 frames.
void writeWithLibsndfile(const std::filesystem::path& path, int channels, const std::vector<PlanarAudio>& runs) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = 48000;
    info.format = SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    for (const PlanarAudio& run : runs) {
        const std::size_t frames = run.front().size();
        // The call boundaries affect the result: the peak search treats a call that opens with a
        // NaN differently, so cutting the run at other frames could change the peak chunk.
        for (std::size_t start = 0; start < frames; start += 16384) {
            const std::size_t n = std::min<std::size_t>(16384, frames - start);
            std::vector<float> interleaved;
            for (std::size_t f = start; f < start + n; ++f)
                for (const auto& channel : run) interleaved.push_back(channel[f]);
            ASSERT_EQ(sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(n)), static_cast<sf_count_t>(n));
        }
    }
    // Closing completes the header, so the file may be read for comparison only after this.
    sf_close(file);
}

// Our writer makes the very file libsndfile makes, in the caller's thread
// or in its own: the same samples, header and peak chunk (which we take
// ourselves: the largest magnitude per channel and the frame of its first
// occurrence, a NaN passed over, a call opening with a NaN left out, ties
// and a negative peak). Runs longer than a background run, ragged ones,
// silence, an unclosed writer, and more channels than our peak chunk has
// room for (libsndfile takes it then).
TEST_F(AudioFileTest, WritesTheFileLibsndfileWrites) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // Frames count from the start of the whole stream, across runs, not from the start of one run.
    struct Mark {
        std::int64_t frame;
        int channel;
        float value;
    };
    struct Case {
        int channels;
        std::vector<std::int64_t> runs;  // negative: that much silence
        std::vector<Mark> marks;         // samples set in the whole stream
        bool close;
    };
    // The mark positions follow the 16,384-frame calls. Frames 0 and 16,384 open a call, whereas
    // frame 99,999 lies inside one, since 6 × 16,384 = 98,304. Frames 250,000 and 250,001 tie at
    // magnitude 9, so the earlier, negative one must be recorded. The values 1e-40, 1e-31 and
    // 3e-30 test very small magnitudes.
    const std::vector<Case> cases = {
        {1, {5}, {}, true},
        {2, {16384, 16384, 1}, {{16384, 0, kNaN}, {20000, 1, -7.5f}}, true},
        {2, {300000, 123, -20000, 65537}, {{0, 1, kNaN}, {16384, 0, kNaN}, {99999, 0, kNaN}, {250000, 1, -9.0f}, {250001, 1, 9.0f}}, true},
        {1, {40000}, {{17000, 0, std::numeric_limits<float>::infinity()}}, true},
        {3, {70001, -3, 16383}, {{65536, 2, -4.0f}}, true},
        {8, {20000}, {{3, 7, 1e-40f}}, true},
        {2, {-30000}, {{29999, 1, 1e-31f}, {5, 0, 3e-30f}}, true},
        {2, {-50000}, {}, true},
        {2, {100000, 40000}, {{120000, 0, 5.0f}}, false},
        {400, {100}, {{50, 399, 2.0f}}, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::vector<PlanarAudio> runs;
        std::int64_t at = 0;
        for (std::int64_t run : c.runs) {
            PlanarAudio samples = run < 0 ? PlanarAudio(static_cast<std::size_t>(c.channels), std::vector<float>(static_cast<std::size_t>(-run)))
                                          : ramp(c.channels, run);
            // The factor runs from -3 to 3 with the frame number in the stream, giving both signs
            // and larger peaks than the plain ramp. Adding at keeps the pattern going across runs
            // instead of restarting it.
            if (run > 0)
                for (auto& channel : samples)
                    for (std::size_t f = 0; f < channel.size(); ++f) channel[f] *= static_cast<float>((at + static_cast<std::int64_t>(f)) % 7) - 3.0f;
            // Marks are set after the scaling, which would otherwise change them. With runs of
            // 16,384, 16,384 and 1, the mark at frame 20,000 lands at index 3,616 of the second
            // run.
            for (const Mark& mark : c.marks)
                if (mark.frame >= at && mark.frame < at + std::abs(run))
                    samples[static_cast<std::size_t>(mark.channel)][static_cast<std::size_t>(mark.frame - at)] = mark.value;
            at += std::abs(run);
            runs.push_back(std::move(samples));
        }
        const auto reference = folder.path() / ("libsndfile-" + std::to_string(index) + ".caf");

        writeWithLibsndfile(reference, c.channels, runs);
        const std::string expected = fileBytes(reference);
        for (bool background : {false, true}) {
            const auto path = folder.path() / ("ours-" + std::to_string(index) + (background ? "-behind.caf" : ".caf"));
            {
                media::AudioFileWriter writer(path, media::AudioFileType::caf, c.channels, 48000);
                if (background) writer.writeInBackground();
                for (std::size_t r = 0; r < runs.size(); ++r) {
                    // Marks exist only in the sample arrays, so a silent run in a case with marks
                    // has to go through write. That leaves the case of 50,000 silent frames for
                    // writeSilence, which must give the same bytes as the zeros libsndfile was
                    // handed.
                    if (c.runs[r] < 0 && c.marks.empty()) writer.writeSilence(-c.runs[r]);
                    else writer.write(runs[r]);
                }
                // Without close, the destructor at the end of this block has to finish the file to
                // the same bytes, also when the background thread still holds samples.
                if (c.close) writer.close();
            }
            // An ASSERT failing inside writeWithLibsndfile leaves only that helper, not this test.
            // The check keeps two empty files from passing as equal.
            EXPECT_FALSE(expected.empty());
            EXPECT_TRUE(fileBytes(path) == expected) << "case " << index << (background ? " in the background" : "");
        }
        ++index;
    }
}

TEST_F(AudioFileTest, PcmSourceReadsRangesAndRefusesBadOnes) {
    const auto path = folder.path() / "original.caf";
    const PlanarAudio samples = ramp(2, 50000);
    testing::writeFloatFile(path, samples, 48000);
    // Reads here take a start and an exclusive end: 49,990 to 50,000 is the last ten frames.
    PCMFileSource source(path);
    EXPECT_EQ(source.frames(), 50000);
    EXPECT_EQ(source.channels(), 2);
    const auto tail = source.read(49990, 50000);
    EXPECT_EQ(tail[1], std::vector<float>(samples[1].end() - 10, samples[1].end()));
    const auto across = source.read(100, 40000);  // several 16,384-frame pieces
    EXPECT_EQ(across[0], std::vector<float>(samples[0].begin() + 100, samples[0].begin() + 40000));

    // An empty range is refused here even inside the file, unlike in ArrayAudioSource, which
    // accepts one.
    const std::pair<std::int64_t, std::int64_t> refused[] = {{0, 0}, {-1, 10}, {49999, 50001}, {20, 10}, {50000, 50000}};
    for (auto [start, end] : refused) expectAudioFailure(Kind::invalidSettings, [&] { source.read(start, end); });
    // Still usable after refusals.
    EXPECT_EQ(source.read(0, 1)[0][0], samples[0][0]);
}

TEST_F(AudioFileTest, PcmSourceRefusesFilesOutsideTheConvention) {
    // The source accepts 48 kHz, one or two channels and at least one frame; each file breaks just
    // one of these. They are readable sound files, so the refusal is invalidOutput, while a
    // missing file stays a SystemFailure.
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
                // The largest start is 3 × 7,919 + 39 × 1,237 = 72,000, so each 5,000-frame range
                // ends inside the 100,000 frames. The threads start at different places, so a read
                // using another thread's file position would return wrong samples.
                const std::int64_t start = (t * 7919 + i * 1237) % 90000;
                const auto block = source.read(start, start + 5000);
                if (block[0] != std::vector<float>(samples[0].begin() + start, samples[0].begin() + start + 5000)) ++mismatches;
            }
        });
    for (auto& thread : threads) thread.join();
    // Mismatches are only counted in the threads and judged after the join, when no thread can
    // change the counter.
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(AudioFileTest, PcmReadIsCancellable) {
    const auto path = folder.path() / "original.caf";
    testing::writeFloatFile(path, ramp(1, 100000), 48000);
    PCMFileSource source(path);
    int checks = 0;
    // The check is called repeatedly during one read, at least three times for 100,000 frames, and
    // what it throws passes through unchanged. The short read afterwards shows that the source
    // isn't left locked or broken.
    EXPECT_THROW(source.read(0, 100000, [&] {
        if (++checks == 3) throw CancellationError();
    }),
                 CancellationError);
    EXPECT_EQ(source.read(0, 2).front().size(), 2u);
}

TEST(ArrayAudioSourceTest, ReadsSlicesAndRefusesBadRanges) {
    ArrayAudioSource source(PlanarAudio{{1, 2, 3, 4}, {5, 6, 7, 8}});
    EXPECT_EQ(source.frames(), 4);
    EXPECT_EQ(source.channels(), 2);
    EXPECT_EQ(source.read(1, 3), (PlanarAudio{{2, 3}, {6, 7}}));
    // An empty range is valid anywhere from 0 to the end, 4 included, and still returns one empty
    // vector per channel.
    EXPECT_EQ(source.read(0, 0), (PlanarAudio{{}, {}}));
    EXPECT_EQ(source.read(4, 4), (PlanarAudio{{}, {}}));
    // The last pair is empty too, but starts past the end, so being empty isn't enough to be
    // accepted.
    const std::pair<std::int64_t, std::int64_t> refused[] = {{-1, 2}, {0, 5}, {3, 2}, {5, 5}};
    for (auto [start, end] : refused) expectAudioFailure(Kind::invalidSettings, [&] { source.read(start, end); });

    // With no channels there is no first channel to take a length from; the length must come out
    // as 0, and a read gives a result without channels.
    ArrayAudioSource none(PlanarAudio{});
    EXPECT_EQ(none.frames(), 0);
    EXPECT_TRUE(none.read(0, 0).empty());
    expectAudioFailure(Kind::invalidSettings, [&] { none.read(0, 1); });
}

TEST(ArrayAudioSourceTest, RefusesChannelsOfDifferentLengths) {
    // Lengths are checked on construction, so a read can rely on every channel reaching frames().
    expectAudioFailure(Kind::invalidSettings, [] { ArrayAudioSource source(PlanarAudio{{1, 2, 3}, {1}}); });
}

TEST(AudioMediaTest, RequireFiniteFindsEveryNonFiniteSample) {
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::signaling_NaN()};
    // The bad sample sits in the second channel, at the start, inside and at the very last frame,
    // so a check that stops after the first channel or one frame short fails.
    for (float bad : values)
        for (std::size_t at : {0u, 5u, 16383u}) {
            PlanarAudio planar{std::vector<float>(16384, 0.25f), std::vector<float>(16384, -0.25f)};
            planar[1][at] = bad;
            expectAudioFailure(Kind::nonfiniteInput, [&] { AudioMedia::requireFinite(planar); });
        }
    // The largest float, the smallest denormal and negative zero are all finite and must pass.
    EXPECT_NO_THROW(AudioMedia::requireFinite(PlanarAudio{{std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), -0.0f}}));
}

TEST(AudioFailureTest, SentencesAndEquality) {
    EXPECT_STREQ(AudioFailure(Kind::unsupportedChannels).what(), "Choose a mono or stereo recording. Surround audio is not supported yet.");
    EXPECT_EQ(AudioFailure(Kind::invalidSettings).description(), "Choose WAV or M4A output and a cleanup amount between 0 and 100%.");
    EXPECT_EQ(AudioFailure(Kind::empty), AudioFailure(Kind::empty));
    EXPECT_FALSE(AudioFailure(Kind::empty) == AudioFailure(Kind::invalidOutput));
    // Equal failures must also hash alike, or the set would keep both copies of empty and hold
    // three entries.
    const std::unordered_set<AudioFailure> seen{AudioFailure(Kind::empty), AudioFailure(Kind::empty), AudioFailure(Kind::nonfiniteInput)};
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.count(AudioFailure(Kind::nonfiniteInput)), 1u);
}

}  // namespace
}  // namespace bc
