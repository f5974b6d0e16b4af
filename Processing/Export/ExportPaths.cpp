#include "Processing/Export/ExportPaths.h"

#include <algorithm>
#include <cerrno>

#include "Processing/Audio/AudioFailure.h"
#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {

std::string lowerExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const auto left = std::filesystem::weakly_canonical(std::filesystem::absolute(a, error), error);
    if (error) return std::filesystem::absolute(a).lexically_normal() == std::filesystem::absolute(b).lexically_normal();
    const auto right = std::filesystem::weakly_canonical(std::filesystem::absolute(b, error), error);
    if (error) return std::filesystem::absolute(a).lexically_normal() == std::filesystem::absolute(b).lexically_normal();
    return left == right;
}

std::filesystem::path hiddenSibling(const std::filesystem::path& destination, const std::string& extension) {
    return destination.parent_path() / ("." + fs::uuidString() + "." + extension);
}

void moveIntoPlace(const std::filesystem::path& finished, const std::filesystem::path& destination) {
    try {
        fs::moveNoReplace(finished, destination);
    } catch (const SystemFailure& failure) {
        if (failure.code() == EEXIST) throw AudioFailure(AudioFailure::Kind::destinationExists);
        throw;
    }
}

RemovedOnExit::~RemovedOnExit() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace bc
