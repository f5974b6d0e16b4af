/*
 * Answers from function-local static tables, so the returned list and text views stay valid after
 * the call.
 */
#include "Processing/Export/AudioExportFormat.h"

namespace bc {

const std::vector<std::string>& AudioExportFormat::extensions() {
    static const std::vector<std::string> list{"wav", "m4a", "opus", "webm"};
    return list;
}

bool AudioExportFormat::isOpus(std::string_view extension) { return extension == "opus" || extension == "webm"; }

namespace {

struct QualityRow {
    std::string_view raw;
    std::string_view title;
    int mono;
    int stereo;
};

const QualityRow& row(OpusQuality quality) {
    static const QualityRow rows[] = {
        {"small", "Small", 32'000, 48'000},
        {"standard", "Standard", 64'000, 96'000},
        {"high", "High", 128'000, 160'000},
    };
    // The enum's value is the row index, so the rows must stay in the order of OpusQuality:
    // `standard` is 1 and picks the second row. A new case needs its row at the same position.
    return rows[static_cast<int>(quality)];
}

}  // namespace

std::string_view rawValue(OpusQuality quality) { return row(quality).raw; }

std::optional<OpusQuality> opusQualityFromRawValue(std::string_view text) {
    for (OpusQuality quality : kOpusQualityAllCases)
        if (row(quality).raw == text) return quality;
    return std::nullopt;
}

std::string_view title(OpusQuality quality) { return row(quality).title; }

// For `standard`, 1 channel gives 64,000, and both 2 and 6 give 96,000.
int bitRate(OpusQuality quality, int channels) { return channels < 2 ? row(quality).mono : row(quality).stereo; }

}  // namespace bc
