/*
 * Holds text constants and no logic. Three of the failure sentences are stored as halves that
 * enclose a detail, and the constants further down supply those details, so a detail has to read
 * well inside its sentence. The views point at string literals, which live as long as the program,
 * and joining the pieces needs a std::string.
 */
#pragma once
// Every sentence of the Matroska code shown to the user, and the fixed detail
// texts that its failure sentences wrap.

#include <string_view>

namespace bc::MatroskaStrings {

// MatroskaFailure sentences.
inline constexpr std::string_view damagedBefore = "This file is damaged or incomplete (";
// Closes the bracket opened in damagedBefore: with malformedElement between them the user reads
// "This file is damaged or incomplete (malformed element)."
inline constexpr std::string_view damagedAfter = ").";
// The apostrophe is the typographic one, not the ASCII character, so in UTF-8 size() is larger
// than the number of letters seen.
inline constexpr std::string_view unsupportedBefore = "This file’s audio is ";
// Begins with a comma because it continues the sentence straight after the detail, which must
// therefore be a noun phrase without closing punctuation.
inline constexpr std::string_view unsupportedAfter =
    ", which Brindlecove can’t open yet. Convert its audio to AAC, Opus or FLAC first.";
inline constexpr std::string_view checkBefore = "The exported video didn’t pass its checks (";
inline constexpr std::string_view checkAfter = "). No finished file was saved. Try Audio Only.";
// A whole sentence, unlike the halves above; it takes no detail.
inline constexpr std::string_view noAudio = "This file has no audio track.";

// Details of damaged files.
inline constexpr std::string_view unreadable = "unreadable";
inline constexpr std::string_view notMatroska = "not a Matroska file";
inline constexpr std::string_view noSegment = "no Matroska segment";
inline constexpr std::string_view unknownSize = "unknown-size element";
inline constexpr std::string_view noTrackList = "no track list";
// narrowTime raises this detail when a time from the file does not fit signed 64 bits.
inline constexpr std::string_view malformedElement = "malformed element";
inline constexpr std::string_view lacedBlock = "malformed laced block";
inline constexpr std::string_view lacing = "malformed lacing";
inline constexpr std::string_view xiphLacing = "malformed Xiph lacing";
inline constexpr std::string_view fixedLacing = "malformed fixed lacing";
inline constexpr std::string_view ebmlLacing = "malformed EBML lacing";
inline constexpr std::string_view noPackets = "the audio track has no packets";
inline constexpr std::string_view endsBeforeDuration = "the file ends before its stated duration";
inline constexpr std::string_view malformedOpusPacket = "malformed Opus packet";
inline constexpr std::string_view missingFLACHeader = "missing FLAC header";
inline constexpr std::string_view missingVorbisHeaders = "missing Vorbis headers";
inline constexpr std::string_view unusualPCM = "unusual PCM audio";
inline constexpr std::string_view couldNotCreate = "could not create the output";
inline constexpr std::string_view trackLargerThanFile = "the audio track is larger than its file";

// Names of codecs and forms that cannot be opened.
inline constexpr std::string_view compressedOrEncrypted = "compressed or encrypted audio";
// Reads as part of "This file’s audio is AAC with this channel layout, which ...", so these names
// carry no capital of their own beyond acronyms.
inline constexpr std::string_view aacChannelLayout = "AAC with this channel layout";
inline constexpr std::string_view aacSampleRate = "AAC with an unusual sample rate";
inline constexpr std::string_view aacProfile = "this AAC profile";
// ADTS stores the frame length, header included, in 13 bits, so a frame cannot exceed 8,191 bytes.
inline constexpr std::string_view aacFrameTooLong = "AAC with frames too long for ADTS";
inline constexpr std::string_view pcmTooLong = "PCM audio of 4 GiB or more";

// Details of failed output checks.
inline constexpr std::string_view seekIndexTooLarge = "seek index too large";
// Lower case and without a full stop, since such a detail stands inside the brackets of
// checkBefore and checkAfter.
inline constexpr std::string_view cleanedTrackMissing = "cleaned audio track missing";
inline constexpr std::string_view otherTracksChanged = "other tracks changed";
inline constexpr std::string_view packetsMissing = "audio packets missing";
inline constexpr std::string_view wrongLength = "cleaned audio has the wrong length";
inline constexpr std::string_view lengthNotStated = "length not stated";
inline constexpr std::string_view seekIndexWrong = "seek index wrong";
inline constexpr std::string_view outOfStep = "cleaned audio out of step with the picture";
inline constexpr std::string_view soundLeftOut = "cleaned audio left out of the copy";

}  // namespace bc::MatroskaStrings
