/*
 * Compares export paths, names hidden work files and brings a finished file to its destination
 * without replacing anything. moveIntoPlace tries a plain move first and, only when that crosses
 * volumes, copies into a locked folder beside the destination and moves from there. Folders such a
 * copy leaves behind when its process is killed are cleared by removeStaleWorkBeside.
 */
#include "Processing/Export/ExportPaths.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "Processing/Audio/AudioFailure.h"
#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const auto left = std::filesystem::weakly_canonical(std::filesystem::absolute(a, error), error);
    // When either path cannot be resolved, both are compared by their text alone, so a resolved
    // path is never held against an unresolved one; links are not followed then.
    if (error) return std::filesystem::absolute(a).lexically_normal() == std::filesystem::absolute(b).lexically_normal();
    const auto right = std::filesystem::weakly_canonical(std::filesystem::absolute(b, error), error);
    if (error) return std::filesystem::absolute(a).lexically_normal() == std::filesystem::absolute(b).lexically_normal();
    return left == right;
}

std::filesystem::path hiddenSibling(const std::filesystem::path& destination, const std::string& extension) {
    return destination.parent_path() / ("." + fs::uuidString() + "." + extension);
}

namespace {

void moveNoReplaceOrExists(const std::filesystem::path& from, const std::filesystem::path& to) {
    try {
        fs::moveNoReplace(from, to);
    } catch (const SystemFailure& failure) {
        // Only EEXIST changes its type; EXDEV must stay a SystemFailure, since moveIntoPlace
        // chooses the copy by it.
        if (failure.code() == EEXIST) throw AudioFailure(AudioFailure::Kind::destinationExists);
        throw;
    }
}

// A durable copy in a new file; a full disk stays ENOSPC.
void copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int input = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) throwSystemFailure("open", from.string(), errno);
    const fs::UniqueFd in(input);
    const fs::UniqueFd out = fs::createExclusive(to);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwSystemFailure("read", from.string(), errno);
        if (got == 0) break;
        fs::writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)), to);
    }
    // Flushed before the caller moves the copy, so the final name does not appear ahead of its
    // data and a late write error still surfaces while the finished file exists.
    if (::fsync(out.get()) != 0) throwSystemFailure("write", to.string(), errno);
}

}  // namespace

void moveIntoPlace(const std::filesystem::path& finished, const std::filesystem::path& destination) {
    try {
        moveNoReplaceOrExists(finished, destination);
        return;
    } catch (const SystemFailure& failure) {
        // An existing destination leaves as AudioFailure, which this handler does not catch, so it
        // never leads to a copy.
        if (failure.code() != EXDEV) throw;
    }
    // The destination is on another volume than the work: a copy in a
    // hidden work folder beside it first, then one move on that volume. The
    // folder's lock tells a later export whether a leftover is stale.
    const std::filesystem::path parent = destination.parent_path().empty() ? "." : destination.parent_path();
    const fs::TemporaryFolder work = fs::TemporaryFolder::createBeside(parent, kBesideWorkPrefix);
    const std::filesystem::path copy = work.path() / ("cleaned." + lowerExtension(destination));
    copyToNewFile(finished, copy);
    // The destination may have appeared during the copy, so this move refuses to replace as well.
    moveNoReplaceOrExists(copy, destination);
    std::error_code ignored;
    // Reached only once the destination is complete; a failure here must not make the export fail.
    std::filesystem::remove(finished, ignored);
}

void removeStaleWorkBeside(const std::filesystem::path& folder) noexcept {
    fs::removeStaleTemporaryFolders(folder.empty() ? "." : folder, {kBesideWorkPrefix});
}

RemovedOnExit::~RemovedOnExit() {
    std::error_code ignored;
    // A file already moved away is no error here, and the error code keeps the destructor from
    // throwing.
    std::filesystem::remove(path_, ignored);
}

}  // namespace bc
