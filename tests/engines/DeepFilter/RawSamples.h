#pragma once
// Raw little-endian float32 sample files, the format the reference runtime's
// driver script reads and writes (shared by the fast engine's tests and benchmark).

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bc::testing {

inline std::vector<float> readRawSamples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> samples;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
    return samples;
}

inline void writeRawSamples(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// A path quoted for a fixed shell command line (paths made by the tests only).
inline std::string shellQuoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace bc::testing
