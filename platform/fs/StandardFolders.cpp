#include "platform/fs/StandardFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#ifndef BRINDLECOVE_BUILD_RESOURCES
#error "BRINDLECOVE_BUILD_RESOURCES must name the build tree's resources folder"
#endif

namespace bc::fs {

namespace {

constexpr const char* kProgramFolder = "brindlecove";

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    if (const struct passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

// XDG base directories: relative values are invalid and must be ignored.
std::filesystem::path baseFolder(const char* variable, const char* fallbackUnderHome) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return homeFolder() / fallbackUnderHome;
}

}  // namespace

std::filesystem::path cacheFolder() { return baseFolder("XDG_CACHE_HOME", ".cache") / kProgramFolder; }
std::filesystem::path dataFolder() { return baseFolder("XDG_DATA_HOME", ".local/share") / kProgramFolder; }
std::filesystem::path configFolder() { return baseFolder("XDG_CONFIG_HOME", ".config") / kProgramFolder; }

std::filesystem::path resourceFolder() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        std::filesystem::path installed = executable.parent_path().parent_path() / "share" / kProgramFolder;
        if (std::filesystem::is_directory(installed, error)) return installed;
    }
    return BRINDLECOVE_BUILD_RESOURCES;
}

}  // namespace bc::fs
