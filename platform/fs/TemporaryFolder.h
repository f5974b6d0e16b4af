#pragma once
// Private scratch folders: <root>/<prefix><UUID>, mode 0700, removed with
// everything inside when the owner goes away. Each holds a folder lock while
// it lives, so the start-up sweep of stale folders (a run that crashed or was
// killed leaves its folders behind) spares those of live processes.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs/ExitRemoval.h"
#include "platform/fs/FolderLock.h"
#include "platform/fs/SafeFiles.h"

namespace bc::fs {

// $TMPDIR when set to an absolute path, else /var/tmp (survives reboots
// less often than /tmp is cleaned, and is not a small tmpfs).
std::filesystem::path temporaryRoot();

// A random (version 4) UUID in upper case, e.g. "1F0C...-...".
std::string uuidString();

// Every prefix the program names its folders under the temporary root with
// (TemporaryFolder::create): the start-up sweep knows each of them.
inline constexpr std::array<std::string_view, 5> kProgramFolderPrefixes = {
    "VeskClean-", "VeskMedia-", "VeskExport-", "matroska-check-", "opus-timing-"};

class TemporaryFolder {
public:
    // Creates <temporaryRoot()>/<prefix><UUID> with mode 0700 whatever the umask.
    static TemporaryFolder create(std::string_view prefix);
    // Same, under an explicit parent folder.
    static TemporaryFolder createIn(const std::filesystem::path& parent, std::string_view prefix);
    // A work folder in someone else's folder (beside an export's
    // destination): made with mode 0700 under the umask, not insisted on, as
    // file systems such as FAT cannot store modes. Recorded in the work
    // record folder while it lives (see setWorkRecordFolder).
    static TemporaryFolder createBeside(const std::filesystem::path& parent, std::string_view prefix);

    TemporaryFolder(TemporaryFolder&& other) noexcept;
    TemporaryFolder& operator=(TemporaryFolder&& other) noexcept;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    // Removes the folder recursively; failures are ignored.
    ~TemporaryFolder();

    const std::filesystem::path& path() const { return path_; }

    // Keeps the folder on disk; the object no longer owns it (nor locks it).
    std::filesystem::path release();

private:
    struct Record {
        std::filesystem::path path;
        UniqueFd lock;
        ExitRemoval removal;
    };
    TemporaryFolder(std::filesystem::path path, FolderLock lock, Record record);
    static TemporaryFolder make(const std::filesystem::path& parent, std::string_view prefix, bool insistOnMode,
                                bool recorded);
    void removeNow() noexcept;
    void dropRecord() noexcept;

    std::filesystem::path path_;
    FolderLock lock_;
    // Removed by removeRegisteredNow() on a way out without destructors.
    ExitRemoval removal_;
    Record record_;
};

// Where folders made beside destinations are recorded while they live: one
// file each, named as the folder, holding its path and locked by its owner.
// A start-up sweep then finds what a killed run left in a folder it may never
// export to again. Empty (the default): nothing is recorded.
void setWorkRecordFolder(const std::filesystem::path& folder);
std::filesystem::path workRecordFolder();

// How long the record of a folder whose volume is away is kept.
inline constexpr std::chrono::hours kVolumeRecordAge{24 * 30};

// The start-up sweep of the records in `records`: removes each recorded
// folder that no live process holds, with its record; keeps the records of
// folders whose volume is not there now (their parent is missing, or is on
// another device than the one recorded, as a bare mount point is) for
// kVolumeRecordAge after they were made. Only folders whose names start with
// one of `prefixes` are touched (other records are dropped). Gives how many
// folders were removed; never throws. `stopped` is asked before each record:
// true ends the sweep there (the program is exiting).
std::size_t removeStaleRecordedFolders(const std::filesystem::path& records,
                                       std::initializer_list<std::string_view> prefixes,
                                       const std::function<bool()>& stopped = {});

// Removes the folders directly in `root` whose names start with one of
// `prefixes`, that belong to this user and that no live process holds.
// Gives how many were removed; never throws.
std::size_t removeStaleTemporaryFolders(const std::filesystem::path& root, std::span<const std::string_view> prefixes);
std::size_t removeStaleTemporaryFolders(const std::filesystem::path& root,
                                        std::initializer_list<std::string_view> prefixes);
// The start-up sweep: the stale folders of every kProgramFolderPrefixes.
std::size_t removeStaleProgramFolders(const std::filesystem::path& root);

}  // namespace bc::fs
