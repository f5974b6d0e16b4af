/*
 * Exchanges data with a Python script through files: frontEndOracle writes the input to a
 * temporary folder, runs the script through the shell and reads its answer back. The files hold
 * bare elements with no header, so both sides must agree on the element type, and the count
 * follows from the file size.
 */
#pragma once
// Runs the front end's Python references (scipy, kaldi-native-fbank) on raw
// little-endian arrays.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {

template <class T>
void writeRaw(const std::filesystem::path& path, const std::vector<T>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

template <class T>
std::vector<T> readRaw(const std::filesystem::path& path) {
    // Opening at the end makes tellg return the file size; the seek below goes back before
    // reading.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<T> values(bytes / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
    return values;
}

// The oracle's answer for `mode` on `input` (float32), as doubles.
inline std::vector<double> frontEndOracle(const std::string& mode, const std::vector<float>& input = {}) {
    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("EnhanceOracle-");
    const auto in = folder.path() / "in.f32";
    const auto out = folder.path() / "out.f64";
    writeRaw(in, input);
    // The single quotes keep paths with spaces as one argument each.
    std::string command = std::string("'") + BRINDLECOVE_PYTHON_EXECUTABLE + "' '" + BRINDLECOVE_SOURCE_DIR +
                          "/tests/engines/Enhance/front_end_oracle.py' " + mode + " ";
    // The "taps" mode takes no input path, only the output.
    command += mode == "taps" ? "'" + out.string() + "'" : "'" + in.string() + "' '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the front-end oracle failed: " + mode);
    return readRaw<double>(out);
}

}  // namespace bc::testing
