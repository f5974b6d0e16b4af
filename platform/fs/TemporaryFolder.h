#pragma once
// Private scratch folders: <root>/<prefix><UUID>, mode 0700, removed with
// everything inside when the owner goes away.

#include <filesystem>
#include <string>
#include <string_view>

namespace bc::fs {

// $TMPDIR when set to an absolute path, else /var/tmp (survives reboots
// less often than /tmp is cleaned, and is not a small tmpfs).
std::filesystem::path temporaryRoot();

// A random (version 4) UUID in upper case, e.g. "1F0C...-...".
std::string uuidString();

class TemporaryFolder {
public:
    // Creates <temporaryRoot()>/<prefix><UUID> with mode 0700 whatever the umask.
    static TemporaryFolder create(std::string_view prefix);
    // Same, under an explicit parent folder.
    static TemporaryFolder createIn(const std::filesystem::path& parent, std::string_view prefix);

    TemporaryFolder(TemporaryFolder&& other) noexcept;
    TemporaryFolder& operator=(TemporaryFolder&& other) noexcept;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    // Removes the folder recursively; failures are ignored.
    ~TemporaryFolder();

    const std::filesystem::path& path() const { return path_; }

    // Keeps the folder on disk; the object no longer owns it.
    std::filesystem::path release();

private:
    explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
    void removeNow() noexcept;

    std::filesystem::path path_;
};

}  // namespace bc::fs
