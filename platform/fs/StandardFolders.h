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

// <prefix>/share/brindlecove beside the installed executable, else the
// build tree's resources/ folder, where a development build puts the
// source resources and the packs it makes.
std::filesystem::path resourceFolder();

}  // namespace bc::fs
