#pragma once
// Runs one test of the current program again in a child process whose
// shared compute pool has a given size, and hands back what the child wrote:
// the way to compare results across thread counts, since the pool's size is
// fixed once per process.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace bc::testing {

// In the child: the file to write the result to; nothing in a normal run.
inline std::optional<std::filesystem::path> computeThreadsChildOutput() {
    const char* path = std::getenv("BRINDLECOVE_TEST_CHILD_OUTPUT");
    if (path == nullptr || *path == '\0') return std::nullopt;
    return std::filesystem::path(path);
}

inline void writeChildOutput(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Runs `test` (Suite.Name) with BRINDLECOVE_COMPUTE_THREADS=`threads`; the
// child's output file, or nothing when the child failed.
inline std::optional<std::string> runWithComputeThreads(const std::string& test, unsigned threads,
                                                        const std::filesystem::path& output) {
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "BRINDLECOVE_COMPUTE_THREADS=" + std::to_string(threads) +
                                " BRINDLECOVE_TEST_CHILD_OUTPUT='" + output.string() + "' '" + self +
                                "' --gtest_filter='" + test + "' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::ifstream in(output, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace bc::testing
