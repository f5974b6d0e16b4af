#include "OpusFuzzEntries.h"

#include "containers/OpusContainer/EBML.h"
#include "containers/OpusContainer/OggPage.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "containers/OpusContainer/WebMElements.h"
#include "containers/OpusContainer/WebMReader.h"

namespace bc::fuzz {

namespace {

// Parses and, when the result is small, decodes (the trimming arithmetic
// sees the hostile pre-skip and lengths too).
void exercise(ByteView bytes) {
    try {
        const OpusFile::Parsed parsed = OpusFile::parse(bytes);
        if (parsed.frames <= 96'000 && parsed.packets.size() <= 400) {
            std::int64_t frames = 0;
            OpusFile::decodeAudio(parsed, [&](const PlanarBuffer& buffer) {
                frames += static_cast<std::int64_t>(buffer.front().size());
            });
            if (frames != parsed.frames) __builtin_trap();
        }
    } catch (const OpusFileFailure&) {
    }
}

// Rewrites the checksum of every whole page so mutated inputs get past the
// checksum test into the page and packet logic.
void fixOggChecksums(Bytes& bytes) {
    std::size_t pos = 0;
    while (bytes.size() - pos >= 27 && startsWith(ByteView(bytes).subspan(pos), "OggS")) {
        const std::size_t segments = bytes[pos + 26];
        if (bytes.size() - pos - 27 < segments) return;
        std::size_t length = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) length += bytes[pos + 27 + i];
        if (bytes.size() - pos < length) return;
        const std::uint32_t crc = oggPageCRC(ByteView(bytes).subspan(pos, length));
        for (int i = 0; i < 4; ++i) bytes[pos + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        pos += length;
    }
}

// The input as the payload of one block of an Opus track, so the fuzzer
// reaches the block and lacing rules at once.
Bytes asWebMBlock(ByteView input) {
    namespace W = EBMLWriter;
    namespace E = WebMElements;
    const Bytes head = OpusHead{2, 312, 48000, 0, 0}.bytes();
    Bytes entry;
    W::appendElement(entry, E::trackNumber, W::unsignedBytes(1));
    W::appendElement(entry, E::trackType, W::unsignedBytes(2));
    W::appendElement(entry, E::codecID, byteView("A_OPUS"));
    W::appendElement(entry, E::codecPrivate, head);
    Bytes segment;
    W::appendElement(segment, E::tracks, W::element(E::trackEntry, entry));
    W::appendElement(segment, E::cluster, W::element(E::simpleBlock, input));
    Bytes file;
    W::appendElement(file, E::ebml, W::element(E::docType, byteView("webm")));
    W::appendElement(file, E::segment, segment);
    return file;
}

}  // namespace

int oggOpusEntry(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    exercise(input);
    Bytes fixed(input.begin(), input.end());
    fixOggChecksums(fixed);
    exercise(fixed);
    return 0;
}

int webmOpusEntry(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    exercise(input);
    if (size < 1'000'000) exercise(asWebMBlock(input));
    return 0;
}

}  // namespace bc::fuzz
