#pragma once
// EBML coding (RFC 8794) shared by the WebM reader and writer and the
// Matroska code: variable-length integers, element headers, and the
// payload forms of unsigned, signed and float elements.
//
// Reading is bounded by the given bytes: a vint or header that would run
// past the end is absent, never read beyond. Writers append to Bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "containers/OpusContainer/Bytes.h"

namespace bc {

namespace EBMLWriter {

// Largest size a size vint holds (8 bytes; the all-ones value means unknown).
inline constexpr std::uint64_t kMaxSize = (std::uint64_t(1) << 56) - 2;

// The size vint of `value` in the fewest bytes (1-8) that never form the
// all-ones (unknown size) pattern. Values above kMaxSize are a programming error.
Bytes sizeBytes(std::uint64_t value);

// The ID (marker bits included, as stored) in the fewest big-endian bytes.
Bytes idBytes(std::uint32_t id);

// ID, size vint of the payload length, payload.
Bytes element(std::uint32_t id, ByteView payload);
void appendElement(Bytes& out, std::uint32_t id, ByteView payload);
// Just the ID and size of an element whose payload follows separately.
void appendElementHeader(Bytes& out, std::uint32_t id, std::uint64_t payloadSize);

// Fewest big-endian bytes; 0 is one zero byte.
Bytes unsignedBytes(std::uint64_t value);
// Fewest big-endian two's-complement bytes (1 byte for -128...127, ...).
Bytes signedBytes(std::int64_t value);
// Always the 8-byte big-endian IEEE double.
Bytes floatBytes(double value);

}  // namespace EBMLWriter

namespace EBMLReader {

struct VarInt {
    std::uint64_t value = 0;
    std::size_t length = 0;  // 1...8 bytes
};

// One vint at `position`: absent at or past the end, for a first byte of 0,
// or when its bytes do not all lie inside `bytes`. The length marker is kept
// (IDs) or cleared (sizes, track numbers, lace sizes).
std::optional<VarInt> readVarInt(ByteView bytes, std::size_t position, bool keepMarker);

// True for a size whose value bits are all ones (2^(7n) - 1 for length n).
bool isUnknownSize(const VarInt& size);

struct ElementHeader {
    std::uint64_t id = 0;      // marker kept
    std::size_t idLength = 0;
    std::uint64_t size = 0;    // marker cleared; meaningless when unknownSize
    bool unknownSize = false;
    std::size_t payloadStart = 0;  // absolute offset of the payload

    // True when a known-size payload lies wholly before `end` (overflow-safe).
    bool fitsBefore(std::size_t end) const {
        return !unknownSize && payloadStart <= end && size <= end - payloadStart;
    }
};

// The ID vint and size vint at `position`, or absent when either cannot be
// read. IDs are not limited to 4 bytes here; callers that need the limit
// check `idLength`.
std::optional<ElementHeader> readElementHeader(ByteView bytes, std::size_t position);

// True when the stored bytes of `id` (marker kept, big-endian, fewest bytes)
// occur anywhere in `bytes` from `from` on: where a broken element hides
// the rest of a file, whether more of its kind follows.
bool idOccursAfter(ByteView bytes, std::size_t from, std::uint64_t id);

// A string payload as UTF-8, each invalid sequence replaced by U+FFFD
// (maximal subparts, as Unicode recommends). Zero bytes are kept.
std::string decodeUTF8Lossy(ByteView payload);

}  // namespace EBMLReader

}  // namespace bc
