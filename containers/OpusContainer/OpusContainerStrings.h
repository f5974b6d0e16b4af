/*
 * Holds the wording as constants, many of them fragments to be joined around a number or a detail
 * text. The spaces and brackets at their edges are part of the sentence, so an edit to one piece
 * must still fit its partners. OggReader, for instance, appends a byte offset directly to
 * notOggPage and oggChecksum.
 */
#pragma once
// Every sentence of the Opus file code shown to the user, and the fixed
// detail texts that the damaged-file sentence wraps. The apostrophes here are
// plain ASCII apostrophes on purpose.

#include <string_view>

namespace bc::OpusContainerStrings {

// Also ends up in written files, since writeOgg passes it to OpusTags::bytes. The sentences below
// spell the name out themselves, so a change here does not reach them.
inline constexpr std::string_view productName = "Brindlecove";

// OpusFileFailure sentences.
inline constexpr std::string_view damagedBefore = "This file is damaged or incomplete (";
// Closes the bracket that damagedBefore opens: with notOggPage and offset 58 in between, the
// sentence reads "This file is damaged or incomplete (not an Ogg page at byte 58)."
inline constexpr std::string_view damagedAfter = ").";
inline constexpr std::string_view channelsBefore = "This Opus file has ";
inline constexpr std::string_view channelsAfter = " channels. Brindlecove opens mono and stereo recordings.";
inline constexpr std::string_view channelLayout =
    "This Opus file stores its channels in a layout Brindlecove can't open (only standard mono and stereo). Convert it to "
    "WAV or M4A first.";
// Takes two counts: 1 and 2 give "This Opus file joins recordings with 1 and 2 channels." before
// the advice.
inline constexpr std::string_view chainedBefore = "This Opus file joins recordings with ";
inline constexpr std::string_view chainedAnd = " and ";
inline constexpr std::string_view chainedAfter =
    " channels. Brindlecove opens recordings whose parts all have the same channels; convert it to WAV or M4A first.";
inline constexpr std::string_view noAudioKind = "no audio";
inline constexpr std::string_view noAudioTrack = "This file has no audio track.";
// The kind of audio goes between the halves without the word "audio", which the second half
// supplies; noAudioKind placed there would read "no audio audio".
inline constexpr std::string_view notOpusBefore = "This file contains ";
inline constexpr std::string_view notOpusAfter =
    " audio, which Brindlecove can't open. Convert it to Opus, WAV or M4A first.";
inline constexpr std::string_view codecUnavailable = "This computer couldn't start its Opus codec.";

// Details of damaged files.
inline constexpr std::string_view notOggPage = "not an Ogg page at byte ";
inline constexpr std::string_view oggChecksum = "an Ogg page failed its checksum at byte ";
inline constexpr std::string_view missingHeader = "missing Opus header";
// Ends in a space so that the version can follow directly.
inline constexpr std::string_view headerVersion = "unsupported Opus header version ";
inline constexpr std::string_view noChannels = "Opus header with no channels";
// This text and encodeFailed each open a bracket of their own, which whatever is appended has to
// close; the one in damagedAfter belongs to damagedBefore.
inline constexpr std::string_view decodeFailed = "the Opus audio could not be decoded (";
inline constexpr std::string_view encodeFailed = "Opus encoding failed (";
inline constexpr std::string_view unreadable = "unreadable";
inline constexpr std::string_view emptyFile = "empty file";
inline constexpr std::string_view notOggOrWebM = "not an Ogg or WebM file";
inline constexpr std::string_view missingComments = "missing Opus comment header";
inline constexpr std::string_view malformedPacket = "malformed Opus packet";
inline constexpr std::string_view encoderMalformedPacket = "encoder produced a malformed packet";
inline constexpr std::string_view encoderShort = "encoder output is shorter than the recording";
inline constexpr std::string_view notWebM = "not a WebM file";
inline constexpr std::string_view webmUnknownSize = "unknown-size element in a WebM file";
inline constexpr std::string_view webmMalformedBlock = "malformed WebM block";
inline constexpr std::string_view webmDamagedBlock = "a damaged block at byte ";
inline constexpr std::string_view webmEndsBeforeAudio = "the WebM file ends before any audio";
inline constexpr std::string_view webmLacedBlock = "malformed laced WebM block";
inline constexpr std::string_view webmFixedLacing = "malformed fixed lacing";
inline constexpr std::string_view webmXiphLacing = "malformed Xiph lacing";
inline constexpr std::string_view webmEBMLLacing = "malformed EBML lacing";
inline constexpr std::string_view webmLacing = "malformed WebM lacing";
inline constexpr std::string_view timingSelfTestFailed = "this computer's Opus codec timing self-test failed";

}  // namespace bc::OpusContainerStrings
