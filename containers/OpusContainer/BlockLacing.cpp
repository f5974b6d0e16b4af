/*
 * Splits a frame area in two stages: a reader for the lacing kind collects the sizes of all frames
 * but the last, then one shared loop turns them into adjoining ranges and checks them against the
 * area. Bad file data fails through the caller's function, while a wrong area passed by the caller
 * is a logic_error.
 */
#include "containers/OpusContainer/BlockLacing.h"

#include <stdexcept>

#include "containers/OpusContainer/EBML.h"

namespace bc {

namespace {

// The throw after the call keeps the noreturn promise even if the caller's function does return;
// code after raise relies on never being reached.
[[noreturn]] void raise(LacingFailure fail, std::string_view detail) {
    fail(detail);
    throw std::logic_error("LacingFailure returned");
}

}  // namespace

std::vector<ByteRange> lacedFrames(ByteView bytes, std::size_t start, std::size_t end, int lacing,
                                   const LacingTexts& texts, LacingFailure fail) {
    if (end > bytes.size() || start > end) throw std::logic_error("lacedFrames: area outside the bytes");
    if (lacing == 0) return {ByteRange{start, end}};
    if (start >= end) raise(fail, texts.lacedBlock);

    const std::size_t count = bytes[start];  // frames minus one
    std::size_t pos = start + 1;
    // Sizes of all frames but the last; signed and wide enough for sums of
    // 255 EBML differences.
    std::vector<__int128> sizes;
    sizes.reserve(count);

    if (lacing == 2) {
        // With a count byte of 2 and 12 bytes left, each of the 3 frames gets 4 bytes; 13 bytes
        // would fail.
        const std::size_t remaining = end - pos;
        if (remaining % (count + 1) != 0) raise(fail, texts.fixed);
        sizes.assign(count, static_cast<__int128>(remaining / (count + 1)));
    } else if (lacing == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t size = 0;
            for (;;) {
                if (pos >= end) raise(fail, texts.xiph);
                // A size is the sum of its bytes up to the first one below 255: 255, 255, 10 means
                // 520. A size of exactly 255 therefore needs a closing 0 byte.
                const std::uint8_t b = bytes[pos++];
                size += b;
                if (b < 255) break;
            }
            sizes.push_back(size);
        }
    } else if (count > 0) {
        const auto first = EBMLReader::readVarInt(bytes, pos, false);
        if (!first) raise(fail, texts.ebml);
        pos += first->length;
        __int128 size = first->value;
        sizes.push_back(size);
        for (std::size_t i = 1; i < count; ++i) {
            const auto raw = EBMLReader::readVarInt(bytes, pos, false);
            if (!raw) raise(fail, texts.ebml);
            pos += raw->length;
            // Later sizes are stored as differences, shifted so that they are unsigned. A one-byte
            // value has a bias of 63, so a raw 65 after a size of 100 means +2, giving 102, and a
            // raw 60 means -3.
            const __int128 bias = (static_cast<__int128>(1) << (7 * raw->length - 1)) - 1;
            size += static_cast<__int128>(raw->value) - bias;
            sizes.push_back(size);
        }
    }

    std::vector<ByteRange> frames;
    frames.reserve(count + 1);
    for (const __int128 size : sizes) {
        // EBML sizes are read against the whole view, so pos may already lie past end. That is
        // tested before end - pos, which would otherwise wrap, and the size is cast only once it
        // is known to fit.
        if (size < 0 || pos > end || size > static_cast<__int128>(end - pos)) raise(fail, texts.cut);
        const auto length = static_cast<std::size_t>(size);
        frames.push_back({pos, pos + length});
        pos += length;
    }
    if (pos > end) raise(fail, texts.cut);
    frames.push_back({pos, end});
    return frames;
}

}  // namespace bc
