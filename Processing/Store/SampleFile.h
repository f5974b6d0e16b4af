#pragma once
// Positioned reads and writes of the raw little-endian float32 sample files.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>

namespace bc::samplefile {

// Reads exactly into `samples` from byte `offset`; false when the file ends
// first. Throws SystemFailure on an I/O error. Converts from file order.
bool readAt(int fd, std::span<float> samples, off_t offset, const std::filesystem::path& pathForErrors);

// Writes all of `samples` at byte `offset` in file order; a full disk is
// MediaFailure diskSpace on this computer, other errors SystemFailure.
void writeAt(int fd, std::span<const float> samples, off_t offset, const std::filesystem::path& pathForErrors);

}  // namespace bc::samplefile
