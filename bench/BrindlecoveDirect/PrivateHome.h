#pragma once
// A private home for a benchmark of the whole program: its preferences,
// caches, runtime and work folders in a new folder under /tmp (the XDG
// variables and TMPDIR point into it), and no sound output.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace bc::bench {

// The new folder; an empty path when none could be made.
inline std::filesystem::path privateHome(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return {};
    const std::filesystem::path home = pattern;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const std::filesystem::path folder = home / variable;
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        ::setenv(variable, folder.c_str(), 1);
    }
    ::setenv("BRINDLECOVE_AUDIO_OUTPUT", "null", 1);
    return home;
}

}  // namespace bc::bench
