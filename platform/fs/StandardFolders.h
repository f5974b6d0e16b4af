#pragma once
// The program's folders in the user's home, after the XDG base directories.

#include <filesystem>

namespace bc::fs {

// $XDG_CACHE_HOME/brindlecove, else ~/.cache/brindlecove.
std::filesystem::path cacheFolder();
// $XDG_DATA_HOME/brindlecove, else ~/.local/share/brindlecove.
std::filesystem::path dataFolder();
// $XDG_CONFIG_HOME/brindlecove, else ~/.config/brindlecove.
std::filesystem::path configFolder();
// $XDG_STATE_HOME/brindlecove, else ~/.local/state/brindlecove.
std::filesystem::path stateFolder();

// $XDG_RUNTIME_DIR/brindlecove, else <temporaryRoot()>/brindlecove-runtime-<uid>
// (CI and some sessions have no runtime folder). Created when missing with
// mode 0700; throws SystemFailure unless the result is a real folder of this
// user that nobody else can enter (another user could plant one in the
// shared temporary root).
std::filesystem::path runtimeFolder();

// Whether the running program is an installed copy: <prefix>/bin beside a
// <prefix>/share/brindlecove, or any program outside the build tree. The
// build tree's own programs (the window, tests, benchmarks) are not.
bool installedCopy();

// <prefix>/share/brindlecove of an installed copy (even when it is gone:
// an installed copy never reads the build tree's), else the build tree's
// resources/ folder, where a development build puts the source resources
// and the packs it makes.
std::filesystem::path resourceFolder();

}  // namespace bc::fs
