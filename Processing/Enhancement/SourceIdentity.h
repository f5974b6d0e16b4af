#pragma once
// Identifies one version of a source file for per-recording caches:
// "<absolute normal path>|<size>|<modification seconds>", so a file that is
// rewritten or touched gets a new key.

#include <filesystem>
#include <string>

namespace bc {

// Throws SystemFailure when the file's attributes cannot be read.
std::string sourceIdentityKey(const std::filesystem::path& source);

}  // namespace bc
