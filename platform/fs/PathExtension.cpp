/*
 * Reduces a path to its last suffix, dotless and in lower case: "a.tar.GZ" gives "gz".
 */
#include "platform/fs/PathExtension.h"

#include <algorithm>

namespace bc {

std::string lowerExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    // tolower is undefined for negative values, hence unsigned char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

}  // namespace bc
