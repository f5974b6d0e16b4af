#pragma once
// Sentences the media service shows to the user.

#include <string_view>

namespace bc::strings {

// {} = where space ran out (one of the places below).
inline constexpr std::string_view kMediaDiskSpace =
    "There isn’t enough free space {}. Free up space or choose another destination.";
inline constexpr std::string_view kMediaPlaceComputer = "on this computer";
inline constexpr std::string_view kMediaPlaceDestination = "at the destination";
inline constexpr std::string_view kMediaPlaceComputerOrDestination = "on this computer or at the destination";
inline constexpr std::string_view kMediaNoAudio = "This file has no playable audio track. Choose another recording.";
inline constexpr std::string_view kMediaUnavailable = "Download this file in the file manager before opening it here.";
inline constexpr std::string_view kMediaInvalidVideo =
    "The exported video didn’t pass its timing or track checks. No finished file was saved. Try Audio Only.";
inline constexpr std::string_view kMediaAccess =
    "This location is not writable or is no longer available. Check that its disk is mounted, or choose another folder.";
inline constexpr std::string_view kMediaSourceAccess =
    "This recording is unavailable or cannot be read. Check that its disk is mounted and that you have permission to "
    "read it, then open it again.";

inline constexpr std::string_view kMediaFolder = "This is a folder, not a recording. Choose an audio or video file.";
inline constexpr std::string_view kMediaNotRegularFile =
    "This is a pipe or a device, not a recording. Choose an audio or video file.";
inline constexpr std::string_view kMediaLinkLoop =
    "This link leads back to itself and reaches no recording. Choose the recording itself.";
inline constexpr std::string_view kMediaNotLocalFile = "Choose a local audio or video file. Download it to this computer first.";
inline constexpr std::string_view kMediaSourceChanged =
    "This recording changed after opening. Open it again before previewing or exporting.";
inline constexpr std::string_view kMediaCannotDecodeExtracted =
    "The system couldn’t decode this file’s audio. Convert its audio to AAC, Opus or FLAC first.";
// A track whose packets all fail to decode in a codec the system decodes.
inline constexpr std::string_view kMediaAudioDamaged =
    "This file’s audio is too damaged to play: none of it can be decoded. Try another copy of the recording.";
// An FFmpeg refusal of a file (damaged, unknown or not media at all).
inline constexpr std::string_view kMediaUnreadable =
    "This file can’t be read as audio or video. It may be damaged or in a format that isn’t supported.";
// A format FFmpeg knows for certain that the program does not open; {} = its
// name ("RealMedia", "MXF").
inline constexpr std::string_view kMediaFormatNotAccepted =
    "Brindlecove can’t open {} files yet. Convert the recording to WAV, FLAC or MP4 first.";
// A playlist or concatenation list: FFmpeg would open the files it names.
inline constexpr std::string_view kMediaPlaylist =
    "This is a playlist that names other files, not a recording. Open the recordings themselves.";
// A Matroska or WebM file whose name does not say so: the Matroska reader
// takes files by their extension.
inline constexpr std::string_view kMediaMatroskaMisnamed =
    "This is a Matroska or WebM file with another extension. Rename it to end in .mkv, then open it again.";

// {} = the longest name the destination's file system allows, in bytes.
inline constexpr std::string_view kMediaNameTooLong =
    "This file name is too long for the destination drive (at most {} bytes; letters with accents take two or more). "
    "Choose a shorter name.";
inline constexpr std::string_view kMediaNameCharacters =
    "The destination drive can’t store the characters \" * : < > ? \\ | in file names. Choose another name.";
inline constexpr std::string_view kMediaPathTooLong =
    "The destination folder lies too deep for a new file. Choose a shorter name or a folder nearer the top of the drive.";
inline constexpr std::string_view kMediaFileTooLarge =
    "The exported file would be larger than 4 GB, more than the destination drive can store. Choose another drive or "
    "a compressed format.";
inline constexpr std::string_view kMediaWorkFilesGone =
    "Brindlecove’s work files on this computer were removed during the export, perhaps by a cleanup program. Export "
    "again.";
// {} = the system's reason.
inline constexpr std::string_view kMediaComputerWriteFailed =
    "The export couldn’t be finished on this computer ({}). Try again.";
inline constexpr std::string_view kMediaDestinationWriteFailed =
    "The finished file couldn’t be saved at the destination ({}). Reconnect the drive or choose another folder.";

inline constexpr std::string_view kVideoAudioRecording = "Audio recording";
inline constexpr std::string_view kVideoWebmAudioOnly = "WebM video · audio only";
inline constexpr std::string_view kVideoIssueExtraTracks =
    "This video has extra picture, subtitle or metadata tracks that cannot be preserved yet. Choose Audio Only.";
inline constexpr std::string_view kVideoIssueCodecExtended =
    "Picture passthrough supports H.264, HEVC and ProRes video. Choose Audio Only for this file.";
inline constexpr std::string_view kVideoIssueCodec =
    "Picture passthrough currently supports H.264 and HEVC video. Choose Audio Only for this file.";
inline constexpr std::string_view kVideoIssueProResMp4 =
    "ProRes video can be copied untouched only from a MOV file. Choose Audio Only for this MP4.";
// The copy reads pictures from MP4/MOV files; {} = the container ("AVI",
// "MPEG-TS").
inline constexpr std::string_view kVideoIssueContainer =
    "Pictures in {} files cannot be copied untouched yet. Choose Audio Only for this video.";
inline constexpr std::string_view kVideoIssueFragmented =
    "This video is stored in fragments, which cannot be copied untouched yet. Choose Audio Only.";
inline constexpr std::string_view kVideoIssueHdr =
    "HDR/Dolby Vision preservation has not been validated. Choose Audio Only to keep the original video untouched.";

}  // namespace bc::strings
