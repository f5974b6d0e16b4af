#include "BrindlecoveDirect/Playback/VariantMix.h"

#include <algorithm>
#include <cmath>

namespace bc::playback {

MixVolumes mixVolumes(const MixChoice& choice) {
    const float a = choice.activeModel == SpeechModel::fast ? choice.amount : 1.0f;
    const float rest = 1.0f - a;
    const double cleaned = choice.hasEnergy ? choice.energy.cleaned : 0.0;
    const double cross = choice.hasEnergy ? choice.energy.cross : 0.0;
    const double original = choice.originalEnergy;
    // The blend's energy, from factors formed in single precision.
    const double blend = 2.0 * double(a * rest) * cross + (double(a * a) * cleaned + double(rest * rest) * original);
    double target = std::isnan(blend) ? original : std::min(blend, original);
    target = std::max(target, 0.0);
    float originalGain = 1.0f;
    float cleanedGain = 1.0f;
    if (choice.matchLoudness && original > 1e-12) originalGain = float(std::sqrt(target / original));
    if (choice.matchLoudness && blend > 1e-12) cleanedGain = float(std::sqrt(target / blend));

    if (choice.playsPolished && !choice.matchLoudness && std::isfinite(choice.polishGain) && choice.polishGain > 0)
        cleanedGain *= choice.polishGain;

    MixVolumes volumes;
    volumes.original = choice.cleaned ? rest * cleanedGain : originalGain;
    if (choice.cleaned && choice.activeLoaded) {
        volumes.renditions[std::size_t(renditionIndex(choice.activeModel, choice.playsPolished))] = a * cleanedGain;
    }
    return volumes;
}

}  // namespace bc::playback
