#pragma once
// Where an export goes: the first free "<stem>_clean[ n].<ext>" in a folder,
// and the keys that tell two destinations or sources are the same file.

#include <filesystem>
#include <set>
#include <string>

namespace bc {

// The standardized path, as the queue and the batch compare sources.
std::filesystem::path standardized(const std::filesystem::path& path);
// Same file for the batch's naming: canonical composition, lower case.
std::string destinationKey(const std::filesystem::path& path);
// The first free "<stem>_clean[ n].<ext>" in `folder`, also avoiding the
// destination keys in `taken`.
std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& stem, const std::string& ext,
                               const std::set<std::string>* taken = nullptr);

}  // namespace bc
