/*
 * Turns models, formats, qualities and polish settings into the wording the views show, and
 * amounts into whole percents. The functions hold no state; the fixed texts are views of string
 * literals, so they can be kept without a copy, while the composed ones return a new string. The
 * percent helpers clamp before they convert, and cleanupPercent and blendsOriginal apply the same
 * rule, that only the fast model has a variable amount.
 */
#include "BrindlecoveDirect/Sheets/ViewTexts.h"

#include <cmath>

#include "platform/text/Format.h"

namespace bc::views {

std::string_view modelLabel(SpeechModel model) {
    switch (model) {
    case SpeechModel::studio: return "Studio · Recommended";
    case SpeechModel::enhance: return "Enhance · For light noise";
    case SpeechModel::fast: return "Fast";
    }
    // Reached only by a value that is no enumerator. With no default in the switch, a compiler can
    // warn when a new model lacks its case.
    return {};
}

std::string_view modelDescription(SpeechModel model, bool studioOffered) {
    // Without Studio on offer, the fast text must not compare itself with it. The flag changes
    // nothing for the other models.
    if (model == SpeechModel::fast && !studioOffered)
        return "A quick, lighter cleanup that filters the original signal. Handy for drafts or a partial blend.";
    switch (model) {
    case SpeechModel::studio:
        return "Studio-quality voice. Rebuilds clear, natural speech: removes background noise and room echo and "
               "restores detail a basic microphone loses. Use it for every recording you publish.";
    case SpeechModel::enhance:
        return "For recordings with light noise: removes it and makes the voice clearer and fuller. It rebuilds the "
               "voice, so it can occasionally change a word; listen before you publish. One-time download, then "
               "offline.";
    case SpeechModel::fast:
        return "A quick, lighter cleanup that filters the original signal. Handy for drafts or a partial blend; "
               "Studio sounds better on most recordings.";
    }
    return {};
}

std::string_view modelShortName(SpeechModel model) {
    switch (model) {
    case SpeechModel::studio: return "Studio";
    case SpeechModel::enhance: return "Enhance";
    case SpeechModel::fast: return "Fast";
    }
    return {};
}

// Built on the first call and kept until the program ends, so the reference stays valid.
// audioFormatIndex returns positions in this list, so a picker has to fill its rows in the same
// order.
const std::vector<AudioFormatChoice>& audioFormatChoices() {
    static const std::vector<AudioFormatChoice> list{
        {"wav", "WAV · 48 kHz Float32"},
        {"m4a", "M4A · 48 kHz AAC"},
        {"opus", "Opus · Ogg (.opus)"},
        {"webm", "Opus · WebM (.webm)"},
    };
    return list;
}

// The match is exact, case included: "opus" gives 2, "Opus" gives nothing.
std::optional<std::size_t> audioFormatIndex(std::string_view value) {
    const auto& list = audioFormatChoices();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].value == value) return i;
    return std::nullopt;
}

std::string opusQualityLabel(OpusQuality quality, std::optional<int> channels) {
    std::string label{title(quality)};
    label += " · ";
    // A known channel count gives one rate; otherwise the mono and stereo rates are both shown. A
    // rate of 96000 reads as 96.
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

std::string_view loudnessTargetLabel(PolishSettings::Target target) {
    switch (target) {
    case PolishSettings::Target::podcast: return "Podcast · \u221216 LUFS";
    case PolishSettings::Target::video: return "Video & social · \u221214 LUFS";
    case PolishSettings::Target::broadcast: return "Broadcast · \u221223 LUFS";
    case PolishSettings::Target::keepLevel: return "Keep original level";
    }
    return {};
}

std::string_view strengthTitle(PolishSettings::Strength strength) {
    switch (strength) {
    case PolishSettings::Strength::light: return "Light";
    case PolishSettings::Strength::standard: return "Standard";
    case PolishSettings::Strength::strong: return "Strong";
    }
    return {};
}

std::string voicePolishSummary(PolishSettings::Strength strength, PolishSettings::Target target) {
    std::string text{"Voice polish: "};
    text += strengthTitle(strength);
    text += ", ";
    text += loudnessTargetLabel(target);
    text += ".";
    return text;
}

double clampedFraction(double fraction) {
    // The negated test matters: comparisons with not a number are false, so `fraction <= 0` would
    // let it through to the integer cast in wholePercent, where the result is undefined.
    if (!(fraction > 0)) return 0;  // negative and not a number
    return fraction > 1 ? 1 : fraction;
}

// The cast truncates in double precision, so 0.29 gives 28; cleanup amounts go through
// amountPercent instead.
int wholePercent(double fraction) { return static_cast<int>(clampedFraction(fraction) * 100.0); }

int amountPercent(float amount) {
    // The amount is a 32-bit value: multiplied in its own precision 0.29
    // reads 29%, as the slider shows it, not the 28% a double product gives.
    if (!(amount > 0.0f)) return 0;
    // Caps the amount before the cast. Exactly 1 reaches 100 through the product below, and 0.999
    // reads 99.
    if (amount > 1.0f) return 100;
    return static_cast<int>(amount * 100.0f);
}

int cleanupPercent(SpeechModel model, float amount) { return model == SpeechModel::fast ? amountPercent(amount) : 100; }

// Exactly 1 is no blend, while 0.999 is one and shows as 99%, so the flag and the displayed
// percent agree.
bool blendsOriginal(SpeechModel model, float amount) { return model == SpeechModel::fast && amount < 1.0f; }

std::string_view enhanceCautionText() {
    return "Enhance rebuilds the voice and can occasionally change a word. Listen before you publish.";
}

// Belongs with blendsOriginal: the 100% it asks for is the amount at which that test turns false.
std::string_view blendWarningText() {
    return "This export blends in original audio, which can bring noise back. Set cleanup to 100% to use only "
           "enhanced audio.";
}

}  // namespace bc::views
