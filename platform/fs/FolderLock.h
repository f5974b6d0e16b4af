#pragma once
// An exclusive advisory lock (flock) on a folder, so two processes never
// write, wipe or evict the same folder at once: the enhanced stores hold one,
// and so does every temporary folder while its owner lives. The kernel drops
// the lock when its holder dies, so a crashed run never leaves a folder locked.

#include <filesystem>
#include <optional>

#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"

namespace bc {

// The folder stayed locked by another holder.
class FolderBusy : public Failure {
public:
    FolderBusy() : Failure("The folder is in use by another process.") {}
};

class FolderLock {
public:
    enum class Attempt { locked, busy, vanished };

    FolderLock() = default;
    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&&) noexcept = default;

    // One non-blocking try on an existing folder. `busy`: another holder has
    // it; `vanished`: the folder was removed or replaced meanwhile (the lock
    // taken would guard nothing). Other errors throw SystemFailure.
    static Attempt tryLock(const std::filesystem::path& folder, FolderLock& into);

    // Creates the folder when needed and locks it, trying again for a short
    // while when another holder has it (an eviction in another process only
    // holds it while deleting). Throws StoreInUseFailure when it stays busy.
    static FolderLock acquire(const std::filesystem::path& folder);

    bool held() const { return fd_.valid(); }
    void release() { fd_.reset(); }

private:
    fs::UniqueFd fd_;
};

// Removes a folder unless another holder has it locked; holds the lock while
// deleting. Returns whether the folder is gone. Never throws.
bool removeUnlockedFolder(const std::filesystem::path& folder) noexcept;

}  // namespace bc
