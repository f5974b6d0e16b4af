/*
 * Answers with fixed UTF-8 wording for a cleanup model. The lookups return views of string
 * literals, so a caller owns nothing and the text stays valid for as long as the program runs.
 */
#include "BrindlecoveDirect/Models/ModelTexts.h"

namespace bc::models {

std::string_view modelShortName(SpeechModel model) {
    switch (model) {
    case SpeechModel::studio: return "Studio";
    case SpeechModel::enhance: return "Enhance";
    case SpeechModel::fast: return "Fast";
    }
    // Reached for a value outside the three enumerators: the caller gets an empty view, where
    // running off the end would be undefined behaviour. With no default case, a compiler can warn
    // when an enumerator is added and not handled.
    return {};
}

std::string_view modelLabel(SpeechModel model) {
    switch (model) {
    case SpeechModel::studio: return "Studio · Recommended";
    case SpeechModel::enhance: return "Enhance · For light noise";
    case SpeechModel::fast: return "Fast";
    }
    return {};
}

std::string_view modelDescription(SpeechModel model, bool studioOffered) {
    // Without Studio in the build, Fast's text must not compare itself with it, so this variant
    // ends before that clause. The other models ignore studioOffered.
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

std::string_view enhanceCautionText() {
    return "Enhance rebuilds the voice and can occasionally change a word. Listen before you publish.";
}

}  // namespace bc::models
