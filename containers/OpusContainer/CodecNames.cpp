/*
 * Looks a CodecID up in a table of exact IDs first and then tries prefixes for whole families. The
 * order matters: "V_MPEG4/ISO/AVC" also begins with "V_MPEG4" and would come out as MPEG-4 if the
 * prefixes went first.
 */
#include "containers/OpusContainer/CodecNames.h"

namespace bc {

std::optional<std::string> knownCodecName(std::string_view codec) {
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
    // Prefixes take in IDs with any ending, so "A_PCM/INT/LIT" gives PCM. Both steps are
    // case-sensitive.
    if (codec.starts_with("A_AAC")) return "AAC";
    if (codec.starts_with("A_PCM")) return "PCM";
    if (codec.starts_with("V_MPEG4")) return "MPEG-4";
    return std::nullopt;
}

}  // namespace bc
