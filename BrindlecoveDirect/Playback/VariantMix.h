#pragma once
// The volumes of the preview's mix: the original and the six renditions,
// from the listening choice and the renditions' energies. A pure function, so
// the arithmetic is checked on its own.

#include "Processing/Media/MediaService.h"
#include "Processing/Media/SpeechModel.h"

#include <array>
#include <map>
#include <set>

namespace bc::playback {

struct MixChoice {
    bool cleaned = true;
    float amount = 1.0f;
    bool matchLoudness = false;
    SpeechModel activeModel = SpeechModel::studio;
    bool playsPolished = false;  // polish on and the active model's polished rendition loaded
    bool activeLoaded = false;  // the active model has a plain or a polished rendition loaded
    bool hasEnergy = false;  // the active rendition's energy is known
    MediaService::PreviewEnergy energy;  // of the active rendition against the original
    double originalEnergy = 0;
    // The export's own gain (linear) on a × polished + (1 − a) × original,
    // so the polished blend is heard at the level the window reports and the
    // file has. Loudness matching sets its own level and leaves it out.
    float polishGain = 1.0f;
};

struct MixVolumes {
    float original = 1.0f;
    // By rendition index (model × 2 + polished), every one of the six.
    std::array<float, 6> renditions{};
};

// The blend a × rendition + (1 − a) × original (a = amount for fast, else 1),
// with loudness matching bringing both to the energy of the quieter one.
MixVolumes mixVolumes(const MixChoice& choice);

// The place of a rendition in the fixed order of the six.
constexpr int renditionIndex(SpeechModel model, bool polished) { return int(SpeechModel::Value(model)) * 2 + (polished ? 1 : 0); }

}  // namespace bc::playback
