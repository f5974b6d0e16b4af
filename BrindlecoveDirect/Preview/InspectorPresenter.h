#pragma once
// The inspector's rules, as plain functions: the audio track rows, the
// cleanup amount's text and the note under the model picker. The widgets
// only show what these give, so the rules are tested as tables.

#include <string>

#include "Processing/Media/MediaTypes.h"
#include "Processing/Media/SpeechModel.h"

namespace bc::preview {

// "<name> · <n> ch", with " · Unsupported" outside 1...2 (such rows are disabled).
std::string trackRowText(const MediaTrack& track);
bool trackSelectable(const MediaTrack& track);
// The amount × 100, truncated: "99%" for 0.995.
std::string amountText(float amount);
// `studioOffered`: this build has Studio (its praise is left out otherwise).
std::string exportNote(SpeechModel active, bool studioOffered = true);

}  // namespace bc::preview
