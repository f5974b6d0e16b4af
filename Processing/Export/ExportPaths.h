#pragma once
// Names shared by the export steps: lower-cased extensions (the media
// layer's), hidden work files beside a destination, and their clean-up.

#include <filesystem>
#include <string>

#include "platform/fs/PathExtension.h"

namespace bc {

// Equal after making both absolute and normal ("./a" == "a"), links followed
// where they exist.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

// destination's folder / ("." + new UUID + "." + extension).
std::filesystem::path hiddenSibling(const std::filesystem::path& destination, const std::string& extension);

// Removes a work file when the scope ends, ignoring failures.
class RemovedOnExit {
public:
    explicit RemovedOnExit(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemovedOnExit();
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace bc
