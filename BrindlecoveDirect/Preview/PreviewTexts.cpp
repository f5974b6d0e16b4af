#include "BrindlecoveDirect/Preview/PreviewTexts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>

#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "platform/text/Format.h"

namespace bc::preview {

namespace T = texts;

namespace {

// A progress text with how long is left, at the pace of this run: the share
// done since `from` in the time elapsed. Nothing added until `threshold` of
// the whole is done in this run, nor in the first four seconds.
std::string withTimeLeft(std::string text, double fraction, double elapsed, double threshold, double from = 0) {
    const double done = fraction - std::clamp(from, 0.0, 1.0);
    if (!(fraction < 1 && done >= threshold && elapsed >= 4)) return text;
    const double remaining = elapsed * (1 - fraction) / done;
    if (remaining < 60) return fmt::format(T::withTimeLeft, text, T::underAMinuteLeft);
    return fmt::format(
        T::withTimeLeft, text,
        fmt::format(T::aboutMinutesLeft, formatInteger(static_cast<std::int64_t>(std::ceil(remaining / 60)))));
}

std::string percentOf(double fraction) {
    return formatInteger(static_cast<std::int64_t>(std::trunc(std::clamp(fraction, 0.0, 1.0) * 100)));
}

}  // namespace

std::string cleaningProgressText(SpeechModel model, double fraction, double elapsedSeconds, double resumedFrom) {
    return withTimeLeft(fmt::format(T::cleaningProgress, models::modelShortName(model), percentOf(fraction)), fraction,
                        elapsedSeconds, 0.03, resumedFrom);
}

std::string polishProgressText(double fraction, double elapsedSeconds) {
    return withTimeLeft(fmt::format(T::polishingProgress, percentOf(fraction)), fraction, elapsedSeconds, 0.05);
}

std::string polishingWithText(PolishSettings::Strength strength) {
    std::string word(rawValue(strength));
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return fmt::format(T::polishingWith, word);
}

}  // namespace bc::preview
