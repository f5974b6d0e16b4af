#pragma once
// Helpers shared by the Opus container tests: byte building, test signals,
// and running the installed oracle tools in a scratch folder.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/OpusContainer/Bytes.h"
#include "containers/OpusContainer/OpusFileFailure.h"

namespace bc::test {

inline Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) appendBytes(out, p);
    return out;
}

// A deterministic speech-like test signal: two tones plus noise, with a
// different phase per channel, amplitude below 0.5.
inline std::vector<std::vector<float>> testSignal(int channels, std::int64_t frames, std::uint32_t seed = 1) {
    std::vector<std::vector<float>> planar(channels, std::vector<float>(static_cast<std::size_t>(frames)));
    std::uint32_t state = seed;
    for (int c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames; ++i) {
            state = state * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.05;
            const double t = static_cast<double>(i) / 48000.0;
            planar[c][i] = static_cast<float>(0.25 * std::sin(2 * M_PI * 220 * t + c) +
                                              0.12 * std::sin(2 * M_PI * 1760 * t) + noise);
        }
    return planar;
}

// Runs a shell command with fixed, quoted arguments; its exit status.
inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Runs a command and returns what it printed (stdout and stderr).
inline std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// ffmpeg's decode of a file to 48 kHz float, planar; `decoder` forces one
// ("libopus" for the reference decoder), empty for ffmpeg's default.
inline std::vector<std::vector<float>> ffmpegDecode(const std::filesystem::path& file, int channels,
                                                    const std::string& decoder = "") {
    const std::string force = decoder.empty() ? "" : " -c:a " + decoder;
    const std::string raw = capture("ffmpeg -nostdin -v error" + force + " -i " + quoted(file) +
                                    " -f f32le -acodec pcm_f32le -ar 48000 -ac " + std::to_string(channels) + " -");
    const std::size_t frames = raw.size() / (4 * channels);
    std::vector<std::vector<float>> planar(channels, std::vector<float>(frames));
    const auto* samples = reinterpret_cast<const float*>(raw.data());
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) planar[c][f] = samples[f * channels + c];
    return planar;
}

// Runs `body`, expecting an OpusFileFailure equal to `expected`.
template <class Body>
::testing::AssertionResult failsWith(Body&& body, const OpusFileFailure& expected) {
    try {
        body();
    } catch (const OpusFileFailure& failure) {
        if (failure == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "failed with \"" << failure.description() << "\", expected \""
                                             << expected.description() << "\"";
    }
    return ::testing::AssertionFailure() << "did not fail; expected \"" << expected.description() << "\"";
}

}  // namespace bc::test
