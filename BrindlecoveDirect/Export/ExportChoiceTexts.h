#pragma once
// The texts of the export choices every export sheet and Settings offer:
// the audio formats in their order, the Opus quality labels, the cleanup
// share of an export and the warning when it blends in the original.
// Plain UTF-8, no Qt, so presenters and their tests stay Qt-free.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Processing/Export/AudioExportFormat.h"
#include "Processing/Media/SpeechModel.h"

namespace bc::exporting {

struct AudioFormatChoice {
    std::string_view value;  // "wav", "m4a", "opus", "webm"
    std::string_view label;  // "WAV · 48 kHz Float32", ...
};
// The four audio output formats, in the order every picker offers them.
const std::vector<AudioFormatChoice>& audioFormatChoices();
// Only a value of the list has a row; anything else stored stays unshown.
std::optional<std::size_t> audioFormatIndex(std::string_view value);

// "Standard · 96 kbps" for a channel count, "High · 128 kbps mono, 160 stereo"
// without one.
std::string opusQualityLabel(OpusQuality quality, std::optional<int> channels);

// The "Cleanup" value of the export sheets: the fast model's amount as a
// whole percent, 100 for the others.
int cleanupPercent(SpeechModel model, float amount);
// The fast model below full amount blends original audio back in.
bool blendsOriginal(SpeechModel model, float amount);

// "This export blends in original audio, ..." shown below 100% of fast.
std::string_view blendWarningText();

}  // namespace bc::exporting
