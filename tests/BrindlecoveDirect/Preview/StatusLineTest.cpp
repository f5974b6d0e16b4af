// Who may replace which sentence on the status line, and the failure beside
// it.
#include "BrindlecoveDirect/Preview/StatusLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace bc::preview {
namespace {

using Kind = StatusLine::Kind;
using Part = StatusLine::Part;

TEST(StatusLine, WhoMayReplaceWhichSentence) {
    struct Case {
        const char* writer;
        Kind standingKind;
        const char* standing;
        bool userStartedWork;  // between the standing sentence and the new one
        Kind kind;
        const char* sentence;
        bool replaces;
    };
    const char* fileManager = "No file manager answered. The export is in “/home/u/out”.";
    const char* refused = "“/ro” can’t be written to.";
    const char* enhanceReady = "Enhance is ready. Choose it in Cleanup model.";
    const char* ready = "Ready · -16.0 LUFS · peak -1.5 dBTP. Press Space to listen.";
    const char* readyAtAmount = "Ready · -17.2 LUFS · peak -1.2 dBTP. Press Space to listen.";
    const char* cleaning = "Cleaning with Studio…";
    const Case cases[] = {
        // The Fast amount's ready line.
        {"amount over a file manager that did not answer", Kind::notice, fileManager, false, Kind::ready,
         readyAtAmount, false},
        {"amount over a refused destination", Kind::notice, refused, false, Kind::ready, readyAtAmount, false},
        {"amount over Enhance is ready", Kind::notice, enhanceReady, false, Kind::ready, readyAtAmount, false},
        {"amount over the ready line", Kind::ready, ready, false, Kind::ready, readyAtAmount, true},
        // The end of preview work the user started after the notice.
        {"finished work over a notice seen", Kind::notice, fileManager, true, Kind::ready, ready, true},
        {"finished work over its progress", Kind::progress, cleaning, false, Kind::ready, ready, true},
        // Work going on and notices always stand.
        {"progress over a notice", Kind::notice, refused, false, Kind::progress, cleaning, true},
        {"a notice over progress", Kind::progress, cleaning, false, Kind::notice, fileManager, true},
        {"a notice over another notice", Kind::notice, fileManager, false, Kind::notice, refused, true},
        {"a notice over the ready line", Kind::ready, ready, false, Kind::notice, enhanceReady, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        int changes = 0;
        StatusLine line("Ready when you are.", Kind::ready, [&](Part part) {
            EXPECT_EQ(part, Part::text);
            ++changes;
        });
        line.say(c.standingKind, c.standing);
        if (c.userStartedWork) line.acknowledge();
        changes = 0;
        EXPECT_EQ(line.say(c.kind, c.sentence), c.replaces);
        EXPECT_EQ(line.text(), c.replaces ? c.sentence : c.standing);
        EXPECT_EQ(line.kind(), c.replaces ? c.kind : c.standingKind);
        EXPECT_EQ(changes, c.replaces ? 1 : 0);
    }
}

TEST(StatusLine, ANoticeIsUnseenAgainOnceSaidAgainAndTheFailureHasOneWriter) {
    std::vector<Part> changes;
    StatusLine line("Ready when you are.", Kind::ready, [&](Part part) { changes.push_back(part); });
    line.fail("The disk is full.", "Couldn’t process the recording.");
    EXPECT_EQ(changes, (std::vector<Part>{Part::failure, Part::text}));
    EXPECT_EQ(line.failure(), "The disk is full.");
    EXPECT_EQ(line.kind(), Kind::notice);
    // Seen, then a newer notice stands: the ready line waits again.
    line.acknowledge();
    line.say(Kind::notice, "Audio cache released.");
    EXPECT_FALSE(line.say(Kind::ready, "Ready."));
    // A failure alone leaves the sentence; clearing it twice says so once.
    changes.clear();
    line.fail("Couldn’t save the diagnostics.");
    line.clearFailure();
    line.clearFailure();
    EXPECT_EQ(changes, (std::vector<Part>{Part::failure, Part::failure}));
    EXPECT_EQ(line.failure(), std::nullopt);
    EXPECT_EQ(line.text(), "Audio cache released.");
    // The same sentence again is no change.
    changes.clear();
    EXPECT_TRUE(line.say(Kind::notice, "Audio cache released."));
    EXPECT_TRUE(changes.empty());
}

// An invitation to press Space holds only while paused; the next sentence
// says again whether it does, and the same words said the other way are a
// change the status bar must hear.
TEST(StatusLine, AnInvitationToListenSaysItHoldsOnlyWhilePaused) {
    int changes = 0;
    StatusLine line("Ready when you are.", Kind::ready, [&](Part) { ++changes; });
    EXPECT_FALSE(line.onlyWhilePaused());
    EXPECT_TRUE(line.sayReadyToPlay("Ready. Press Space to listen to the whole recording."));
    EXPECT_TRUE(line.onlyWhilePaused());
    EXPECT_EQ(line.kind(), Kind::ready);
    line.say(Kind::progress, "Cleaning with Fast…");
    EXPECT_FALSE(line.onlyWhilePaused());
    line.sayReadyToPlay("Studio is ready. Switch Listen to compare.");
    changes = 0;
    line.say(Kind::ready, "Studio is ready. Switch Listen to compare.");
    EXPECT_FALSE(line.onlyWhilePaused());
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace bc::preview
