#pragma once
// A whole file mapped read-only, as the Matroska code reads its inputs: the
// bytes are described by offsets, never copied into a buffer of their own.
// Should the file be cut short while it is mapped, what lay past its new
// end reads as zeros instead of ending the process.

#include <cstddef>
#include <filesystem>

#include "containers/OpusContainer/Bytes.h"

namespace bc::Matroska {

class MappedFile {
public:
    // Maps the file at `path` (its absolute form). Any failure to open, stat
    // or map it throws MatroskaFailure::damaged("unreadable").
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    ByteView bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t slot_ = 0;
};

}  // namespace bc::Matroska
