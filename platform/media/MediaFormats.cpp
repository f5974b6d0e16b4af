/*
 * Holds the table of demuxers open to the program and a wider table of display labels. The
 * accepted table feeds both the comma-joined list and the membership test, so an entry added there
 * reaches the two together. The label lookup is separate: it also names formats that are not
 * accepted, so having a label says nothing about acceptance.
 */
#include "platform/media/MediaFormats.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace bc::media {

namespace {

// The size must match the entries: a larger one leaves empty names at the end, which would add
// stray commas to the joined list.
constexpr std::array<std::string_view, 22> kAccepted = {
    kIsoMediaDemuxer, "mp3", "wav", "w64", "aiff", "caf", "flac", "au",
    // Raw audio streams ("aac" is ADTS; "amr" has the "#!AMR" header).
    "aac", "ac3", "eac3", "dts", "amr",
    // Ogg for Vorbis, FLAC and Speex (Opus has its own reader).
    "ogg", "wv", "ape",
    // Camcorders, broadcast and DVD recordings, Windows Media, Flash video.
    "avi", "mpegts", "mpeg", "asf", "flv", "dv"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kLabels = {{
    {kIsoMediaDemuxer, "MP4"},
    {"mp3", "MP3"},
    {"wav", "WAV"},
    {"w64", "Wave64"},
    {"aiff", "AIFF"},
    {"caf", "CAF"},
    {"flac", "FLAC"},
    {"au", "AU"},
    {"aac", "AAC"},
    {"ac3", "AC-3"},
    {"eac3", "E-AC-3"},
    {"dts", "DTS"},
    {"amr", "AMR"},
    {"ogg", "Ogg"},
    {"wv", "WavPack"},
    {"ape", "Monkey’s Audio"},
    {"avi", "AVI"},
    {"mpegts", "MPEG-TS"},
    {"mpeg", "MPEG-PS"},
    {"asf", "WMV"},
    {"flv", "FLV"},
    {"dv", "DV"},
    {"matroska,webm", "Matroska"},
    {"rm", "RealMedia"},
    {"mxf", "MXF"},
    {"mpc", "Musepack"},
    {"mpc8", "Musepack"},
    {"tta", "TTA"},
    {"tak", "TAK"},
    {"dsf", "DSF"},
    {"xwma", "xWMA"},
    {"hls", "HLS playlist"},
    {"concat", "concatenation list"},
    {"h264", "raw H.264"},
    {"hevc", "raw HEVC"},
    {"mpegvideo", "raw MPEG video"},
    {"m4v", "raw MPEG-4 video"},
    {"truehd", "TrueHD"},
    {"mlp", "MLP"},
}};

// Compares whole names pairwise, so "mp4" matches "mov,mp4,m4a" but "mp" does not; empty pieces
// match nothing.
bool namesShareAFormat(std::string_view a, std::string_view b) {
    auto each = [](std::string_view list, auto&& f) {
        while (!list.empty()) {
            const auto comma = list.find(',');
            if (f(list.substr(0, comma))) return true;
            // Must come before the prefix is removed: npos + 1 wraps to 0, and the loop would
            // never end.
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return false;
    };
    return each(a, [&](std::string_view x) { return each(b, [&](std::string_view y) { return !x.empty() && x == y; }); });
}

}  // namespace

std::span<const std::string_view> acceptedDemuxers() { return kAccepted; }

const std::string& acceptedDemuxerList() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::string joined = [] {
        std::string list;
        for (const std::string_view name : kAccepted) {
            if (!list.empty()) list += ',';
            list += name;
        }
        return list;
    }();
    return joined;
}

bool isAcceptedDemuxer(std::string_view name) {
    return std::any_of(kAccepted.begin(), kAccepted.end(), [&](std::string_view accepted) { return namesShareAFormat(name, accepted); });
}

std::string formatLabel(std::string_view demuxer) {
    // The whole string must match: "matroska" alone misses "matroska,webm" and becomes "MATROSKA"
    // below.
    for (const auto& [name, label] : kLabels)
        if (name == demuxer) return std::string(label);
    std::string_view first = demuxer.substr(0, demuxer.find(','));
    // A bare "_pipe" is kept, since stripping it would leave an empty label.
    if (first.size() > 5 && first.substr(first.size() - 5) == "_pipe") first.remove_suffix(5);
    std::string label(first);
    // Taken as unsigned char because toupper is undefined for negative values.
    std::transform(label.begin(), label.end(), label.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return label;
}

}  // namespace bc::media
