/*
 * Holds the standing sentence and the failure, and tells the listener which of the two changed.
 * Both setters store the new value before calling it, so it reads the new state.
 */
#include "BrindlecoveDirect/Preview/StatusLine.h"

#include <utility>

namespace bc::preview {

StatusLine::StatusLine(std::string text, Kind kind, std::function<void(Part)> changed)
    : text_(std::move(text)), kind_(kind), changed_(std::move(changed)) {}

bool StatusLine::mayReplace(Kind standing, bool seen, Kind incoming) {
    if (incoming != Kind::ready) return true;
    return standing != Kind::notice || seen;
}

bool StatusLine::say(Kind kind, std::string sentence, bool onlyWhilePaused) {
    if (!mayReplace(kind_, seen_, kind)) return false;
    kind_ = kind;
    // Even a repeated sentence counts as unseen again, so a notice said twice needs a fresh
    // acknowledge before a ready line may replace it.
    seen_ = false;
    const bool pausedChanged = onlyWhilePaused_ != onlyWhilePaused;
    onlyWhilePaused_ = onlyWhilePaused;
    if (text_ == sentence) {
        // The flag decides whether the sentence is shown during playback, so its change is
        // announced although the text is the same.
        if (pausedChanged && changed_) changed_(Part::text);
        return true;
    }
    text_ = std::move(sentence);
    if (changed_) changed_(Part::text);
    return true;
}

void StatusLine::fail(std::optional<std::string> failure, std::optional<std::string> sentence) {
    if (failure_ != failure) {
        failure_ = std::move(failure);
        if (changed_) changed_(Part::failure);
    }
    if (sentence) say(Kind::notice, std::move(*sentence));
}

}  // namespace bc::preview
