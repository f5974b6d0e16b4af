#pragma once
// What the window says of voice polish: the strength and loudness target
// labels, the one-line summary, and a report's loudness figures. Plain
// UTF-8, no Qt.

#include <string>
#include <string_view>

#include "Processing/Polish/PolishPlan.h"
#include "Processing/Polish/PolishSettings.h"
#include "Processing/Store/ProcessingProgress.h"

namespace bc::preview {

// "Podcast · −16 LUFS", "Video & social · −14 LUFS", "Broadcast · −23 LUFS",
// "Keep original level".
std::string_view loudnessTargetLabel(PolishSettings::Target target);
// "Light", "Standard", "Strong".
std::string_view strengthTitle(PolishSettings::Strength strength);
// "Voice polish: Strong, Keep original level."
std::string voicePolishSummary(PolishSettings::Strength strength, PolishSettings::Target target);

// A polish report's loudness figures as the window shows them: the report's
// summary, or "silence, nothing to measure" when the output lies at or below
// the meter's floor (-70 LUFS, its absolute gate) or has no true peak.
// `sentenceStart` capitalises the silence text.
std::string polishFigures(const PolishReport& report, bool sentenceStart = false);
// The same words for the figures a written file measured.
std::string polishFigures(const LoudnessFigures& figures, bool sentenceStart = false);

}  // namespace bc::preview
