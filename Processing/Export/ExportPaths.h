#pragma once
// Names shared by the export steps: lower-cased extensions (the media
// layer's), hidden work files beside a destination, their clean-up, and the
// final no-replace move into place.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs/PathExtension.h"

namespace bc {

// Equal after making both absolute and normal ("./a" == "a"), links followed
// where they exist.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);

// destination's folder / ("." + new UUID + "." + extension).
std::filesystem::path hiddenSibling(const std::filesystem::path& destination, const std::string& extension);

// The hidden work folders an export makes beside its destination
// (".brindlecove-work-<UUID>", locked while their process lives).
inline constexpr std::string_view kBesideWorkPrefix = ".brindlecove-work-";

// Moves a finished file to `destination` without replacing anything
// there: something at the destination (even a dangling link, even one
// that appeared a moment ago) is AudioFailure::destinationExists and
// stays as it is. A destination on another volume gets a copy in a
// hidden work folder beside it that is then moved. Other errors as
// SystemFailure.
void moveIntoPlace(const std::filesystem::path& finished, const std::filesystem::path& destination);

// Removes the hidden work folders in `folder` that no live process holds
// (left by a run that was killed while copying); never throws.
void removeStaleWorkBeside(const std::filesystem::path& folder) noexcept;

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
