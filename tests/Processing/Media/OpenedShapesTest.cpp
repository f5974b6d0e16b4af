// Recordings other readers decode and this one used to refuse or mis-time:
// extensible WAV by its valid bits, parts of another sample rate, files cut
// short; samples beyond any sound; and the length shown before preparing,
// which must be the prepared one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "DamageRecipes.h"
#include "Fixtures.h"
#include "MediaWorkTest.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Media/MediaService.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using namespace testing::damage;

class OpenedShapesTest : public testing::MediaWorkTest {
protected:
    void TearDown() override { EXPECT_TRUE(testing::mediaFolders(testing::privateTemporaryRoot()).empty()); }

    // The prepared copy's first channel.
    std::vector<float> prepared(const fsys::path& path, std::int64_t* frames = nullptr) {
        const auto copy = service.prepare(path, std::nullopt);
        if (frames) *frames = copy->frames();
        return testing::readAll(copy->pcm()).front();
    }
};

// The frequency of a tone over [from, to) seconds of 48 kHz samples, from
// its rising zero crossings (0 for silence).
double toneAt(const std::vector<float>& samples, double from, double to) {
    const auto first = static_cast<std::size_t>(from * 48000), last = std::min(samples.size(), static_cast<std::size_t>(to * 48000));
    std::vector<double> crossings;
    for (std::size_t i = first + 1; i < last; ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0 && std::fabs(samples[i] - samples[i - 1]) > 1e-3f)
            crossings.push_back(static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
    if (crossings.size() < 3) return 0;
    return static_cast<double>(crossings.size() - 1) * 48000 / (crossings.back() - crossings.front());
}

// WAVE_FORMAT_EXTENSIBLE, written byte by byte as the header says: a tone of
// 440 Hz at half scale, `valid` bits in the top of `container`-bit words.
struct ExtensibleShape {
    const char* name;
    int container;
    int valid;
    bool floating;
    int channels;
    std::uint32_t mask;
};

void writeExtensible(const fsys::path& path, const ExtensibleShape& shape, double seconds) {
    const int rate = 48000;
    const auto frames = static_cast<std::size_t>(rate * seconds);
    const int bytes = shape.container / 8;
    std::string data;
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate);
        for (int c = 0; c < shape.channels; ++c) {
            char word[8] = {};
            if (shape.floating && bytes == 4) {
                const auto f = static_cast<float>(v);
                std::memcpy(word, &f, 4);
            } else if (shape.floating) {
                std::memcpy(word, &v, 8);
            } else if (bytes == 1) {
                word[0] = static_cast<char>(static_cast<std::uint8_t>(128 + std::lround(v * 127)));
            } else {
                const std::int64_t q = std::llround(v * static_cast<double>((std::int64_t{1} << (shape.valid - 1)) - 1))
                                       << (shape.container - shape.valid);
                for (int b = 0; b < bytes; ++b) word[b] = static_cast<char>((static_cast<std::uint64_t>(q) >> (8 * b)) & 0xff);
            }
            data.append(word, static_cast<std::size_t>(bytes));
        }
    }
    auto le = [](std::string& out, std::uint64_t value, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    std::string fmt;
    le(fmt, 0xFFFE, 2);
    le(fmt, static_cast<std::uint64_t>(shape.channels), 2);
    le(fmt, rate, 4);
    le(fmt, static_cast<std::uint64_t>(rate * bytes * shape.channels), 4);
    le(fmt, static_cast<std::uint64_t>(bytes * shape.channels), 2);
    le(fmt, static_cast<std::uint64_t>(shape.container), 2);
    le(fmt, 22, 2);
    le(fmt, static_cast<std::uint64_t>(shape.valid), 2);
    le(fmt, shape.mask, 4);
    fmt.push_back(shape.floating ? 3 : 1);
    fmt.append("\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 15);
    std::string body = "WAVEfmt ";
    le(body, fmt.size(), 4);
    body += fmt + "data";
    le(body, data.size(), 4);
    body += data;
    std::string file = "RIFF";
    le(file, body.size(), 4);
    write(path, file + body);
}

// Each shape opens at its own length with its own tone, whatever FFmpeg
// makes of the valid bits.
TEST_F(OpenedShapesTest, ExtensibleWavReadByItsValidBits) {
    const std::vector<ExtensibleShape> shapes = {
        {"24-in-32", 32, 24, false, 1, 4},    {"24-in-32 stereo", 32, 24, false, 2, 3}, {"20-in-32", 32, 20, false, 1, 4},
        {"16-in-32", 32, 16, false, 1, 4},    {"20-in-24", 24, 20, false, 2, 3},        {"16-in-24", 24, 16, false, 1, 4},
        {"24-in-24", 24, 24, false, 1, 4},    {"12-in-16", 16, 12, false, 1, 4},        {"16 no mask", 16, 16, false, 2, 0},
        {"32-bit float", 32, 32, true, 1, 4}, {"64-bit float", 64, 64, true, 2, 3},     {"8-bit", 8, 8, false, 1, 4},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const fsys::path path = at(std::string(shape.name) + ".wav");
        writeExtensible(path, shape, 2.0);
        const MediaDescription description = service.describe(path);
        EXPECT_NEAR(description.duration, 2.0, 1e-3);
        std::int64_t frames = 0;
        const std::vector<float> samples = prepared(path, &frames);
        std::printf("[ %s ] described %.3f s, prepared %lld frames\n", shape.name, description.duration, static_cast<long long>(frames));
        EXPECT_EQ(frames, 96000);
        // Within the shape's own quantisation of the tone.
        const float step = std::ldexp(1.0f, 1 - (shape.floating ? 24 : shape.valid));
        float worst = 0;
        for (std::size_t i = 0; i < samples.size(); ++i)
            worst = std::max(worst, std::fabs(samples[i] - 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000))));
        EXPECT_LE(worst, step) << worst;
    }
}

// Parts of another sample rate follow on, resampled to the first's rate, in
// their order: nothing lost, each part's tone where it was.
TEST_F(OpenedShapesTest, PartsOfAnotherRateFollowOn) {
    auto tone = [&](const std::string& name, int frequency, int rate, double seconds, const std::vector<std::string>& codec) {
        std::vector<std::string> command = {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" +
                                                                     std::to_string(rate) + ":duration=" + std::to_string(seconds)};
        command.insert(command.end(), codec.begin(), codec.end());
        command.push_back(at(name).string());
        ffmpeg(command);
    };
    const std::vector<std::string> flac = {"-c:a", "flac"};
    tone("a.oga", 440, 48000, 3, flac);
    tone("b.oga", 880, 44100, 2, flac);
    tone("c.oga", 660, 48000, 1.5, flac);
    write(at("chained.oga"), concatenate({read(at("a.oga")), read(at("b.oga")), read(at("c.oga"))}));
    const std::vector<std::string> vorbis = {"-c:a", "libvorbis"};
    tone("a.ogg", 440, 48000, 3, vorbis);
    tone("b.ogg", 880, 22050, 2, vorbis);
    write(at("chained.ogg"), concatenate({read(at("a.ogg")), read(at("b.ogg"))}));
    const std::vector<std::string> mp3 = {"-c:a", "libmp3lame", "-b:a", "128k"};
    tone("a.mp3", 440, 44100, 3, mp3);
    tone("b.mp3", 880, 32000, 2, mp3);
    write(at("joined.mp3"), concatenate({read(at("a.mp3")), read(at("b.mp3"))}));
    struct Expected {
        const char* name;
        double seconds;
        std::vector<std::pair<double, double>> tones;  // (second, Hz)
        double slack;  // seconds: priming and padding at each join
    };
    for (const Expected& c : {Expected{"chained.oga", 6.5, {{1.5, 440}, {4, 880}, {5.75, 660}}, 0.01},
                              // The later Vorbis link keeps its last
                              // block's padding, as the ffmpeg tool's decode does.
                              Expected{"chained.ogg", 5, {{1.5, 440}, {4, 880}}, 0.03},
                              Expected{"joined.mp3", 5, {{1.5, 440}, {4, 880}}, 0.1}}) {
        SCOPED_TRACE(c.name);
        const MediaDescription description = service.describe(at(c.name));
        std::int64_t frames = 0;
        const std::vector<float> samples = prepared(at(c.name), &frames);
        std::printf("[ %s ] described %.3f s, prepared %.3f s\n", c.name, description.duration, static_cast<double>(frames) / 48000);
        EXPECT_NEAR(static_cast<double>(frames) / 48000, c.seconds, c.slack);
        EXPECT_NEAR(description.duration, static_cast<double>(frames) / 48000, 1.0);
        for (const auto& [second, hz] : c.tones) EXPECT_NEAR(toneAt(samples, second - 0.4, second + 0.4), hz, 2) << second;
    }
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

// A file cut at half opens at what it holds, in every format, about as
// long as the ffmpeg tool decodes it, with its tone.
TEST_F(OpenedShapesTest, CutShortOpensAtWhatItHolds) {
    const std::string tone = "sine=frequency=440:sample_rate=48000:duration=4";
    const std::vector<std::pair<const char*, std::vector<std::string>>> formats = {
        {"wav", {"-c:a", "pcm_s16le"}},   {"flac", {"-c:a", "flac"}},       {"mp3", {"-c:a", "libmp3lame"}},
        {"ogg", {"-c:a", "libvorbis"}},   {"oga", {"-c:a", "flac"}},        {"opus", {"-c:a", "libopus"}},
        {"webm", {"-c:a", "libopus"}},    {"aiff", {"-c:a", "pcm_s16be"}},  {"wv", {"-c:a", "wavpack"}},
        {"m4a", {"-c:a", "aac", "-movflags", "faststart"}},                 {"mka", {"-c:a", "flac"}},
    };
    for (const auto& [extension, codec] : formats) {
        SCOPED_TRACE(extension);
        const fsys::path whole = at(std::string("whole.") + extension), cut = at(std::string("cut.") + extension);
        std::vector<std::string> command = {"-f", "lavfi", "-i", tone};
        command.insert(command.end(), codec.begin(), codec.end());
        command.push_back(whole.string());
        ffmpeg(command);
        write(cut, cutAt(read(whole), 0.5));
        // The whole file shows its whole length (its last frames found as they are).
        EXPECT_NEAR(service.describe(whole).duration, 4.0, 0.1);
        const PlanarAudio reference = testing::ffmpegReference(cut, 1);
        std::int64_t frames = 0;
        std::vector<float> samples;
        std::string sentence;
        double described = 0;
        try {
            described = service.describe(cut).duration;
            samples = prepared(cut, &frames);
        } catch (const Failure& failure) {
            sentence = failure.description();
        }
        std::printf("[ cut %s ] described %.3f s, prepared %.3f s, ffmpeg %.3f s %s\n", extension, described,
                    static_cast<double>(frames) / 48000, static_cast<double>(reference[0].size()) / 48000, sentence.c_str());
        EXPECT_EQ(sentence, "");
        EXPECT_GT(frames, 40000);
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(reference[0].size()), 4800);
        EXPECT_NEAR(toneAt(samples, 0.2, 0.8), 440, 2);
        // Where the file shows cheaply how far its audio reaches (PCM by
        // its size, FLAC and WavPack by their last frame's number, Ogg by
        // its last granule), the length shown is the one prepared.
        if (std::string(extension) != "mp3" && std::string(extension) != "m4a") {
            EXPECT_NEAR(described, static_cast<double>(frames) / 48000, 1.0);
        }
    }
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

// Samples beyond any sound (and NaN or infinity) get the one outcome of
// invalid samples in every format that can carry them, so that no export
// format meets them: before, M4A refused them, WAV exported them and Opus
// exported silence. Loud overs of a float file are sound and open.
TEST_F(OpenedShapesTest, AbsurdSamplesAreInvalidInEveryFormat) {
    PlanarAudio tone(1, std::vector<float>(48000));
    for (std::size_t i = 0; i < tone[0].size(); ++i) tone[0][i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    struct Value {
        const char* name;
        float sample;
        bool opens;
    };
    const std::vector<Value> values = {{"3e29", 3e29f, false},
                                       {"2e6", 2e6f, false},
                                       {"nan", std::numeric_limits<float>::quiet_NaN(), false},
                                       {"inf", std::numeric_limits<float>::infinity(), false},
                                       {"over", 4.0f, true}};
    const std::vector<std::pair<const char*, std::vector<std::string>>> formats = {
        {"caf", {}}, {"wav", {"-c:a", "pcm_f32le"}}, {"w64", {"-c:a", "pcm_f32le"}}, {"aiff", {"-c:a", "pcm_f32be"}},
        {"mka", {"-c:a", "pcm_f32le"}}, {"mov", {"-c:a", "pcm_f32le"}}, {"mkv", {"-c:a", "pcm_f64le"}}};
    for (const Value& value : values) {
        PlanarAudio samples = tone;
        for (std::size_t i = 24000; i < 24100; ++i) samples[0][i] = value.sample;
        const fsys::path source = at(std::string(value.name) + ".caf");
        testing::writeFloatFile(source, samples, 48000);
        for (const auto& [extension, codec] : formats) {
            SCOPED_TRACE(std::string(value.name) + " in " + extension);
            fsys::path path = source;
            if (!codec.empty()) {
                path = at(std::string(value.name) + "." + extension);
                std::vector<std::string> command = {"-i", source.string()};
                command.insert(command.end(), codec.begin(), codec.end());
                command.push_back(path.string());
                ffmpeg(command);
            }
            const std::string sentence = testing::failureSentence([&] { service.prepare(path, std::nullopt); });
            if (value.opens) EXPECT_EQ(sentence, "(no failure)");
            else EXPECT_EQ(sentence, AudioFailure::sentence(AudioFailure::Kind::nonfiniteInput));
        }
    }
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

// The length shown before preparing is the prepared one, within a second:
// a clock that starts at an hour, and a Duration ten times the content.
TEST_F(OpenedShapesTest, ShownLengthIsThePreparedOne) {
    const std::string tone = "sine=frequency=440:sample_rate=48000:duration=29";
    ffmpeg({"-f", "lavfi", "-i", tone, "-c:a", "libopus", "-output_ts_offset", "3600", at("late.webm").string()});
    ffmpeg({"-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=29", "-c:v", "libvpx-vp9", "-deadline",
            "realtime", "-cpu-used", "8", "-c:a", "libopus", "-output_ts_offset", "3600", at("late-film.webm").string()});
    ffmpeg({"-f", "lavfi", "-i", tone, "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=29", "-c:v", "libx264", "-pix_fmt",
            "yuv420p", "-c:a", "flac", "-output_ts_offset", "3600", at("late.mkv").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6", "-c:a", "flac", at("short.mka").string()});
    // The Info's Duration (a float of 8 bytes, 0x4489) made ten times longer.
    Bytes mka = read(at("short.mka"));
    const auto duration = mka.find("\x44\x89\x88", 0, 3);
    ASSERT_NE(duration, std::string::npos);
    double stated = 0;
    unsigned char raw[8];
    for (int i = 0; i < 8; ++i) raw[7 - i] = static_cast<unsigned char>(mka[duration + 3 + static_cast<std::size_t>(i)]);
    std::memcpy(&stated, raw, 8);
    stated *= 10;
    std::memcpy(raw, &stated, 8);
    for (int i = 0; i < 8; ++i) mka[duration + 3 + static_cast<std::size_t>(i)] = static_cast<char>(raw[7 - i]);
    write(at("overstated.mka"), mka);
    // Chained Ogg: the links' lengths summed.
    for (const char* codec : {"libvorbis", "libopus"}) {
        const std::string extension = codec == std::string("libvorbis") ? ".ogg" : ".opus";
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=7", "-c:a", codec, at("first" + extension).string()});
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=48000:duration=3", "-c:a", codec, at("second" + extension).string()});
        write(at("chained" + extension), concatenate({read(at("first" + extension)), read(at("second" + extension))}));
    }
    for (const char* name : {"late.webm", "late-film.webm", "late.mkv", "overstated.mka", "short.mka", "chained.ogg", "chained.opus"}) {
        SCOPED_TRACE(name);
        const MediaDescription description = service.describe(at(name));
        std::int64_t frames = 0;
        prepared(at(name), &frames);
        std::printf("[ %s ] described %.3f s, prepared %.3f s\n", name, description.duration, static_cast<double>(frames) / 48000);
        EXPECT_NEAR(description.duration, static_cast<double>(frames) / 48000, 1.0);
    }
}

}  // namespace
}  // namespace bc
