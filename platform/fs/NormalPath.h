#pragma once
// One spelling per file: where a path enters the program (command line,
// instance message, drop, open panel, recents), it is made absolute and
// lexically normal so the same file is never two recordings.

#include <filesystem>

namespace bc::fs {

// Absolute against the current folder, "." and ".." removed, repeated and
// trailing separators dropped. Symlinks are not resolved: the user's own
// spelling of a linked folder stays what they see. An empty path stays empty.
std::filesystem::path normalPath(const std::filesystem::path& path);

}  // namespace bc::fs
