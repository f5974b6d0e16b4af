#pragma once
// Fixture helpers: a private scratch folder and the command-line tools
// (ffmpeg, sox, espeak-ng) run with fixed arguments, never through a shell.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Audio/AudioFailure.h"

namespace bc::testing {

// Runs the program with its arguments; true when it exits with status 0.
// Standard output goes to `output` when given, else is discarded with stderr.
bool runTool(const std::vector<std::string>& arguments, std::string* output = nullptr);

// Runs the program and fails the current test when it does not succeed.
void requireTool(const std::vector<std::string>& arguments);

// Decodes a file with the ffmpeg command-line tool to interleaved float at
// 48 kHz (`channels` channels), returned planar: the independent reference.
// With `honourTimestamps`, gaps between packets' timestamps are filled with
// silence (the tool otherwise joins the packets end to end).
PlanarAudio ffmpegReference(const std::filesystem::path& input, int channels, const std::string& streamSpecifier = "a:0",
                            bool honourTimestamps = false);

// Writes planar float samples as a CAF (or WAV) file.
void writeFloatFile(const std::filesystem::path& path, const PlanarAudio& planar, double sampleRate, bool wav = false);

// Every packet of a file's first audio stream as ffprobe lists it: when it
// plays, for how long, and where its bytes lie (ffprobe places a Matroska
// packet at its SimpleBlock's ID, a movie's at its data). Empty when ffprobe
// fails.
struct AudioPacket {
    double seconds = 0, duration = 0;
    std::size_t pos = 0, size = 0;
};
std::vector<AudioPacket> audioPackets(const std::filesystem::path& file);

// Folders named "VeskMedia-*" directly in `root`.
std::vector<std::filesystem::path> mediaFolders(const std::filesystem::path& root);

}  // namespace bc::testing

namespace bc::testing {

// Each test process runs with TMPDIR pointing at a private folder of its own
// (removed at exit), so leftovers of one test can be counted exactly.
const std::filesystem::path& privateTemporaryRoot();

}  // namespace bc::testing

namespace bc::testing {

// The whole of a float file, planar.
PlanarAudio readAll(const std::filesystem::path& path);
// The whole of a float file as one channel: its first two channels' mean
// (the first alone when it has one), as the placement measure takes it.
std::vector<float> readAllMixed(const std::filesystem::path& path);

// Largest sample difference over the common length, leaving out `edge`
// frames at both ends (where two resamplers start and drain differently).
float maxDifference(const PlanarAudio& a, const PlanarAudio& b, std::size_t edge = 0);

// Runs `f` and expects an AudioFailure of `kind` with its sentence.
template <class F>
void expectAudioFailure(AudioFailure::Kind kind, F&& f) {
    try {
        f();
        ADD_FAILURE() << "expected " << AudioFailure::sentence(kind);
    } catch (const AudioFailure& failure) {
        EXPECT_EQ(failure.kind(), kind) << failure.description();
        EXPECT_EQ(failure.description(), AudioFailure::sentence(kind));
    }
}

}  // namespace bc::testing

namespace bc::testing {

// The sentence of the Failure `f` throws, or "(no failure)".
template <class F>
std::string failureSentence(F&& f) {
    try {
        f();
    } catch (const Failure& failure) {
        return failure.description();
    }
    return "(no failure)";
}

// Runs `f` in a child process whose files may not grow beyond `limit`
// bytes (a stand-in for a full disk); returns the errno of the
// SystemFailure it throws, -1 for any other outcome.
int systemErrorUnderFileSizeLimit(std::uint64_t limit, const std::function<void()>& f);

}  // namespace bc::testing
