/*
 * Writes and reads the building blocks of EBML: variable-length integers, element IDs, headers and
 * big-endian numbers. The writer composes an element from ID, size and payload, so the payload's
 * size must be known first. The reader gives no result for a header that is cut short instead of
 * throwing, and leaves the decision to its caller. IDs keep their length marker as part of their
 * value, while sizes have it removed, and both directions depend on that difference.
 */
#include "containers/OpusContainer/EBML.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace bc {

namespace EBMLWriter {

Bytes sizeBytes(std::uint64_t value) {
    if (value > kMaxSize) throw std::logic_error("EBMLWriter::sizeBytes: size out of range");
    // Finds the shortest length whose value bits can hold the size. The limit is 2 below the power
    // because all value bits set is reserved for an unknown size: 126 takes one byte, 0xFE, but
    // 127 takes two, 0x40 0x7F.
    int n = 1;
    while (value > (std::uint64_t(1) << (7 * n)) - 2) ++n;
    Bytes out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    // The marker's position tells a reader the length. The limit above leaves this bit free in the
    // value.
    out[0] |= static_cast<std::uint8_t>(0x80 >> (n - 1));
    return out;
}

Bytes idBytes(std::uint32_t id) {
    Bytes out;
    // Leading zero bytes are dropped and no marker is added, since the ID already contains it:
    // 0xA3 gives one byte and 0x1A45DFA3 four. An ID of 0 still gives one byte.
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) != 0 || shift == 0) out.push_back(static_cast<std::uint8_t>(id >> shift));
    return out;
}

void appendElementHeader(Bytes& out, std::uint32_t id, std::uint64_t payloadSize) {
    appendBytes(out, idBytes(id));
    appendBytes(out, sizeBytes(payloadSize));
}

void appendElement(Bytes& out, std::uint32_t id, ByteView payload) {
    appendElementHeader(out, id, payload.size());
    appendBytes(out, payload);
}

Bytes element(std::uint32_t id, ByteView payload) {
    Bytes out;
    // Leaves room for an ID of up to 4 bytes and a size of up to 8, so the appends need no second
    // allocation.
    out.reserve(payload.size() + 12);
    appendElement(out, id, payload);
    return out;
}

Bytes unsignedBytes(std::uint64_t value) {
    // 0 takes one byte and 256 two. Testing n < 8 first avoids a shift by 64, which would be
    // undefined.
    int n = 1;
    while (n < 8 && (value >> (8 * n)) != 0) ++n;
    Bytes out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

Bytes signedBytes(std::int64_t value) {
    int n = 1;
    while (n < 8) {
        // The top bit has to stay free for the sign: 127 fits in one byte, 128 needs two (0x00
        // 0x80), and -128 fits in one. Eight bytes are accepted without a test, so the shift stays
        // within 64 bits.
        const std::int64_t limit = std::int64_t(1) << (8 * n - 1);
        if (value >= -limit && value < limit) break;
        ++n;
    }
    const auto bits = static_cast<std::uint64_t>(value);
    Bytes out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
}

Bytes floatBytes(double value) {
    // Written as 8 bytes even where 4 would hold the value exactly.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
}

}  // namespace EBMLWriter

namespace EBMLReader {

std::optional<VarInt> readVarInt(ByteView bytes, std::size_t position, bool keepMarker) {
    // A first byte of 0 has no marker within it and would mean a length above 8, which is refused.
    if (position >= bytes.size() || bytes[position] == 0) return std::nullopt;
    const std::uint8_t first = bytes[position];
    const auto length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
    if (bytes.size() - position < length) return std::nullopt;
    // The mask clears the marker and the zeros before it: 0x40 0x7F reads as 127, or as 0x407F
    // when the marker is kept. At length 8 the first byte adds no value bits.
    std::uint64_t value = keepMarker ? first : (first & (0xFFu >> length));
    for (std::size_t i = 1; i < length; ++i) value = (value << 8) | bytes[position + i];
    return VarInt{value, length};
}

bool isUnknownSize(const VarInt& size) {
    // True when all value bits are set, such as 127 in one byte. It works only for a value read
    // without its marker.
    return size.value == (std::uint64_t(1) << (7 * size.length)) - 1;
}

std::optional<ElementHeader> readElementHeader(ByteView bytes, std::size_t position) {
    const auto id = readVarInt(bytes, position, true);
    if (!id) return std::nullopt;
    const auto size = readVarInt(bytes, position + id->length, false);
    if (!size) return std::nullopt;
    ElementHeader header;
    header.id = id->value;
    header.idLength = id->length;
    header.size = size->value;
    header.unknownSize = isUnknownSize(*size);
    // Only the header is known to lie inside the bytes here. The size is as stated in the file and
    // may reach past the end, so compare the two before using the payload.
    header.payloadStart = position + id->length + size->length;
    return header;
}

bool idOccursAfter(ByteView bytes, std::size_t from, std::uint64_t id) {
    std::uint8_t pattern[8];
    std::size_t length = 0;
    // Rebuilds the ID as it is stored, most significant byte first without leading zeros. An ID of
    // 0 leaves the pattern empty and is reported as not found.
    for (int shift = 56; shift >= 0; shift -= 8)
        if (length > 0 || ((id >> shift) & 0xFF) != 0) pattern[length++] = static_cast<std::uint8_t>(id >> shift);
    if (length == 0 || from >= bytes.size()) return false;
    const ByteView rest = bytes.subspan(from);
    // This is a plain byte search, not a parse, so the same bytes inside some payload count as an
    // occurrence too.
    return std::search(rest.begin(), rest.end(), pattern, pattern + length) != rest.end();
}

std::string decodeUTF8Lossy(ByteView payload) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(payload.size());
    std::size_t i = 0;
    const std::size_t n = payload.size();
    while (i < n) {
        const std::uint8_t b = payload[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (Unicode Table 3-7).
        std::size_t length = 0;
        // The narrowed ranges reject overlong forms after E0 and F0, surrogates after ED, and
        // values above U+10FFFF after F4.
        std::uint8_t low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) length = 2;
        else if (b == 0xE0) { length = 3; low = 0xA0; }
        else if (b >= 0xE1 && b <= 0xEC) length = 3;
        else if (b == 0xED) { length = 3; high = 0x9F; }
        else if (b >= 0xEE && b <= 0xEF) length = 3;
        else if (b == 0xF0) { length = 4; low = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) length = 4;
        else if (b == 0xF4) { length = 4; high = 0x8F; }
        // A stray continuation byte, or a byte that cannot begin a sequence, is replaced on its
        // own.
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t valid = 1;
        while (valid < length && i + valid < n) {
            const std::uint8_t c = payload[i + valid];
            const std::uint8_t lo = valid == 1 ? low : 0x80;
            const std::uint8_t hi = valid == 1 ? high : 0xBF;
            if (c < lo || c > hi) break;
            ++valid;
        }
        if (valid == length) out.append(reinterpret_cast<const char*>(payload.data() + i), length);
        else out += replacement;
        // Skips only the bytes that fitted, at least one, so the byte that broke a sequence is
        // looked at afresh: E2 82 41 becomes one replacement character followed by "A".
        i += valid;
    }
    return out;
}

}  // namespace EBMLReader

}  // namespace bc
