/*
 * Gives the studio tests a throwaway model folder and the helpers for comparing results with
 * Python scripts. The fixture generates the packs in a temporary folder, keeps the digests
 * returned by the generator, and hands both to an engine through its options. The helpers exchange
 * raw float32 files with the scripts, build the command line that runs them, and measure how
 * closely two signals agree.
 */
#pragma once
// A studio model folder of generated weights for the tests: a small
// network (2 blocks unless asked otherwise), both packs sealed under the
// build's key, and the two halves exported from the same weights.

#include <filesystem>
#include <cmath>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engines/Studio/StudioEngine.h"
#include "platform/fs/TemporaryFolder.h"
#include "engines/HostRuntime/ArrayTesting.h"
#include "tools/StudioPacks/StudioPackGenerator.h"

namespace bc::testing {

struct StudioFolderFixture {
    explicit StudioFolderFixture(studiopacks::NetworkOptions network = {1, 2, 1.0f}, bool halves = true)
        : blocks(network.blocks), digests(studiopacks::writeStudioFolder(folder.path(), network, 2, halves)) {
        if (!halves) {
            // Present but unloadable halves: the engine runs everything in-process.
            std::filesystem::create_directory(folder.path() / "studio-c.mlmodelc");
            std::filesystem::create_directory(folder.path() / "studio-d.mlmodelc");
        }
    }

    // The digests and block count must describe the packs in this folder, so they come from the
    // same values that wrote them. The other options keep their defaults.
    StudioEngine::Options options() const {
        StudioEngine::Options o;
        o.networkDigest = digests.networkDigest;
        o.extenderDigest = digests.extenderDigest;
        o.blocks = blocks;
        return o;
    }
    const std::filesystem::path& path() const { return folder.path(); }

    // Must stay declared before digests: members are initialised in declaration order, whatever
    // the initialiser list says, and writing the packs needs this path.
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("VeskStudio-");
    int blocks;
    studiopacks::StudioFolder digests;
};

// Writes arrays for the NumPy oracles: "weights.json" ({name: {shape,
// offset}}) over the float32 blob "weights.f32".
inline void writeOracleWeights(const std::filesystem::path& folder, const studiopacks::WeightMap& weights) {
    nlohmann::json index;
    std::ofstream blob(folder / "weights.f32", std::ios::binary);
    std::size_t offset = 0;
    for (const auto& [name, value] : weights) {
        const std::vector<float> values = readBack(value);
        blob.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
        index[name] = {{"shape", value.shape()}, {"offset", offset}};
        // Offsets count floats, not bytes. After a first array of shape {2, 3} the next offset is
        // 6, which is byte 24 of the blob.
        offset += values.size();
    }
    // The temporary stream closes at the end of this statement, which flushes the index to disk.
    std::ofstream(folder / "weights.json") << index.dump();
}

// Writes the bare values in the machine's byte order, with no header or count.
inline void writeFloats(const std::filesystem::path& file, const std::vector<float>& values) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
}

// The file does not state its length, so the caller supplies it. Values beyond the end of a short
// file stay 0.
inline std::vector<float> readFloats(const std::filesystem::path& file, std::size_t count) {
    std::vector<float> values(count);
    std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(values.data()), std::streamsize(count * sizeof(float)));
    return values;
}

// Signal-to-noise ratio in decibels, with the error as noise. A signal energy of 1 and an error
// energy of 0.01 give 20 dB. The test vector must be at least as long as the reference.
inline double snrDb(const std::vector<float>& reference, const std::vector<float>& test) {
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        signal += double(reference[i]) * reference[i];
        noise += (double(reference[i]) - test[i]) * (double(reference[i]) - test[i]);
    }
    // The floor keeps equal signals from dividing by zero: an energy of 1 then gives 3000 dB
    // instead of infinity.
    return 10 * std::log10(signal / std::max(noise, 1e-300));
}

// Only builds the shell command. OpenBLAS is held to one thread, and the arguments are appended as
// given, so the caller must quote them where the shell needs it.
inline std::string oracleCommand(const char* script, const std::string& arguments) {
    return std::string("OPENBLAS_NUM_THREADS=1 ") + BRINDLECOVE_PYTHON_EXECUTABLE + " " + BRINDLECOVE_SOURCE_DIR +
           "/tests/engines/Studio/oracle/" + script + " " + arguments;
}

}  // namespace bc::testing
