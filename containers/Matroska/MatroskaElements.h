/*
 * Names the numeric IDs that the Matroska code compares parsed elements with, as when
 * extractAudioTrack picks the Clusters out of the level-1 elements. A comparison matches only if
 * the ID was read with its marker bits still in place.
 */
#pragma once
// IDs (as stored, marker bits included) of the EBML and Matroska elements the
// Matroska reader, remux writer and output check act on.

#include <cstdint>

namespace bc::MatroskaElements {

// The leading zero bits of the first byte give an ID's length: 0x1A starts with 0001, so four
// bytes; 0x42 starts with 01, so two; 0xAE starts with 1, so one.
inline constexpr std::uint32_t ebml = 0x1A45DFA3;
inline constexpr std::uint32_t docType = 0x4282;
inline constexpr std::uint32_t segment = 0x18538067;
inline constexpr std::uint32_t seekHead = 0x114D9B74;
inline constexpr std::uint32_t seek = 0x4DBB;
inline constexpr std::uint32_t seekID = 0x53AB;
// Counted from the start of the Segment's payload, not of the file; cueClusterPosition uses the
// same base.
inline constexpr std::uint32_t seekPosition = 0x53AC;
inline constexpr std::uint32_t info = 0x1549A966;
// Nanoseconds per tick: at 1,000,000, a Cluster timestamp of 1500 means 1.5 s.
inline constexpr std::uint32_t timestampScale = 0x2AD7B1;
inline constexpr std::uint32_t duration = 0x4489;
inline constexpr std::uint32_t tracks = 0x1654AE6B;
inline constexpr std::uint32_t trackEntry = 0xAE;
inline constexpr std::uint32_t trackNumber = 0xD7;
inline constexpr std::uint32_t trackType = 0x83;
inline constexpr std::uint32_t codecID = 0x86;
inline constexpr std::uint32_t codecPrivate = 0x63A2;
// In nanoseconds whatever the timestampScale, as are seekPreRoll and discardPadding.
inline constexpr std::uint32_t codecDelay = 0x56AA;
inline constexpr std::uint32_t seekPreRoll = 0x56BB;
inline constexpr std::uint32_t codecName = 0x258688;
inline constexpr std::uint32_t defaultDuration = 0x23E383;
inline constexpr std::uint32_t defaultDecodedFieldDuration = 0x234E7A;
inline constexpr std::uint32_t name = 0x536E;
inline constexpr std::uint32_t language = 0x22B59C;
inline constexpr std::uint32_t languageBCP47 = 0x22B59D;
inline constexpr std::uint32_t video = 0xE0;
inline constexpr std::uint32_t pixelWidth = 0xB0;
inline constexpr std::uint32_t pixelHeight = 0xBA;
inline constexpr std::uint32_t audio = 0xE1;
inline constexpr std::uint32_t channels = 0x9F;
inline constexpr std::uint32_t bitDepth = 0x6264;
inline constexpr std::uint32_t samplingFrequency = 0xB5;
inline constexpr std::uint32_t contentEncodings = 0x6D80;
inline constexpr std::uint32_t contentEncoding = 0x6240;
inline constexpr std::uint32_t contentCompression = 0x5034;
inline constexpr std::uint32_t contentCompAlgo = 0x4254;
// With header stripping, these are the bytes taken off the front of each frame, which have to be
// put back before decoding.
inline constexpr std::uint32_t contentCompSettings = 0x4255;
inline constexpr std::uint32_t contentEncryption = 0x5035;
inline constexpr std::uint32_t cluster = 0x1F43B675;
// The base that block timecodes are added to, in ticks.
inline constexpr std::uint32_t timestamp = 0xE7;
inline constexpr std::uint32_t simpleBlock = 0xA3;
inline constexpr std::uint32_t blockGroup = 0xA0;
inline constexpr std::uint32_t block = 0xA1;
// Its presence in a BlockGroup marks the block as no keyframe; a SimpleBlock has a flag for that.
inline constexpr std::uint32_t referenceBlock = 0xFB;
inline constexpr std::uint32_t blockDuration = 0x9B;
inline constexpr std::uint32_t discardPadding = 0x75A2;
inline constexpr std::uint32_t cues = 0x1C53BB6B;
inline constexpr std::uint32_t cuePoint = 0xBB;
inline constexpr std::uint32_t cueTime = 0xB3;
inline constexpr std::uint32_t cueTrackPositions = 0xB7;
inline constexpr std::uint32_t cueTrack = 0xF7;
inline constexpr std::uint32_t cueClusterPosition = 0xF1;
inline constexpr std::uint32_t chapters = 0x1043A770;
inline constexpr std::uint32_t tags = 0x1254C367;
inline constexpr std::uint32_t attachments = 0x1941A469;
inline constexpr std::uint32_t voidElement = 0xEC;
inline constexpr std::uint32_t crc32 = 0xBF;

}  // namespace bc::MatroskaElements
