#pragma once
// Clean-up of incomplete compiled-graph bundles left in our cache folders by
// an interrupted model compilation. Only our own folders are scanned
// ($XDG_CACHE_HOME/brindlecove and the folder named after the process),
// never the shared cache root. No symbolic link is followed: a link is
// neither examined nor deleted. Nothing here throws.

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace bc::CompiledGraphCache {

inline constexpr std::string_view kCacheFolderName = "com.apple.e5rt.e5bundlecache";

// The existing cache folders under `cachesRoot` for the application folder
// "brindlecove" and `processName`, in that order, each once.
std::vector<std::filesystem::path> cacheFolders(const std::filesystem::path& cachesRoot, std::string_view processName);
// The same for $XDG_CACHE_HOME (else ~/.cache) and this process's name.
std::vector<std::filesystem::path> cacheFolders();

// A bundle is complete when it holds at least one ".mpsgraphpackage" folder,
// every such folder has "manifest.plist", "reflection.fb", a "*.mpsgraph"
// and a non-empty "resources.bin", and every nested ".bundle" folder has a
// child ending in ".e5".
bool isComplete(const std::filesystem::path& bundle);

// Deletes a path; true when it is gone. A seam for tests.
using Remover = std::function<bool(const std::filesystem::path&)>;
bool removeItem(const std::filesystem::path& path);

// Deletes the incomplete ".bundle" items exactly three levels below each
// folder and answers how many were deleted. With `enabled` false nothing is
// deleted and the answer is 0.
int removeIncomplete(const std::vector<std::filesystem::path>& folders, bool enabled = true,
                     const Remover& remover = removeItem);
int removeIncomplete(bool enabled = true);

}  // namespace bc::CompiledGraphCache
