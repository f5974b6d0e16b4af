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

#if !defined(BRINDLECOVE_BUILD_RESOURCES) || !defined(BRINDLECOVE_BUILD_TREE)
#error "BRINDLECOVE_BUILD_RESOURCES and BRINDLECOVE_BUILD_TREE must name the build tree's folders"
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
std::filesystem::path stateFolder() { return baseFolder("XDG_STATE_HOME", ".local/state") / kProgramFolder; }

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

namespace {

std::filesystem::path runningProgram() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable;
}

// True when `path` lies below `folder` (both absolute and normal).
bool isBelow(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

std::filesystem::path installedResources(const std::filesystem::path& program) {
    return program.parent_path().parent_path() / "share" / kProgramFolder;
}

}  // namespace

bool installedCopy() {
    const std::filesystem::path program = runningProgram();
    if (program.empty()) return false;
    std::error_code error;
    if (std::filesystem::is_directory(installedResources(program), error)) return true;
    // /proc/self/exe has its links resolved; so must the build tree's path.
    std::filesystem::path tree = std::filesystem::weakly_canonical(BRINDLECOVE_BUILD_TREE, error);
    if (error) tree = std::filesystem::path(BRINDLECOVE_BUILD_TREE).lexically_normal();
    return !isBelow(program.lexically_normal(), tree);
}

std::filesystem::path resourceFolder() {
    // An installed copy reads only its own resources, also when some are
    // gone (a reinstall restores them); the build tree's programs and tests
    // read the build tree's.
    if (installedCopy()) return installedResources(runningProgram());
    return BRINDLECOVE_BUILD_RESOURCES;
}

}  // namespace bc::fs
