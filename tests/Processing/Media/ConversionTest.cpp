/*
 * Checks audio conversion from end to end: lengths, sample values, refusals and decoder delays.
 * The tests make small inputs with ffmpeg or from float arrays, pass them to AudioMedia::convert
 * and then judge the output by its info, by its samples against ffmpeg's own decode, or by the
 * failure that was thrown. They share a fixture that holds a temporary folder, and since an
 * existing output is refused, a test that converts several times needs a new output name for each
 * success.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "Fixtures.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"
#include "platform/media/MediaReadFailure.h"

namespace bc {
namespace {

using testing::expectAudioFailure;
using testing::maxDifference;
using testing::readAll;

using Kind = AudioFailure::Kind;
namespace fsys = std::filesystem;

// GoogleTest builds a new fixture for each test, so file names need to be unique only within one
// test.
class ConversionTest : public ::testing::Test {
protected:
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("media-test-");
    fsys::path at(const char* name) const { return folder.path() / name; }
};

// Rate conversion keeps exact lengths: N frames at rate r become round(N × 48000 / r).
TEST_F(ConversionTest, ConvertsFormatsAndRatesToExactLengths) {
    struct Case {
        const char* name;
        std::vector<std::string> encoding;  // ffmpeg output options
        int rate;
        int channels;
        // The sine lasts one second in all rows, so each rate has to end at 48,000 frames; at
        // 22,050 Hz that is 22050 × 48000 / 22050.
        std::int64_t expectedFrames;
    };
    const Case cases[] = {
        {"s16-44k.wav", {"-c:a", "pcm_s16le"}, 44100, 1, 48000},
        {"s24-96k.wav", {"-c:a", "pcm_s24le"}, 96000, 2, 48000},
        {"f32-48k.wav", {"-c:a", "pcm_f32le"}, 48000, 2, 48000},
        {"flac-44k.flac", {"-c:a", "flac"}, 44100, 2, 48000},
        {"s16-22k.aiff", {"-c:a", "pcm_s16be"}, 22050, 1, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sine is generated at the row's own rate, so the encoded file holds it without a
        // resampling step before the conversion under test.
        std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=" + std::to_string(c.rate) + ":duration=1", "-ac",
                                         std::to_string(c.channels)};
        command.insert(command.end(), c.encoding.begin(), c.encoding.end());
        command.push_back(at(c.name).string());
        testing::requireTool(command);
        const auto output = folder.path() / (std::string(c.name) + ".caf");
        AudioMedia::convert(at(c.name), output, false, 48000);
        const AudioInfo info = AudioMedia::info(output);
        EXPECT_EQ(info.frames, c.expectedFrames);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, 48000.0);
        const PlanarAudio reference = testing::ffmpegReference(at(c.name), c.channels);
        // Fatal, because the sample comparison below means little if the reference has another
        // length.
        ASSERT_EQ(static_cast<std::int64_t>(reference[0].size()), c.expectedFrames);
        const PlanarAudio ours = readAll(output);
        // The outermost 64 frames are set apart because a resampling filter there reaches past the
        // signal, where two resamplers may differ more than inside it.
        const float interior = maxDifference(ours, reference, 64);
        std::printf("[ %s ] max difference to ffmpeg: %.3g (%.3g away from the first and last 64 frames)\n", c.name,
                    maxDifference(ours, reference), interior);
        // Two different resamplers agree closely; without resampling the samples are equal.
        if (c.rate == 48000) {
            // Only the f32-48k row gets here, and its float samples pass through both decoders
            // without rounding, so exact equality is a fair demand.
            EXPECT_EQ(maxDifference(ours, reference), 0.0f);
        }
        EXPECT_LT(interior, 1e-3f);
    }
}

// 1.3 s at 44.1 kHz is 62,400 frames at 48 kHz. FFmpeg's own command-line
// decode keeps the AAC encoder's end padding that the edit list excludes, so
// there the reference is longer; MP3 (gapless tag) and Vorbis match exactly.
TEST_F(ConversionTest, CompressedInputsGiveTheDeclaredLength) {
    struct Case {
        const char* name;
        std::vector<std::string> encoding;
        int channels;
        bool referenceKeepsPadding;
    };
    const Case cases[] = {
        {"aac.m4a", {"-c:a", "aac", "-b:a", "128k"}, 2, true},
        {"mp3.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 2, false},
        {"vorbis.ogg", {"-c:a", "libvorbis"}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The argument list has a fixed shape with four places for encoder options. Vorbis fills
        // only two, and "-y" takes the others, since repeating that flag changes nothing for
        // ffmpeg.
        testing::requireTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=1.3",
                              "-ac", std::to_string(c.channels), c.encoding[0], c.encoding[1], c.encoding.size() > 2 ? c.encoding[2] : "-y",
                              c.encoding.size() > 3 ? c.encoding[3] : "-y", at(c.name).string()});
        const auto output = folder.path() / (std::string(c.name) + ".caf");
        AudioMedia::convert(at(c.name), output, false, 48000);
        const PlanarAudio reference = testing::ffmpegReference(at(c.name), c.channels);
        const PlanarAudio ours = readAll(output);
        std::printf("[ %s ] frames %zu, ffmpeg %zu, max difference %.3g (%.3g away from the ends)\n", c.name, ours[0].size(),
                    reference[0].size(), maxDifference(ours, reference), maxDifference(ours, reference, 64));
        // The source has 1.3 × 44100 = 57,330 frames, and 57330 × 48000 / 44100 gives 62,400.
        // Encoder delay or padding left in the output would show up here as extra frames.
        EXPECT_EQ(ours[0].size(), 62400u);
        if (c.referenceKeepsPadding) {
            EXPECT_GE(reference[0].size(), ours[0].size());
        } else {
            EXPECT_EQ(ours[0].size(), reference[0].size());
        }
        EXPECT_LT(maxDifference(ours, reference, 64), 1e-3f);
    }
}

TEST_F(ConversionTest, AacRoundTripKeepsTheExactLength) {
    // AAC packs 1,024 frames to a packet and none of these lengths is a multiple of that: 48,000
    // is 46.875 packets and 100 is less than one. The exact count can therefore survive only if
    // the padding is trimmed by what the file declares.
    for (std::int64_t frames : {48000LL, 48001LL, 100LL, 123457LL}) {
        SCOPED_TRACE(frames);
        PlanarAudio samples(2, std::vector<float>(static_cast<std::size_t>(frames)));
        for (std::int64_t i = 0; i < frames; ++i)
            samples[0][static_cast<std::size_t>(i)] = samples[1][static_cast<std::size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        const auto source = folder.path() / ("in-" + std::to_string(frames) + ".caf");
        const auto encoded = folder.path() / ("out-" + std::to_string(frames) + ".m4a");
        const auto decoded = folder.path() / ("back-" + std::to_string(frames) + ".caf");
        testing::writeFloatFile(source, samples, 48000);
        // With true the output is AAC, as the probe below confirms; the way back passes false and
        // the same rate, so no resampling can blur the frame count.
        AudioMedia::convert(source, encoded, true, 48000);
        AudioMedia::convert(encoded, decoded, false, 48000);
        EXPECT_EQ(AudioMedia::info(decoded).frames, frames);
        // The stored length is exact to the frame: the movie timescale is 48,000.
        std::string probe;
        // This output form prints plain key=value lines without section wrappers, which the
        // searches below rely on. If the probe prints nothing, all four of them fail.
        testing::runTool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate,duration_ts:format=bit_rate",
                          "-of", "default=nw=1", encoded.string()},
                         &probe);
        EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
        // The line end is part of the search, so that a stored 1000 cannot pass for an expected
        // 100.
        EXPECT_NE(probe.find("duration_ts=" + std::to_string(frames) + "\n"), std::string::npos) << probe;
    }
}

TEST_F(ConversionTest, RefusesBadSettingsAndLeavesFilesUntouched) {
    const auto input = at("in.caf");
    testing::writeFloatFile(input, PlanarAudio{std::vector<float>(1000, 0.1f)}, 44100);
    const auto existing = at("exists.caf");
    { std::ofstream(existing) << "keep me"; }
    // NaN needs its own case because it compares false with everything, so a plain "rate <= 0"
    // test would let it through; infinity passes such a test too.
    for (double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity()})
        expectAudioFailure(Kind::invalidSettings, [&] { AudioMedia::convert(input, at("x.caf"), false, rate); });
    // The settings are refused before the output is created, so not even an empty file is left
    // behind.
    EXPECT_FALSE(fsys::exists(at("x.caf")));
    expectAudioFailure(Kind::invalidSettings, [&] { AudioMedia::convert(input, existing, false, 48000); });
    expectAudioFailure(Kind::invalidSettings, [&] { AudioMedia::convert(input, input, false, 48000); });
    // The extra "." makes this path differ from the input's as text while it names the same file,
    // so comparing the two paths as written would not be enough to spot it.
    expectAudioFailure(Kind::invalidSettings, [&] { AudioMedia::convert(input, folder.path() / "." / "in.caf", false, 48000); });
    std::ifstream kept(existing);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
    // Still the 1,000 frames written at 44,100 Hz, so neither attempt to convert the file onto
    // itself has touched it.
    EXPECT_EQ(AudioMedia::info(input).frames, 1000);
}

TEST_F(ConversionTest, RefusesUnsupportedAndEmptyInputsBeforeWriting) {
    testing::writeFloatFile(at("three.caf"), PlanarAudio(3, std::vector<float>(100, 0.0f)), 48000);
    // The pan filter copies the mono sine into six channels, which gives a 5.1 file without
    // needing a surround source.
    testing::requireTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.1", "-af",
                          "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", at("six.wav").string()});
    // One channel with no samples: the channel count is acceptable, so the refusal has to come
    // from the length.
    testing::writeFloatFile(at("empty.caf"), PlanarAudio(1), 48000);
    expectAudioFailure(Kind::unsupportedChannels, [&] { AudioMedia::convert(at("three.caf"), at("o1.caf"), false, 48000); });
    expectAudioFailure(Kind::unsupportedChannels, [&] { AudioMedia::convert(at("six.wav"), at("o2.caf"), false, 48000); });
    expectAudioFailure(Kind::empty, [&] { AudioMedia::convert(at("empty.caf"), at("o3.caf"), false, 48000); });
    for (const char* name : {"o1.caf", "o2.caf", "o3.caf"}) EXPECT_FALSE(fsys::exists(at(name))) << name;
}

// A NaN or infinity anywhere, including the last partial block, fails the
// conversion instead of being dropped.
TEST_F(ConversionTest, NonFiniteSamplesFailTheConversion) {
    // The first frame, one well inside and the very last of 50,000.
    for (std::size_t at_ : {0u, 20000u, 49999u}) {
        // Both routes are covered, as a 48,000 Hz input needs no rate conversion and a 44,100 Hz
        // one does.
        for (bool resample : {false, true}) {
            PlanarAudio samples(2, std::vector<float>(50000, 0.25f));
            // Only the second channel is spoiled, so a check that looks at the first channel alone
            // would miss it.
            samples[1][at_] = at_ == 20000 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
            // Position and route both go into the name, so the six rounds never meet each other's
            // files.
            const auto input = folder.path() / ("nan-" + std::to_string(at_) + (resample ? "-r" : "") + ".wav");
            testing::writeFloatFile(input, samples, resample ? 44100 : 48000, true);
            expectAudioFailure(Kind::nonfiniteInput,
                               [&] { AudioMedia::convert(input, folder.path() / (input.stem().string() + ".caf"), false, 48000); });
        }
    }
}

TEST_F(ConversionTest, ReadRefusesShortFilesAndReadsNothingForZero) {
    testing::writeFloatFile(at("a.caf"), PlanarAudio{std::vector<float>(30000, 0.5f)}, 48000);
    media::AudioFileReader reader(at("a.caf"));
    // Frames 10,000 to 30,000 would be needed and the last one in the file is 29,999, so the read
    // is one frame too long and fails instead of returning fewer.
    expectAudioFailure(Kind::invalidOutput, [&] { AudioMedia::read(reader, 10000, 20001); });
    // Position 30,000 is the end of the file, yet asking for zero frames there is no failure: the
    // channel is present and empty.
    EXPECT_TRUE(AudioMedia::read(reader, 30000, 0)[0].empty());
    // This ends exactly at the last frame. It also shows that the same reader can still go back
    // and read after a refused request.
    EXPECT_EQ(AudioMedia::read(reader, 10000, 20000)[0].size(), 20000u);
}

TEST_F(ConversionTest, InputsThatAreNotAudioFailClearly) {
    { std::ofstream(at("fake.wav")) << "RIFF this is no wave at all, just some words pretending to be one"; }
    { std::ofstream(at("zero.wav")); }
    // The first file starts with the RIFF mark but lacks the WAVE form type that should follow the
    // size; the second has no bytes at all.
    for (const char* name : {"fake.wav", "zero.wav"}) {
        try {
            AudioMedia::convert(at(name), folder.path() / (std::string(name) + ".caf"), false, 48000);
            // Reached only if the conversion succeeds. An exception of another type is not caught
            // here, and GoogleTest then reports it as a failure of the test.
            ADD_FAILURE() << name;
        } catch (const media::MediaReadFailure& failure) {
            EXPECT_NE(failure.description().find(name), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

// Sync test for the decoder delays of extracted Matroska audio: FFmpeg's
// decoders of raw MP3, MP2, AC-3 and E-AC-3 streams drop none of their own
// delay (the whole codec delay stays in the output), so the decoder delay to
// subtract from a track's CodecDelay on this path is 0 for all of them.
TEST_F(ConversionTest, RawStreamDecodersKeepTheirWholeDelay) {
    PlanarAudio burst{std::vector<float>(96000, 0.0f)};
    // A 65-frame burst centred on frame 24,000: a 3,000 Hz cosine, 16 frames to the cycle, under a
    // raised-cosine window that would reach zero at ±33. It is symmetric, so its centre of energy
    // is exactly its middle and any shift measured later comes from the codec.
    for (int k = -32; k <= 32; ++k)
        burst[0][static_cast<std::size_t>(24000 + k)] =
            0.8f * static_cast<float>(0.5 + 0.5 * std::cos(M_PI * k / 33.0)) * static_cast<float>(std::cos(2 * M_PI * 3000 * k / 48000.0));
    testing::writeFloatFile(at("burst.wav"), burst, 48000, true);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        double offset;  // where the burst's centre lands, in frames after its true place
    };
    // The input is at 48,000 Hz like the output, so the offsets count the codec's own frames. For
    // raw.mp3 the sum is 1,105 frames, about 23 ms.
    const Case cases[] = {
        {"raw.mp3", {"-c:a", "libmp3lame", "-write_xing", "0"}, 576 + 529},  // LAME's encoder delay + the decoder's 529
        {"tagged.mp3", {"-c:a", "libmp3lame"}, 0},  // the gapless tag makes FFmpeg skip both itself
        {"raw.mp2", {"-c:a", "mp2"}, 481},
        {"raw.ac3", {"-c:a", "ac3"}, 256},
        {"raw.eac3", {"-c:a", "eac3"}, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", at("burst.wav").string(), "-b:a", "192k"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        command.push_back(at(c.name).string());
        testing::requireTool(command);
        const auto decoded = folder.path() / (std::string(c.name) + ".caf");
        AudioMedia::convert(at(c.name), decoded, false, 48000);
        const std::vector<float> x = readAll(decoded)[0];
        std::size_t peak = 0;
        // Takes the largest absolute value, since a codec may leave a negative half-wave as the
        // strongest one. This only finds the neighbourhood of the burst; the exact place is worked
        // out below.
        for (std::size_t i = 0; i < x.size(); ++i)
            if (std::fabs(x[i]) > std::fabs(x[peak])) peak = i;
        double weighted = 0, energy = 0;
        // The mean position weighted by squared samples is steadier than the peak, which can jump
        // half a cycle, 8 frames, when the waveform changes a little. Forty frames to either side
        // hold the burst and keep out distant codec noise; the peak must lie at least that far
        // from both ends, as one near 24,000 does.
        for (std::size_t i = peak - 40; i < peak + 40; ++i) {
            weighted += static_cast<double>(i) * x[i] * x[i];
            energy += static_cast<double>(x[i]) * x[i];
        }
        const double offset = weighted / energy - 24000;
        std::printf("[ %s ] burst %+.1f frames late\n", c.name, offset);
        // An energy centre at 25,105 gives 1,105 for raw.mp3. Two frames of slack allow for coding
        // noise and are far smaller than the delays being told apart.
        EXPECT_NEAR(offset, c.offset, 2.0);
    }
}

}  // namespace
}  // namespace bc
