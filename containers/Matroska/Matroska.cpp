#include "containers/Matroska/Matroska.h"

#include <algorithm>

#include "containers/Matroska/MatroskaMappedFile.h"
#include "containers/Matroska/MatroskaReader.h"
#include "platform/fs/PathExtension.h"

namespace bc {

std::string MatroskaTrack::codecName() const { return Matroska::codecName(codec); }

std::vector<MatroskaTrack> MatroskaInfo::audioTracks() const {
    std::vector<MatroskaTrack> audio;
    for (const MatroskaTrack& track : tracks)
        if (track.isAudio()) audio.push_back(track);
    return audio;
}

std::optional<MatroskaTrack> MatroskaInfo::videoTrack() const {
    for (const MatroskaTrack& track : tracks)
        if (track.isVideo()) return track;
    return std::nullopt;
}

namespace Matroska {

const std::set<std::string>& fileExtensions() {
    static const std::set<std::string> extensions{"mkv", "mk3d", "mka", "webm", "weba"};
    return extensions;
}

bool handles(const std::filesystem::path& file) { return fileExtensions().count(lowerExtension(file)) != 0; }

std::string codecName(std::string_view codec) {
    struct Name {
        std::string_view id;
        std::string_view name;
    };
    static constexpr Name exact[] = {
        {"A_OPUS", "Opus"},          {"A_VORBIS", "Vorbis"},
        {"A_FLAC", "FLAC"},          {"A_MPEG/L3", "MP3"},
        {"A_MPEG/L2", "MP2"},        {"A_AC3", "Dolby Digital"},
        {"A_AC3/BSID9", "Dolby Digital"}, {"A_AC3/BSID10", "Dolby Digital"},
        {"A_EAC3", "Dolby Digital Plus"}, {"A_DTS", "DTS"},
        {"A_DTS/EXPRESS", "DTS"},    {"A_DTS/LOSSLESS", "DTS"},
        {"A_TRUEHD", "Dolby TrueHD"}, {"V_MPEG4/ISO/AVC", "H.264"},
        {"V_MPEGH/ISO/HEVC", "HEVC"}, {"V_AV1", "AV1"},
        {"V_VP9", "VP9"},            {"V_VP8", "VP8"},
        {"V_PRORES", "ProRes"},
    };
    for (const Name& entry : exact)
        if (codec == entry.id) return std::string(entry.name);
    if (codec.starts_with("A_AAC")) return "AAC";
    if (codec.starts_with("A_PCM")) return "PCM";
    if (codec.starts_with("V_MPEG4")) return "MPEG-4";
    return std::string(codec.size() >= 2 ? codec.substr(2) : std::string_view{});
}

MatroskaInfo probe(ByteView bytes) {
    Layout layout = scanLayout(bytes, false);
    if (layout.duration == 0) layout = scanLayout(bytes, true);
    MatroskaInfo info;
    info.docType = layout.docType;
    info.duration = layout.duration;
    for (const MatroskaTrackEntry& entry : layout.tracks) {
        info.tracks.push_back({entry.number, entry.type, entry.codec, entry.channels, entry.sampleRate, entry.name,
                               entry.language, entry.width, entry.height});
    }
    return info;
}

MatroskaInfo info(const std::filesystem::path& file) {
    const MappedFile mapped(file);
    return probe(mapped.bytes());
}

}  // namespace Matroska

}  // namespace bc
