#pragma once
// Private scratch folders: <root>/<prefix><UUID>, mode 0700, removed with
// everything inside when the owner goes away. Each holds a folder lock while
// it lives, so the start-up sweep of stale folders (a run that crashed or was
// killed leaves its folders behind) spares those of live processes.

#include <array>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs/FolderLock.h"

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
    // file systems such as FAT cannot store modes.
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
    TemporaryFolder(std::filesystem::path path, FolderLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    static TemporaryFolder make(const std::filesystem::path& parent, std::string_view prefix, bool insistOnMode);
    void removeNow() noexcept;

    std::filesystem::path path_;
    FolderLock lock_;
};

// Removes the folders directly in `root` whose names start with one of
// `prefixes`, that belong to this user and that no live process holds.
// Gives how many were removed; never throws.
std::size_t removeStaleTemporaryFolders(const std::filesystem::path& root, std::span<const std::string_view> prefixes);
std::size_t removeStaleTemporaryFolders(const std::filesystem::path& root,
                                        std::initializer_list<std::string_view> prefixes);
// The start-up sweep: the stale folders of every kProgramFolderPrefixes.
std::size_t removeStaleProgramFolders(const std::filesystem::path& root);

}  // namespace bc::fs
