#pragma once
// What the process must not leave behind however it ends: its work folders
// and its socket. Owners register them while they exist; a way out that
// runs no destructors (the display connection lost, a fatal signal, exit()
// from a library) calls removeRegisteredNow(), which uses plain system
// calls only, takes no lock and allocates nothing, so it is safe in a signal
// handler and while other threads still run.

#include <sys/types.h>

#include <filesystem>

namespace bc::fs {

class ExitRemoval {
public:
    ExitRemoval() = default;
    // A folder removed with everything inside.
    static ExitRemoval folder(const std::filesystem::path& path) noexcept;
    // A file (a socket) removed only while it is still this inode.
    static ExitRemoval file(const std::filesystem::path& path, dev_t device, ino_t inode) noexcept;

    ExitRemoval(ExitRemoval&& other) noexcept;
    ExitRemoval& operator=(ExitRemoval&& other) noexcept;
    ExitRemoval(const ExitRemoval&) = delete;
    ExitRemoval& operator=(const ExitRemoval&) = delete;
    // Forgets the entry (the owner removes or keeps the thing itself).
    ~ExitRemoval() { cancel(); }

    void cancel() noexcept;
    bool registered() const { return slot_ >= 0; }

private:
    explicit ExitRemoval(int slot) : slot_(slot) {}
    int slot_ = -1;
};

// Removes everything registered now (each entry once). Async-signal-safe.
void removeRegisteredNow() noexcept;

// How many entries are registered (for tests).
int registeredRemovals() noexcept;

}  // namespace bc::fs
