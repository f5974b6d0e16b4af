#include "Processing/Store/SampleFile.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <limits>
#include <vector>

#include "Processing/Store/StoreDiskSpace.h"
#include "platform/errors/Failure.h"

namespace bc::samplefile {
namespace {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

void swapBytes(std::span<float> samples) {
    for (float& value : samples) value = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(value)));
}

}  // namespace

bool readAt(int fd, std::span<float> samples, off_t offset, const std::filesystem::path& pathForErrors) {
    auto* bytes = reinterpret_cast<char*>(samples.data());
    std::size_t remaining = samples.size_bytes();
    while (remaining > 0) {
        const ssize_t got = ::pread(fd, bytes, remaining, offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwSystemFailure("read", pathForErrors.string(), errno);
        }
        if (got == 0) return false;
        bytes += got;
        remaining -= static_cast<std::size_t>(got);
        offset += got;
    }
    if constexpr (std::endian::native == std::endian::big) swapBytes(samples);
    return true;
}

void writeAt(int fd, std::span<const float> samples, off_t offset, const std::filesystem::path& pathForErrors) {
    std::vector<float> swapped;
    if constexpr (std::endian::native == std::endian::big) {
        swapped.assign(samples.begin(), samples.end());
        swapBytes(swapped);
        samples = swapped;
    }
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t remaining = samples.size_bytes();
    while (remaining > 0) {
        const ssize_t written = ::pwrite(fd, bytes, remaining, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT) throwStoreDiskSpace();
            throwSystemFailure("write", pathForErrors.string(), errno);
        }
        if (written == 0) throwSystemFailure("write", pathForErrors.string(), EIO);
        bytes += written;
        remaining -= static_cast<std::size_t>(written);
        offset += written;
    }
}

}  // namespace bc::samplefile
