#pragma once
// Labels and texts that several window views share: the cleanup models'
// labels and descriptions, the audio formats offered, the Opus quality and
// loudness target labels, the voice polish summary and the whole-percent
// rules. Plain UTF-8, no Qt, so presenters and their tests stay Qt-free.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Processing/Export/AudioExportFormat.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishSettings.h"

namespace bc::views {

// "Studio · Recommended", "Enhance · For light noise", "Fast": never with a
// download suffix (the inspector adds that itself).
std::string_view modelLabel(SpeechModel model);
// `studioOffered`: this build has Studio (Fast's text compares with it only then).
std::string_view modelDescription(SpeechModel model, bool studioOffered = true);
// "Studio", "Enhance", "Fast".
std::string_view modelShortName(SpeechModel model);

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

// "Podcast · −16 LUFS", "Video & social · −14 LUFS", "Broadcast · −23 LUFS",
// "Keep original level".
std::string_view loudnessTargetLabel(PolishSettings::Target target);
// "Light", "Standard", "Strong".
std::string_view strengthTitle(PolishSettings::Strength strength);
// "Voice polish: Strong, Keep original level."
std::string voicePolishSummary(PolishSettings::Strength strength, PolishSettings::Target target);

// A fraction clamped to 0...1; not a number gives 0.
double clampedFraction(double fraction);
// The clamped fraction × 100, the fraction dropped (0.999 -> 99, 1.7 -> 100).
int wholePercent(double fraction);
// A cleanup amount (0...1) as a whole percent, computed in the amount's own
// 32-bit precision.
int amountPercent(float amount);
// The "Cleanup" value of the export sheets: the fast model's amount as a
// whole percent, 100 for the others.
int cleanupPercent(SpeechModel model, float amount);
// The fast model below full amount blends original audio back in.
bool blendsOriginal(SpeechModel model, float amount);

// "Enhance rebuilds the voice and can occasionally change a word. Listen
// before you publish."
std::string_view enhanceCautionText();
// "This export blends in original audio, ..." shown below 100% of fast.
std::string_view blendWarningText();

}  // namespace bc::views
