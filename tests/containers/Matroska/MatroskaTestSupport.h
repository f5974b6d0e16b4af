#pragma once
// Helpers of the Matroska tests: EBML byte building for synthetic files, the
// fixtures generated with ffmpeg and mkvmerge (cached in the build tree,
// since every test case runs in a process of its own), and running the
// oracle tools with fixed, quoted arguments.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "containers/OpusContainer/Bytes.h"

namespace bc::mkvtest {

Bytes bytesOf(std::initializer_list<int> values);
Bytes text(std::string_view value);
Bytes concat(std::initializer_list<Bytes> parts);

// Elements: ID + shortest size + payload.
Bytes el(std::uint32_t id, const Bytes& payload);
Bytes uintEl(std::uint32_t id, std::uint64_t value);
Bytes floatEl(std::uint32_t id, double value);
Bytes stringEl(std::uint32_t id, std::string_view value);
// An element with an unknown size (1-byte 0xFF size).
Bytes unknownSizeEl(std::uint32_t id, const Bytes& payload);

Bytes ebmlHeader(std::string_view docType = "matroska");
Bytes info(std::uint64_t scale = 1'000'000, double durationTicks = 1000);
// A TrackEntry with number, type, codec and optional extra children.
Bytes trackEntry(std::int64_t number, int type, std::string_view codec, const Bytes& extra = {});
Bytes audioSettings(double rate, int channels, int bitDepth = 0);
// A SimpleBlock payload wrapped in its element.
Bytes simpleBlock(std::int64_t track, std::int16_t timecode, std::uint8_t flags, const Bytes& frames);
Bytes cluster(std::uint64_t timestamp, const Bytes& blocks);
// EBML header + Segment (known size) around the level-1 elements.
Bytes file(const Bytes& level1, std::string_view docType = "matroska");

void writeFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes readFile(const std::filesystem::path& path);

int run(const std::string& command);
std::string capture(const std::string& command);
std::string quoted(const std::filesystem::path& path);

// A fixture file by name (see MatroskaTestSupport.cpp for the list),
// generated once per build tree.
std::filesystem::path fixture(const std::string& name);

// ffmpeg's decode of one audio stream of a file to interleaved float at
// its own rate, as raw bytes.
std::vector<float> ffmpegSamples(const std::filesystem::path& file, const std::string& map = "0:a:0",
                                 int channels = 0);

// A 48 kHz float WAV of `frames` frames of a test signal.
void writeCleanedAudio(const std::filesystem::path& path, int channels, std::int64_t frames);

}  // namespace bc::mkvtest
