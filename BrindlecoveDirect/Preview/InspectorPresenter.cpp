#include "BrindlecoveDirect/Preview/InspectorPresenter.h"

#include "BrindlecoveDirect/Toolkit/PercentText.h"
#include "platform/text/Format.h"

namespace bc::preview {

bool trackSelectable(const MediaTrack& track) { return track.channels == 1 || track.channels == 2; }

std::string trackRowText(const MediaTrack& track) {
    std::string text = track.name + " · " + formatInteger(track.channels) + " ch";
    if (!trackSelectable(track)) text += " · Unsupported";
    return text;
}

std::string amountText(float amount) {
    return formatInteger(toolkit::amountPercent(amount)) + "%";
}

std::string exportNote(SpeechModel active, bool studioOffered) {
    if (active == SpeechModel::studio || !studioOffered)
        return "Compare with Listen above. The model you pick is used for export.";
    return "Studio gives the best sound. The model you pick is used for export.";
}

}  // namespace bc::preview
