/*
 * Appended bytes gather in memory and reach the file in order, while offset_ counts them as soon
 * as they are buffered. Long copies, patches and close flush first, so bytes handed over earlier
 * are in the file before anything goes around the buffer. Appends follow the descriptor's own
 * position; patches write at an explicit offset and leave that position alone.
 */
#include "containers/OpusContainer/BufferedWriter.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/errors/Failure.h"

namespace bc {

BufferedWriter::BufferedWriter(const std::filesystem::path& path,
                               const std::function<void(int errorNumber)>& onCreateFailure)
    : path_(path) {
    try {
        fd_ = fs::createExclusive(path);
    } catch (const SystemFailure& failure) {
        if (onCreateFailure) onCreateFailure(failure.code());
        throw;
    }
    buffer_.reserve(kFlushThreshold);
}

BufferedWriter::~BufferedWriter() { closeQuietly(); }

void BufferedWriter::writeToFile(ByteView bytes) {
    if (closed_) throw std::logic_error("BufferedWriter: write after close");
    fs::writeAll(fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path_);
    ++fileWrites_;
}

void BufferedWriter::write(ByteView bytes) {
    if (closed_) throw std::logic_error("BufferedWriter: write after close");
    appendBytes(buffer_, bytes);
    offset_ += static_cast<std::int64_t>(bytes.size());
    // Tested after appending, so the buffer can grow past the threshold by the size of the last
    // write and then goes out in one piece.
    if (buffer_.size() >= kFlushThreshold) flush();
}

void BufferedWriter::copy(ByteView source, std::size_t start, std::size_t end) {
    if (start > end || end > source.size()) throw std::logic_error("BufferedWriter::copy: range outside the source");
    if (start == end) return;
    const std::size_t length = end - start;
    if (length <= kDirectCopyAbove) {
        write(source.subspan(start, length));
        return;
    }
    // The buffered bytes come before this range in the file, so they have to be written first.
    flush();
    // A range of 20 MiB goes out as 8, 8 and 4 MiB. offset_ moves only after the last piece
    // succeeded.
    for (std::size_t at = start; at < end; at += kCopyPiece)
        writeToFile(source.subspan(at, std::min(kCopyPiece, end - at)));
    offset_ += static_cast<std::int64_t>(length);
}

void BufferedWriter::flush() {
    if (buffer_.empty()) return;
    writeToFile(buffer_);
    buffer_.clear();
}

void BufferedWriter::patch(std::int64_t fileOffset, ByteView bytes) {
    // The bytes to be replaced may still be in the buffer, where pwrite could not reach them.
    flush();
    if (fileOffset < 0 || static_cast<std::uint64_t>(fileOffset) + bytes.size() > static_cast<std::uint64_t>(offset_))
        throw std::logic_error("BufferedWriter::patch: outside the bytes written");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(fileOffset + static_cast<std::int64_t>(done)));
        if (n < 0) {
            // An interrupted call is repeated, and a short write continues from done.
            if (errno == EINTR) continue;
            throwSystemFailure("write", path_.string(), errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void BufferedWriter::close() {
    if (closed_) return;
    // Marked first: a failed close is not retried.
    struct Mark {
        // The destructor sets the flag on a normal return and when flush or ::close fails. It
        // cannot be set before flush, because writeToFile refuses to work once closed_ is true.
        BufferedWriter& w;
        ~Mark() { w.closed_ = true; }
    } mark{*this};
    flush();
    // Ownership is given up before ::close, so the descriptor is not closed a second time by fd_.
    const int fd = fd_.release();
    if (::close(fd) != 0) throwSystemFailure("close", path_.string(), errno);
}

void BufferedWriter::closeQuietly() noexcept {
    if (closed_) return;
    try {
        close();
    } catch (...) {
    }
    // If flush threw, close never got as far as releasing the descriptor, so fd_ still holds it
    // here.
    fd_.reset();
    closed_ = true;
}

}  // namespace bc
