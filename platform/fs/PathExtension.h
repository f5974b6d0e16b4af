#pragma once
// The lower-cased extension by which files are told apart.

#include <filesystem>
#include <string>

namespace bc {

// "WAV" -> "wav"; empty without an extension.
std::string lowerExtension(const std::filesystem::path& path);

}  // namespace bc
