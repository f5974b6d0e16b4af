#pragma once
// The status line under the preview and the failure beside it, with the one
// rule for who may replace what. Every part of the workspace that has
// something to say (the session, its work, the export desk, housekeeping,
// the Enhance views) asks the line; none writes it.
//
// A sentence is one of three kinds:
// - progress: work going on ("Reading recording…", "Cleaning with Studio…");
// - ready: what the preview plays now ("Ready. Press Space…", its figures);
// - notice: a sentence the user has to read (a failure, a refused
//   destination, "No file manager answered…", "Enhance is ready…").
// Progress and notices always stand. A ready line never replaces a notice
// the user has not seen: a notice counts as seen once the user starts new
// preview work (a selection, a model, polish), so the ready line that work
// ends with takes its place again.
//
// A ready line that asks the user to press Space is true only while the
// preview is paused: it says so (`onlyWhilePaused`), and the status bar
// leaves it out while the preview plays.

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace bc::preview {

class StatusLine {
public:
    enum class Kind { progress, ready, notice };
    enum class Part { text, failure };

    // `changed` hears every change of the text or the failure.
    StatusLine(std::string text, Kind kind, std::function<void(Part)> changed);

    const std::string& text() const { return text_; }
    Kind kind() const { return kind_; }
    const std::optional<std::string>& failure() const { return failure_; }

    // The rule: may a `incoming` sentence replace one of `standing` kind?
    static bool mayReplace(Kind standing, bool seen, Kind incoming);

    // Whether the standing sentence holds only while the preview is paused.
    bool onlyWhilePaused() const { return onlyWhilePaused_; }

    // Asks for `sentence` to stand; false when the rule keeps what stands.
    bool say(Kind kind, std::string sentence, bool onlyWhilePaused = false);
    // A ready line that invites the user to press Space to listen.
    bool sayReadyToPlay(std::string sentence) { return say(Kind::ready, std::move(sentence), true); }
    // A failure: its reason beside the line (none clears it), and, when
    // given, the notice the line says with it.
    void fail(std::optional<std::string> failure, std::optional<std::string> sentence = std::nullopt);
    void clearFailure() { fail(std::nullopt); }
    // The user started new preview work: what stands has been seen.
    void acknowledge() { seen_ = true; }

private:
    std::string text_;
    Kind kind_;
    bool seen_ = false;
    bool onlyWhilePaused_ = false;
    std::optional<std::string> failure_;
    std::function<void(Part)> changed_;
};

}  // namespace bc::preview
