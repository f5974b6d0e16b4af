/*
 * Holds the wording and order of the export choices, plus the rule for when an export mixes in
 * original audio: only the fast model has a variable amount.
 */
#include "BrindlecoveDirect/Export/ExportChoiceTexts.h"

#include "BrindlecoveDirect/Toolkit/PercentText.h"
#include "platform/text/Format.h"

namespace bc::exporting {

const std::vector<AudioFormatChoice>& audioFormatChoices() {
    static const std::vector<AudioFormatChoice> list{
        {"wav", "WAV · 48 kHz Float32"},
        {"m4a", "M4A · 48 kHz AAC"},
        {"opus", "Opus · Ogg (.opus)"},
        {"webm", "Opus · WebM (.webm)"},
    };
    return list;
}

std::optional<std::size_t> audioFormatIndex(std::string_view value) {
    // The match is exact: "webm" gives 3, "WEBM" gives nothing.
    const auto& list = audioFormatChoices();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].value == value) return i;
    return std::nullopt;
}

// Bit rates come in bits per second and are shown in thousands, so 96000 reads 96. Without a
// channel count both the mono and the stereo rate are named.
std::string opusQualityLabel(OpusQuality quality, std::optional<int> channels) {
    std::string label{title(quality)};
    label += " · ";
    if (channels) {
        label += formatInteger(bitRate(quality, *channels) / 1000);
        label += " kbps";
    } else {
        label += formatInteger(bitRate(quality, 1) / 1000);
        label += " kbps mono, ";
        label += formatInteger(bitRate(quality, 2) / 1000);
        label += " stereo";
    }
    return label;
}

int cleanupPercent(SpeechModel model, float amount) { return model == SpeechModel::fast ? toolkit::amountPercent(amount) : 100; }

// Strictly below full: fast at 0.75 blends, fast at 1.0 does not.
bool blendsOriginal(SpeechModel model, float amount) { return model == SpeechModel::fast && amount < 1.0f; }

std::string_view blendWarningText() {
    return "This export blends in original audio, which can bring noise back. Set cleanup to 100% to use only "
           "enhanced audio.";
}

}  // namespace bc::exporting
