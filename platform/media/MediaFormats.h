#pragma once
// The container formats FFmpeg may read for the program, and the names a
// user knows them by.

#include <span>
#include <string>
#include <string_view>

namespace bc::media {

// FFmpeg's names of the demuxers the program lets it use, each as FFmpeg
// spells it (one demuxer may name several formats: "mov,mp4,m4a,...").
// Nothing here opens another file: no protocols, playlists, concatenation
// or image sequences. Matroska, WebM and Ogg Opus have readers of their own.
std::span<const std::string_view> acceptedDemuxers();

// The accepted demuxers joined by commas, as FFmpeg's format_whitelist takes them.
const std::string& acceptedDemuxerList();

// Whether FFmpeg's demuxer `name` (a comma list) is one of the accepted.
bool isAcceptedDemuxer(std::string_view name);

// The name a user knows the demuxer's format by: "AVI", "MPEG-TS",
// "RealMedia"; for a demuxer without one of its own, FFmpeg's first name
// in capitals ("png_pipe" -> "PNG").
std::string formatLabel(std::string_view demuxer);

// FFmpeg's name of its MPEG-4/QuickTime demuxer, the only one whose
// pictures the video copy reads.
inline constexpr std::string_view kIsoMediaDemuxer = "mov,mp4,m4a,3gp,3g2,mj2";

}  // namespace bc::media
