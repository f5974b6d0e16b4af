#pragma once
// One output file written sequentially through a 4 MiB buffer. Knows the
// logical length written so far (so writers can note where an element
// starts), patches bytes already written (sizes and indexes at the end), and
// copies long source ranges straight to the file in pieces of up to 8 MiB.
// Used by the Matroska extraction and remux. Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "containers/OpusContainer/Bytes.h"
#include "platform/fs/SafeFiles.h"

namespace bc {

class BufferedWriter {
public:
    static constexpr std::size_t kFlushThreshold = 0x400000;  // 4 MiB
    static constexpr std::size_t kDirectCopyAbove = 65535;
    static constexpr std::size_t kCopyPiece = 0x800000;  // 8 MiB

    // Creates the file exclusively (never replacing anything). When that
    // fails, `onCreateFailure` is called with errno and should throw the
    // owner's failure (the Matroska code: damaged("could not create the
    // output")); without one, or if it returns, SystemFailure is thrown.
    explicit BufferedWriter(const std::filesystem::path& path,
                            const std::function<void(int errorNumber)>& onCreateFailure = {});
    ~BufferedWriter();
    BufferedWriter(const BufferedWriter&) = delete;
    BufferedWriter& operator=(const BufferedWriter&) = delete;

    // Buffers the bytes; flushes once the buffer holds 4 MiB or more.
    void write(ByteView bytes);
    // Copies [start, end) of `source`: ranges up to 65,535 bytes through the
    // buffer, longer ones straight to the file after a flush.
    void copy(ByteView source, std::size_t start, std::size_t end);
    void flush();
    // Flushes, then overwrites bytes at an absolute offset; later writes
    // still append at the end. `offset()` does not change.
    void patch(std::int64_t fileOffset, ByteView bytes);
    // The first call flushes and closes (errors propagate); later calls do
    // nothing.
    void close();
    // The same, ignoring every error; for failure paths.
    void closeQuietly() noexcept;

    // Bytes written to the file plus bytes buffered.
    std::int64_t offset() const { return offset_; }
    bool closed() const { return closed_; }
    const std::filesystem::path& path() const { return path_; }
    // Number of write calls made to the file so far (for tests of the
    // buffering rules).
    std::size_t fileWrites() const { return fileWrites_; }

private:
    void writeToFile(ByteView bytes);

    std::filesystem::path path_;
    fs::UniqueFd fd_;
    Bytes buffer_;
    std::int64_t offset_ = 0;
    bool closed_ = false;
    std::size_t fileWrites_ = 0;
};

}  // namespace bc
