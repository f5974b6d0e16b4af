/*
 * Gives the element IDs as compile-time constants, which WebMReader::read uses as case labels, so
 * those in its switch must stay distinct.
 */
#pragma once
// IDs (as stored, marker bits included) of the EBML and Matroska elements
// that the WebM reader and writer use.

#include <cstdint>

namespace bc::WebMElements {

// The leading zero bits of the first byte give the ID's length: 0x1A starts with three, so this ID
// takes four bytes.
inline constexpr std::uint32_t ebml = 0x1A45DFA3;
inline constexpr std::uint32_t ebmlVersion = 0x4286;
inline constexpr std::uint32_t ebmlReadVersion = 0x42F7;
inline constexpr std::uint32_t ebmlMaxIDLength = 0x42F2;
inline constexpr std::uint32_t ebmlMaxSizeLength = 0x42F3;
inline constexpr std::uint32_t docType = 0x4282;
inline constexpr std::uint32_t docTypeVersion = 0x4287;
inline constexpr std::uint32_t docTypeReadVersion = 0x4285;
inline constexpr std::uint32_t segment = 0x18538067;
inline constexpr std::uint32_t info = 0x1549A966;
// Nanoseconds per tick; the reader assumes 1000000, or 1 ms, until a file states another value.
inline constexpr std::uint32_t timestampScale = 0x2AD7B1;
inline constexpr std::uint32_t muxingApp = 0x4D80;
inline constexpr std::uint32_t writingApp = 0x5741;
inline constexpr std::uint32_t duration = 0x4489;
inline constexpr std::uint32_t tracks = 0x1654AE6B;
inline constexpr std::uint32_t trackEntry = 0xAE;
inline constexpr std::uint32_t trackNumber = 0xD7;
inline constexpr std::uint32_t trackUID = 0x73C5;
inline constexpr std::uint32_t trackType = 0x83;
inline constexpr std::uint32_t codecID = 0x86;
inline constexpr std::uint32_t codecPrivate = 0x63A2;
inline constexpr std::uint32_t codecDelay = 0x56AA;
inline constexpr std::uint32_t seekPreRoll = 0x56BB;
inline constexpr std::uint32_t audio = 0xE1;
inline constexpr std::uint32_t samplingFrequency = 0xB5;
inline constexpr std::uint32_t channels = 0x9F;
inline constexpr std::uint32_t cluster = 0x1F43B675;
// The reader adds each block's signed 16-bit offset to this: 5000 and -3 give tick 4997.
inline constexpr std::uint32_t timestamp = 0xE7;
// The reader's resync compares this and blockGroup with a single file byte, which works because
// both IDs are one byte long.
inline constexpr std::uint32_t simpleBlock = 0xA3;
inline constexpr std::uint32_t blockGroup = 0xA0;
inline constexpr std::uint32_t block = 0xA1;
inline constexpr std::uint32_t discardPadding = 0x75A2;

}  // namespace bc::WebMElements
