#pragma once
// Positioned reads and writes of the raw little-endian float32 sample files.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "Processing/Audio/ChunkPlan.h"

namespace bc::samplefile {

// Reads exactly into `samples` from byte `offset`; false when the file ends
// first. Throws SystemFailure on an I/O error. Converts from file order.
bool readAt(int fd, std::span<float> samples, off_t offset, const std::filesystem::path& pathForErrors);

// Writes all of `samples` at byte `offset` in file order; a full disk is
// MediaFailure diskSpace on this computer, other errors SystemFailure.
void writeAt(int fd, std::span<const float> samples, off_t offset, const std::filesystem::path& pathForErrors);

// The chunk of `plan` whose kept range holds `frame` (clamped to the plan).
std::int64_t chunkOfFrame(const ChunkPlan& plan, std::int64_t frame);

// The digest of one chunk's samples as stored: SHA-256 (lower-case hex) of
// the bytes of its kept range, channel after channel, in a sample file of
// `frames` × `channels`. None when a sample there is NaN or infinite.
// Without `hashed` only that is checked (and the digest is empty).
// Throws SystemFailure on an I/O error, invalidOutput on a short file.
std::optional<std::string> chunkDigest(int fd, const ChunkPlan& plan, std::int64_t chunk, std::int64_t frames,
                                       int channels, const std::filesystem::path& pathForErrors, bool hashed = true);

}  // namespace bc::samplefile
