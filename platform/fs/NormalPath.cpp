#include "platform/fs/NormalPath.h"

#include <system_error>

namespace bc::fs {

std::filesystem::path normalPath(const std::filesystem::path& path) {
    if (path.empty()) return path;
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // Without a current folder (it was removed), the path is kept as given
    // rather than guessed at.
    if (error) absolute = path;
    std::filesystem::path normal = absolute.lexically_normal();
    // "/a/b/" normalises to "/a/b/" (an empty last element); the file is "/a/b".
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace bc::fs
