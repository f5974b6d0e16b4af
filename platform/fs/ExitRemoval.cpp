/*
 * Keeps a fixed table of paths to delete when the process ends without running destructors. Each
 * slot's atomic state decides who may touch it: claim takes a free slot, fills it and marks it
 * ready, cancel frees a ready one, and removeRegisteredNow takes ready ones for deletion. Every
 * handover is a compare-exchange, so owners, other threads and a signal handler need no lock.
 */
#include "platform/fs/ExitRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace bc::fs {

namespace {

// kFree is zero so that the zero-initialised table starts out empty. kWriting hides a half-filled
// slot from removal, and no transition leads out of kRemoving.
enum State : int { kFree = 0, kWriting = 1, kReady = 2, kRemoving = 3 };

// Fixed storage, nothing to construct or destroy: usable from a signal
// handler and after the static destructors have run.
struct Slot {
    std::atomic<int> state;
    bool file;
    dev_t device;
    ino_t inode;
    char path[PATH_MAX];
};

constexpr int kSlots = 128;
Slot slots[kSlots];

int claim(const std::filesystem::path& path, bool file, dev_t device, ino_t inode) noexcept {
    const std::string& text = path.native();
    // A relative path would depend on the working directory at exit. The length must leave room
    // for the closing zero byte; a refused path gives an object that is not registered.
    if (text.empty() || text.size() >= PATH_MAX || text.front() != '/') return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!slots[i].state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) continue;
        std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
        slots[i].file = file;
        slots[i].device = device;
        slots[i].inode = inode;
        // The release store publishes the fields written above to whoever takes the slot with an
        // acquire.
        slots[i].state.store(kReady, std::memory_order_release);
        return i;
    }
    return -1;  // full: the owner's own removal still runs on a normal exit
}

bool dotEntry(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

// Removes `name` in `parent` with everything below it, links not followed.
void removeTree(int parent, const char* name, int depth) noexcept {
    // Works for files, links and sockets; a folder makes it fail and is emptied below.
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
    // Bounds the stack and the open descriptors, as each level holds a 2048-byte buffer and one
    // folder. Depths 0 to 12 are entered, at most 13 buffers or 26624 bytes.
    if (depth > 12) return;
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    alignas(8) char buffer[2048];
    // Entries removed while listing can hide others: list again until a
    // pass removes nothing more.
    for (int pass = 0; pass < 64; ++pass) {
        bool found = false;
        if (::lseek(folder, 0, SEEK_SET) != 0) break;
        for (;;) {
            const ssize_t got = ::getdents64(folder, buffer, sizeof buffer);
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                at += entry->d_reclen;
                if (dotEntry(entry->d_name)) continue;
                found = true;
                removeTree(folder, entry->d_name, depth + 1);
            }
        }
        // Only an empty listing ends the passes early; an entry that cannot be removed keeps them
        // going up to the limit of 64.
        if (!found) break;
    }
    ::close(folder);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

void removeSlot(Slot& slot) noexcept {
    if (!slot.file) {
        removeTree(AT_FDCWD, slot.path, 0);
        return;
    }
    struct stat there;
    // Another process may have put its own file at this path since; a different device or inode
    // means it is left alone.
    if (::lstat(slot.path, &there) == 0 && there.st_dev == slot.device && there.st_ino == slot.inode)
        ::unlink(slot.path);
}

}  // namespace

ExitRemoval ExitRemoval::folder(const std::filesystem::path& path) noexcept { return ExitRemoval(claim(path, false, 0, 0)); }

ExitRemoval ExitRemoval::file(const std::filesystem::path& path, dev_t device, ino_t inode) noexcept {
    return ExitRemoval(claim(path, true, device, inode));
}

ExitRemoval::ExitRemoval(ExitRemoval&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

ExitRemoval& ExitRemoval::operator=(ExitRemoval&& other) noexcept {
    if (this != &other) {
        // Gives up the slot held so far before taking the other's, or its entry would stay
        // registered without an owner.
        cancel();
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

void ExitRemoval::cancel() noexcept {
    if (slot_ < 0) return;
    // Only a ready slot is freed; if removal has taken it, the exchange fails and the state stays.
    int expected = kReady;
    // A slot being removed at exit stays taken: the process is ending.
    slots[slot_].state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel);
    slot_ = -1;
}

void removeRegisteredNow() noexcept {
    // A signal handler may interrupt code that is about to read errno, so the value is put back at
    // the end.
    const int saved = errno;
    for (Slot& slot : slots) {
        int expected = kReady;
        // If two callers run this at once, only one wins each slot.
        if (!slot.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire)) continue;
        removeSlot(slot);
    }
    errno = saved;
}

int registeredRemovals() noexcept {
    int count = 0;
    // Slots being written or removed do not count.
    for (const Slot& slot : slots) count += slot.state.load(std::memory_order_acquire) == kReady ? 1 : 0;
    return count;
}

}  // namespace bc::fs
