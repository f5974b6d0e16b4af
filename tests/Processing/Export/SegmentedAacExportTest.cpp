// An m4a export's AAC against the one encoder's: a minute of loud,
// spectrally rich speech, fully cleaned and polished, exported with the
// compute pool at 8 threads (segments side by side where the machine has
// the cores) and at 1 (one encoder). Each decode is held to the one
// encoder's error, frame by frame, over the very samples the export mixed,
// and to the true-peak ceiling the polish promises.

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ExportFixtures.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AacFileWriter.h"

namespace bc::testing {
namespace {

constexpr std::int64_t kFrame = 1024;  // the encoder's
constexpr int kBitRate = 192000;       // the export's

// Two voices reading tongue-twisters over white noise, one minute of stereo
// at 48 kHz, brightened and compressed hard: the sibilance and noise keep
// the encoder's perceptual entropy high in every frame.
std::filesystem::path loudSpeechMinute() {
    const auto path = fixtureFolder() / "loud-speech.wav";
    if (std::filesystem::exists(path)) return path;
    const std::string text =
        "Six sick slick slim sycamore saplings stood silently by the stream. She sells sea shells by the sea shore, and "
        "the shells she sells are surely seashells. Fresh fried fish, fish fresh fried, fried fish fresh. Statistics "
        "show that specific physical phenomena exhibit surprisingly sophisticated characteristics. Around the rugged "
        "rocks the ragged rascal ran, chasing thistles and thorns through the thick thicket.";
    std::vector<std::string> voices;
    for (const char* voice : {"en-us", "en+f3", "en+m3", "en-gb"}) {
        const auto wav = fixtureFolder() / (std::string("loud-") + voice + ".wav");
        requireTool({"espeak-ng", "-v", voice, "-s", "160", "-w", wav.string(), text});
        voices.push_back(wav.string());
    }
    const auto speech = fixtureFolder() / "loud-voices.wav";
    std::vector<std::string> join{"sox", "-R"};
    join.insert(join.end(), voices.begin(), voices.end());
    join.insert(join.end(), {"-r", "48000", "-c", "1", speech.string(), "rate", "48000", "repeat", "2", "trim", "0", "60"});
    requireTool(join);
    const auto left = fixtureFolder() / "loud-left.wav";
    const auto right = fixtureFolder() / "loud-right.wav";
    requireTool({"sox", "-R", "-m", speech.string(), "|sox -R -n -r 48000 -c 1 -p synth 60 whitenoise vol 0.04", left.string()});
    requireTool({"sox", "-R", "-m", speech.string(), "|sox -R -n -r 48000 -c 1 -p synth 60 whitenoise vol 0.04", right.string(), "delay",
                 "0.01", "trim", "0", "60"});
    requireTool({"sox", "-R", "-M", left.string(), right.string(), "-e", "floating-point", "-b", "32", path.string(), "highpass", "60",
                 "equalizer", "5000", "1q", "+8", "compand", "0.003,0.08", "-70,-70,-40,-15,-10,-5,0,-3", "-3", "-40", "0.003",
                 "gain", "-n", "-1.2"});
    return path;
}

// Exports `source` polished to `destination` in a process of its own whose
// compute pool has at most `threads` threads.
void exportPolished(const std::filesystem::path& source, const std::filesystem::path& destination, int threads,
                    bool asM4aInput = false) {
    const auto scratch = destination.parent_path() / (destination.filename().string() + "-work");
    std::filesystem::create_directories(scratch);
    std::vector<std::string> command{"env", "BRINDLECOVE_COMPUTE_THREADS=" + std::to_string(threads),
                                     std::string(BRINDLECOVE_BINARY_DIR) + "/tests/Processing/Export/export_polished_tool",
                                     source.string(), destination.string(), scratch.string()};
    if (asM4aInput) command.emplace_back("as-m4a-input");
    requireTool(command);
}

// RMS error of every encoder frame of every channel, against `mixed`.
std::vector<double> frameErrors(const PlanarAudio& decoded, const PlanarAudio& mixed) {
    std::vector<double> errors;
    const auto frames = static_cast<std::int64_t>(mixed.front().size());
    for (std::size_t c = 0; c < mixed.size(); ++c)
        for (std::int64_t at = 0; at + kFrame <= frames; at += kFrame) {
            double sum = 0;
            for (std::int64_t i = at; i < at + kFrame; ++i) {
                const double d = decoded[c][static_cast<std::size_t>(i)] - mixed[c][static_cast<std::size_t>(i)];
                sum += d * d;
            }
            errors.push_back(std::sqrt(sum / kFrame));
        }
    return errors;
}

// The error energy of all frames, in dB.
double errorDb(const std::vector<double>& errors) {
    double sum = 0;
    for (const double e : errors) sum += e * e;
    return 10 * std::log10(sum / static_cast<double>(errors.size()));
}

// How far the loudest decoded frame of any channel lies over the mix's same
// frame, in dB (frames of the mix under -40 dBFS aside).
double loudestOver(const PlanarAudio& decoded, const PlanarAudio& mixed) {
    double loudest = -100;
    const auto frames = static_cast<std::int64_t>(mixed.front().size());
    for (std::size_t c = 0; c < mixed.size(); ++c)
        for (std::int64_t at = 0; at + kFrame <= frames; at += kFrame) {
            double out = 0, in = 0;
            for (std::int64_t i = at; i < at + kFrame; ++i) {
                out += static_cast<double>(decoded[c][static_cast<std::size_t>(i)]) * decoded[c][static_cast<std::size_t>(i)];
                in += static_cast<double>(mixed[c][static_cast<std::size_t>(i)]) * mixed[c][static_cast<std::size_t>(i)];
            }
            if (in > kFrame * 1e-4) loudest = std::max(loudest, 10 * std::log10(out / in));
        }
    return loudest;
}

double truePeakDb(const PlanarAudio& audio) {
    ebur128_state* state = ebur128_init(static_cast<unsigned>(audio.size()), 48000, EBUR128_MODE_TRUE_PEAK);
    const std::vector<float> samples = interleaved(audio);
    ebur128_add_frames_float(state, samples.data(), audio.front().size());
    double peak = 0;
    for (unsigned c = 0; c < audio.size(); ++c) {
        double channelPeak = 0;
        ebur128_true_peak(state, c, &channelPeak);
        peak = std::max(peak, channelPeak);
    }
    ebur128_destroy(&state);
    return 20 * std::log10(peak);
}

TEST(SegmentedAacExport, DecodesWithinTheOneEncodersErrorAndUnderTheCeiling) {
    const auto folder = fs::TemporaryFolder::create("segmented-aac-");
    const auto source = loudSpeechMinute();
    // What the encoder is given: the same mix written as it is.
    const auto mixedPath = folder.path() / "mixed.wav";
    exportPolished(source, mixedPath, 1, true);
    const PlanarAudio mixed = readAll(mixedPath);
    ASSERT_EQ(mixed.size(), 2u);
    ASSERT_GT(mixed.front().size(), static_cast<std::size_t>(59 * 48000));

    // The one encoder over those samples.
    const auto onePath = folder.path() / "one.m4a";
    {
        media::AacFileWriter one(onePath, 2, 48000, kBitRate);
        one.write({std::span<const float>(mixed[0]), std::span<const float>(mixed[1])});
        one.close();
    }
    const PlanarAudio oneDecoded = ffmpegReference(onePath, 2);
    const std::vector<double> oneErrors = frameErrors(oneDecoded, mixed);
    std::vector<double> sorted = oneErrors;
    std::sort(sorted.begin(), sorted.end());
    // Frames whose error stands out from the one encoder's usual spread.
    const double bad = 1.5 * sorted[sorted.size() * 99 / 100];
    const auto badFrames = [&](const std::vector<double>& errors) {
        return std::count_if(errors.begin(), errors.end(), [&](double e) { return e > bad; });
    };

    for (const int threads : {8, 1}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const auto exported = folder.path() / ("export-" + std::to_string(threads) + ".m4a");
        exportPolished(source, exported, threads);
        const PlanarAudio decoded = ffmpegReference(exported, 2);
        ASSERT_GE(decoded.front().size(), mixed.front().size());
        const std::vector<double> errors = frameErrors(decoded, mixed);
        ASSERT_EQ(errors.size(), oneErrors.size());
        // Frame by frame no further from the mix than the one encoder beyond
        // the noise by which two encoder runs differ (a quarter more error,
        // in frames over its median error), as few outliers, as little
        // error over the minute, and no frame louder than the mix by more.
        const double median = sorted[sorted.size() / 2];
        std::size_t worse = 0;
        for (std::size_t f = 0; f < errors.size(); ++f)
            if (errors[f] > median && errors[f] > 1.25 * oneErrors[f]) ++worse;
        EXPECT_LE(worse, 5u) << "of " << errors.size() << " frames";
        EXPECT_LE(badFrames(errors), badFrames(oneErrors) + 3) << "frames over " << bad;
        EXPECT_LE(errorDb(errors), errorDb(oneErrors) + 0.25);
        EXPECT_LE(loudestOver(decoded, mixed), loudestOver(oneDecoded, mixed) + 0.5);
        EXPECT_LE(truePeakDb(decoded), -1.0);
    }
}

}  // namespace
}  // namespace bc::testing
