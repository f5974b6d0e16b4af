/*
 * Finds compiled-graph bundles that lack required files and deletes them. cacheFolders picks the
 * folders to scan, removeIncomplete walks down to the items three levels below, isComplete judges
 * each one, and a remover deletes those that fail. File system errors go into error codes instead
 * of exceptions. Types are read with symlink_status, so a link is never taken for the folder it
 * points to.
 */
#include "engines/CompiledModels/CompiledGraphCache.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace bc::CompiledGraphCache {

namespace fsys = std::filesystem;

namespace {

// An error or an absent path yields another file type and so answers false, which is why the error
// code needs no check.
bool isRealFolder(const fsys::path& path) {
    std::error_code error;
    return fsys::symlink_status(path, error).type() == fsys::file_type::directory;
}

// The children of a real folder, in listing order; nothing when it cannot be listed.
std::vector<fsys::directory_entry> childrenOf(const fsys::path& folder) {
    std::vector<fsys::directory_entry> children;
    if (!isRealFolder(folder)) return children;
    std::error_code error;
    fsys::directory_iterator it(folder, error), end;
    // A listing that breaks off keeps the entries read so far. Collecting them first also means
    // that a caller can delete items without disturbing an open iterator.
    for (; !error && it != end; it.increment(error)) children.push_back(*it);
    return children;
}

bool hasExtension(const fsys::path& path, std::string_view extension) { return path.extension() == extension; }

bool packageIsComplete(const fsys::path& package) {
    std::error_code error;
    fsys::directory_iterator it(package, error), end;
    if (error) return false;
    bool manifest = false, reflection = false, graph = false;
    for (; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        manifest |= name == "manifest.plist";
        reflection |= name == "reflection.fb";
        // ".mpsgraph" has 9 characters, so a file with nothing before the extension does not
        // count.
        graph |= name.size() > 9 && name.ends_with(".mpsgraph");
    }
    if (error || !manifest || !reflection || !graph) return false;
    const fsys::path resources = package / "resources.bin";
    // A link named resources.bin is rejected even when its target is a regular file with content.
    if (fsys::symlink_status(resources, error).type() != fsys::file_type::regular) return false;
    const auto size = fsys::file_size(resources, error);
    return !error && size > 0;
}

bool bundleHasEngineFile(const fsys::path& bundle) {
    for (const fsys::directory_entry& child : childrenOf(bundle))
        if (hasExtension(child.path(), ".e5")) return true;
    return false;
}

}  // namespace

std::vector<fsys::path> cacheFolders(const fsys::path& cachesRoot, std::string_view processName) {
    std::vector<fsys::path> folders;
    if (cachesRoot.empty()) return folders;
    std::vector<fsys::path> candidates{cachesRoot / "brindlecove"};
    // A slash, "." or ".." in the name could lead out of the process's own folder; "." would
    // select the shared cache root itself.
    if (!processName.empty() && processName.find('/') == std::string_view::npos && processName != "." &&
        processName != "..")
        candidates.push_back(cachesRoot / std::string(processName));
    for (const fsys::path& base : candidates) {
        const fsys::path folder = (base / std::string(kCacheFolderName)).lexically_normal();
        // A process that is itself called brindlecove yields the same folder twice, and a second
        // entry would scan it again.
        if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
        folders.push_back(folder);
    }
    std::erase_if(folders, [](const fsys::path& folder) { return !isRealFolder(folder); });
    return folders;
}

std::vector<fsys::path> cacheFolders() {
    fsys::path root;
    // Relative values are ignored, since they would depend on the working directory. If neither
    // variable is usable, root stays empty and no folder is returned.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') root = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') root = fsys::path(home) / ".cache";
    return cacheFolders(root, program_invocation_short_name);
}

// The walk begins with the children, so the ".e5" rule applies to nested bundles and not to the
// one passed in. A folder that cannot be listed to its end counts as incomplete, which makes it a
// candidate for deletion.
bool isComplete(const fsys::path& bundle) {
    if (!isRealFolder(bundle)) return false;
    std::error_code error;
    fsys::recursive_directory_iterator it(bundle, fsys::directory_options::none, error), end;
    if (error) return false;
    int packages = 0;
    for (; !error && it != end; it.increment(error)) {
        std::error_code typeError;
        const fsys::file_status status = it->symlink_status(typeError);
        if (typeError) continue;
        const bool folder = status.type() == fsys::file_type::directory;
        if (!folder) continue;
        const fsys::path& path = it->path();
        if (hasExtension(path, ".bundle") && !bundleHasEngineFile(path)) return false;
        if (hasExtension(path, ".mpsgraphpackage")) {
            ++packages;
            if (!packageIsComplete(path)) return false;
        }
    }
    if (error) return false;
    return packages > 0;
}

bool removeItem(const fsys::path& path) {
    std::error_code error;
    fsys::remove_all(path, error);
    // Judges by the final state: a path that was already absent also answers true. For a link, the
    // link itself is removed and its target stays.
    return !error && !fsys::exists(fsys::symlink_status(path, error));
}

int removeIncomplete(const std::vector<fsys::path>& folders, bool enabled, const Remover& remover) {
    if (!enabled) return 0;
    int removed = 0;
    // Only items such as folder/a/b/x.bundle are considered. A link at one of the upper levels has
    // no children here, so the walk does not pass through it.
    for (const fsys::path& folder : folders)
        for (const fsys::directory_entry& level1 : childrenOf(folder))
            for (const fsys::directory_entry& level2 : childrenOf(level1.path()))
                for (const fsys::directory_entry& item : childrenOf(level2.path())) {
                    std::error_code error;
                    // Links must be skipped before the completeness check, because isComplete
                    // answers false for them and they would be deleted. A plain file ending in
                    // ".bundle" does go on and is removed as incomplete.
                    if (!hasExtension(item.path(), ".bundle") ||
                        fsys::symlink_status(item.path(), error).type() == fsys::file_type::symlink || error)
                        continue;
                    if (isComplete(item.path())) continue;
                    try {
                        if (remover(item.path())) ++removed;
                    } catch (...) {
                        // An item that cannot be deleted is skipped.
                    }
                }
    return removed;
}

int removeIncomplete(bool enabled) { return removeIncomplete(cacheFolders(), enabled); }

}  // namespace bc::CompiledGraphCache
