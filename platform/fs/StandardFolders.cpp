#include "platform/fs/StandardFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <cstdlib>
#include <system_error>

#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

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

namespace {

// mkdir, then lstat: the folder must be ours, a folder (not a link) and
// closed to others; a pre-existing one with looser bits is tightened only
// when it is ours.
void ensurePrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwSystemFailure("mkdir", folder.string(), errno);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) throwSystemFailure("lstat", folder.string(), errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        throw SystemFailure("The runtime folder " + folder.string() + " is not a folder of this user.", EPERM);
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        throwSystemFailure("chmod", folder.string(), errno);
}

}  // namespace

std::filesystem::path runtimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path folder = runtime && runtime[0] == '/'
                                       ? std::filesystem::path(runtime) / kProgramFolder
                                       : temporaryRoot() / ("brindlecove-runtime-" + std::to_string(::getuid()));
    ensurePrivateFolder(folder);
    return folder;
}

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
