/*
 * Serves a byte vector to MLX's safetensors loader as if it were a file.
 * loadSafetensorsFromMemory() first screens the shapes in the header, then moves the bytes into a
 * shared MemoryReader and lets MLX parse them under its lock. The positioned read uses only the
 * constant bytes, while the sequential calls share a position guarded by a mutex.
 */
#include "engines/HostRuntime/MemoryReader.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include <mlx/io.h>
#include <nlohmann/json.hpp>

#include "engines/HostRuntime/MlxRuntime.h"

namespace bc::mlxrt {

namespace {

// Subtracting after the first test avoids the overflow offset + n could have: with size 10, offset
// 8 allows up to 2 bytes and offset 10 allows only an empty read.
void checkRange(std::size_t size, std::size_t offset, std::size_t n) {
    if (offset > size || n > size - offset) {
        throw std::out_of_range("[MemoryReader] read of " + std::to_string(n) + " bytes at " +
                                std::to_string(offset) + " is beyond the " + std::to_string(size) +
                                " bytes held");
    }
}

// MLX narrows each dimension to 32 bits and multiplies them without an
// overflow check, so a damaged header can pass its size check and yield an
// array larger than the bytes behind it. Refuse such shapes first; every
// other damage is left to MLX's own checks.
void checkShapes(const std::vector<std::uint8_t>& bytes) {
    constexpr std::size_t kLengthBytes = 8;
    if (bytes.size() < kLengthBytes) {
        return;
    }
    // The image opens with the header's length as a little-endian 64-bit number: bytes 2, 1 and
    // six zeros give 2 + 256 = 258.
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
        length |= std::uint64_t(bytes[i]) << (8 * i);
    }
    if (length > bytes.size() - kLengthBytes) {
        return;
    }
    const auto begin = bytes.begin() + kLengthBytes;
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so it is left
    // to MLX to report.
    const auto header = nlohmann::json::parse(begin, begin + std::ptrdiff_t(length), nullptr, false);
    if (!header.is_object()) {
        return;
    }
    // At most 2^62 / 16 = 2^58 elements pass, so the byte count of elements up to 16 bytes wide
    // cannot wrap 64 bits.
    constexpr std::uint64_t kMaxBytes = std::uint64_t(1) << 62;
    constexpr std::uint64_t kLargestElement = 16;
    for (const auto& [name, entry] : header.items()) {
        if (!entry.is_object() || !entry.contains("shape") || !entry["shape"].is_array()) {
            continue;
        }
        // An empty shape leaves this at 1, the element count of a scalar.
        std::uint64_t elements = 1;
        for (const auto& dimension : entry["shape"]) {
            // Negative and fractional dimensions fail the first test, before get() could convert
            // them.
            if (!dimension.is_number_unsigned() || dimension.get<std::uint64_t>() > INT32_MAX ||
                __builtin_mul_overflow(elements, dimension.get<std::uint64_t>(), &elements) ||
                elements > kMaxBytes / kLargestElement) {
                throw MlxError("loadSafetensors", "Tensor '" + name + "' has an impossible shape.");
            }
        }
    }
}

}  // namespace

MemoryReader::MemoryReader(std::vector<std::uint8_t> bytes, std::string label)
    : MemoryReader(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)),
                   std::move(label)) {}

// A null pointer becomes an empty vector, so the other methods can dereference bytes_ without a
// check.
MemoryReader::MemoryReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::string label)
    : bytes_(bytes ? std::move(bytes) : std::make_shared<const std::vector<std::uint8_t>>()),
      label_(std::move(label)) {}

std::size_t MemoryReader::tell() {
    std::lock_guard lock(positionMutex_);
    return position_;
}

void MemoryReader::seek(std::int64_t offset, std::ios_base::seekdir way) {
    std::lock_guard lock(positionMutex_);
    const auto size = static_cast<std::int64_t>(bytes_->size());
    std::int64_t base = 0;
    if (way == std::ios_base::cur) {
        base = static_cast<std::int64_t>(position_);
    } else if (way == std::ios_base::end) {
        base = size;
    }
    // Both operands are within [-2^63, 2^63) and base <= size, so compare
    // before adding to stay clear of overflow.
    if (offset < -base || offset > size - base) {
        throw std::out_of_range("[MemoryReader] seek outside the " + std::to_string(size) +
                                " bytes held");
    }
    position_ = static_cast<std::size_t>(base + offset);
}

void MemoryReader::read(char* data, std::size_t n) {
    std::lock_guard lock(positionMutex_);
    // Throws before the position moves, so a failed read leaves the reader where it was.
    checkRange(bytes_->size(), position_, n);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (n > 0) {
        std::memcpy(data, bytes_->data() + position_, n);
    }
    position_ += n;
}

void MemoryReader::read(char* data, std::size_t n, std::size_t offset) {
    checkRange(bytes_->size(), offset, n);
    if (n > 0) {
        std::memcpy(data, bytes_->data() + offset, n);
    }
}

SafetensorsContents loadSafetensorsFromMemory(std::vector<std::uint8_t> bytes) {
    checkShapes(bytes);
    auto reader = std::make_shared<MemoryReader>(std::move(bytes), "safetensors image");
    return withErrorScope("loadSafetensors", [&] {
        std::lock_guard lock(mlxLock());
        auto [arrays, metadata] = mlx::core::load_safetensors(reader, cpuStream());
        return SafetensorsContents{std::move(arrays), std::move(metadata)};
    });
}

}  // namespace bc::mlxrt
