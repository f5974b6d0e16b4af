/*
 * Moves float samples between memory and files at explicit byte offsets, finds the chunk of a
 * frame and digests the samples of a chunk. The descriptor's own file position plays no part,
 * since the calls are pread and pwrite. Files hold little-endian values, so on a big-endian
 * machine values are swapped on the way in and out; chunkDigest reads through readAt and swaps
 * back before it hashes.
 */
#include "Processing/Store/SampleFile.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Store/StoreDiskSpace.h"
#include "platform/crypto/Sha256.h"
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
            // A signal came before any byte moved, so the same request is repeated.
            if (errno == EINTR) continue;
            throwSystemFailure("read", pathForErrors.string(), errno);
        }
        // End of file: the buffer may be partly filled and not yet swapped, so its contents are
        // not to be used after false.
        if (got == 0) return false;
        bytes += got;
        remaining -= static_cast<std::size_t>(got);
        offset += got;
    }
    if constexpr (std::endian::native == std::endian::big) swapBytes(samples);
    return true;
}

void writeAt(int fd, std::span<const float> samples, off_t offset, const std::filesystem::path& pathForErrors) {
    // Filled on a big-endian machine only, as the caller's samples are const; `samples` then
    // points into it, so it must outlive the loop.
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
        // No progress and no error would repeat forever, so it is reported as an I/O error.
        if (written == 0) throwSystemFailure("write", pathForErrors.string(), EIO);
        bytes += written;
        remaining -= static_cast<std::size_t>(written);
        offset += written;
    }
}

std::int64_t chunkOfFrame(const ChunkPlan& plan, std::int64_t frame) {
    // Without this an empty plan would divide by zero or give chunk -1.
    if (plan.count <= 0 || plan.stride <= 0) return 0;
    // Chunk i keeps [i × stride + crop, (i + 1) × stride + crop), the first from 0.
    const std::int64_t index = std::max<std::int64_t>(0, (frame - plan.crop) / plan.stride);
    // With stride 100, crop 10 and count 3, frame 109 gives 0, frame 110 gives 1, and frame 400
    // gives 3, held to the last chunk, 2.
    return std::min(index, plan.count - 1);
}

std::optional<std::string> chunkDigest(int fd, const ChunkPlan& plan, std::int64_t chunk, std::int64_t frames,
                                       int channels, const std::filesystem::path& pathForErrors, bool hashed) {
    constexpr std::int64_t kPiece = 262'144;  // 1 MiB of samples at a time
    const FrameRange kept = plan.keptRange(chunk);
    crypto::Sha256 digest;
    std::vector<float> samples;
    bool finite = true;
    for (int c = 0; c < channels; ++c) {
        for (std::int64_t at = kept.start; at < kept.end; at += kPiece) {
            samples.resize(static_cast<std::size_t>(std::min(kPiece, kept.end - at)));
            // Channel c begins c × frames samples into the file, at 4 bytes each: with 1000
            // frames, frame 10 of channel 1 is at byte (1000 + 10) × 4 = 4040.
            const auto offset = static_cast<off_t>((static_cast<std::int64_t>(c) * frames + at) * 4);
            if (!readAt(fd, samples, offset, pathForErrors)) throw AudioFailure(AudioFailure::Kind::invalidOutput);
            // A bad sample does not end the loop: the rest is still read, so a short file throws
            // even then.
            finite = finite && std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); });
            // The bytes as stored: little-endian whatever the machine.
            if (!hashed) continue;
            // Back to file order only after the finite check, which needs native values.
            if constexpr (std::endian::native == std::endian::big) swapBytes(samples);
            digest.update(samples.data(), samples.size() * sizeof(float));
        }
    }
    const crypto::Sha256Digest sum = digest.finish();
    if (!finite) return std::nullopt;
    return hashed ? crypto::toHex(sum) : std::string();
}

}  // namespace bc::samplefile
