#pragma once
// The file operations of the staging folder, behind one seam so tests can
// record their order (what is flushed before what is recorded) and inject
// failures such as a full disk. Every call throws bc::SystemFailure with
// the errno of what failed.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/fs/SafeFiles.h"

namespace bc {

class StagingIo {
public:
    virtual ~StagingIo() = default;

    // Opens an existing part file for reading and writing; none when missing.
    virtual fs::UniqueFd openPart(const std::filesystem::path& path);
    // Creates an empty part file (never replacing one).
    virtual fs::UniqueFd createPart(const std::filesystem::path& path);
    virtual void setLength(int fd, std::int64_t bytes);
    // Writes all of `bytes` at `offset`.
    virtual void writeAt(int fd, std::int64_t offset, std::string_view bytes);
    // Reads up to `size` bytes at `offset`; gives how many (0 at the end).
    virtual std::size_t readAt(int fd, std::int64_t offset, void* buffer, std::size_t size);
    virtual void syncData(int fd);
    // Replaces the resume record as a whole, durably.
    virtual void writeRecord(const std::filesystem::path& path, std::string_view bytes);
    // Moves a verified part file to its final name (durable in its folder).
    virtual void moveVerified(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual void createFolders(const std::filesystem::path& folder);
    // Removals ignore failures, as the staging rules want.
    virtual void removeFile(const std::filesystem::path& path) noexcept;
    virtual void removeAll(const std::filesystem::path& folder) noexcept;
    // -1 when the size cannot be read.
    virtual std::int64_t fileSize(const std::filesystem::path& path) noexcept;

    static std::shared_ptr<StagingIo> posix();
};

}  // namespace bc
