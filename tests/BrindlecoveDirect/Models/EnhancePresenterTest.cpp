// What the Enhance offer and status views show for each phase of the
// download.
#include "BrindlecoveDirect/Models/EnhancePresenter.h"

#include <gtest/gtest.h>

namespace bc::models {
namespace {

using Phase = DownloadSnapshot::Phase;

// The rows pair a snapshot with the four things the view shows for it: text, button, bar and the
// bar's name. The loop below hands the snapshot to enhanceStatus and compares the results field by
// field, so a new phase or wording needs a row here and no new code.
TEST(EnhancePresenter, TheStatusBlockPerPhase) {
    DownloadSnapshot d;
    // In decimal megabytes this is 584.54, shown as 584.5 MB. It goes into d before any row is
    // built, so the rows inherit it unless their change sets another total.
    d.total = 584'543'401;
    struct Case {
        const char* what;
        DownloadSnapshot state;
        std::string text;
        std::string button;
        EnhanceStatus::Bar bar;
        std::string barName;
    };
    // Works on a copy of d, so what one row changes cannot leak into the next. The phase is set
    // before change runs, and the generic parameter lets a row pass its own lambda.
    auto at = [&](Phase phase, auto change) {
        DownloadSnapshot s = d;
        s.phase = phase;
        change(s);
        return s;
    };
    auto none = [](DownloadSnapshot&) {};
    // Waiting times round up: 0.2 s reads as 1 s and 4.1 s as 5 s, while a time already past (-3)
    // reads as reconnecting. A connecting download has an indeterminate bar with nothing received,
    // but a determinate one once bytes are there to resume from.
    const std::vector<Case> cases{
        {"installed", at(Phase::installed, none), "Enhance is ready", "", EnhanceStatus::Bar::none, ""},
        {"failed", at(Phase::failed, [](auto& s) { s.failureText = "Line one.\nLine two."; }), "Line one.\nLine two.",
         "Try Again", EnhanceStatus::Bar::none, ""},
        {"not installed", at(Phase::notInstalled, none), "", "Download Enhance (584.5 MB)", EnhanceStatus::Bar::none, ""},
        {"paused", at(Phase::paused, [](auto& s) { s.received = 292'271'701; }),
         "Paused at 50% · 292.3 MB of 584.5 MB", "Resume", EnhanceStatus::Bar::determinate, "Enhance download progress"},
        {"starting", at(Phase::downloading, [](auto& s) { s.connecting = true; }), "Starting the download… (584.5 MB)",
         "Pause", EnhanceStatus::Bar::indeterminate, "Starting the Enhance download"},
        {"resuming", at(Phase::downloading, [](auto& s) { s.connecting = true; s.received = 100'000'000; }),
         "Resuming the download · 100 MB of 584.5 MB", "Pause", EnhanceStatus::Bar::determinate,
         "Enhance download progress"},
        {"3.47 per cent, no rate yet", at(Phase::downloading, [](auto& s) { s.received = 20'283'656; }),
         "Downloading Enhance · 3.4% · 20.3 MB of 584.5 MB · estimating time left…", "Pause",
         EnhanceStatus::Bar::determinate, "Enhance download progress"},
        {"with rate and estimate",
         at(Phase::downloading, [](auto& s) {
             // 20,283,656 of 584,543,401 bytes is just under 3.47 per cent, and the text says
             // 3.4%: the percentage is cut off, since rounding would give 3.5%. The megabytes are
             // rounded instead, from 20.28 to 20.3.
             s.received = 20'283'656;
             s.bytesPerSecond = 2e6;
             // The speed and the time left arrive as finished texts and appear unchanged. In the
             // row above, which has neither, the line ends with the estimating note instead.
             s.speedText = "2 MB/s";
             s.timeLeftText = "About 5 minutes left";
         }),
         "Downloading Enhance · 3.4% · 20.3 MB of 584.5 MB · 2 MB/s · About 5 minutes left", "Pause",
         EnhanceStatus::Bar::determinate, "Enhance download progress"},
        {"retry in 0.2 s", at(Phase::retrying, [](auto& s) { s.secondsToRetry = 0.2; }),
         "Connection interrupted · trying again in 1 s · Zero KB of 584.5 MB", "Pause", EnhanceStatus::Bar::determinate,
         "Enhance download progress"},
        {"retry in 4.1 s", at(Phase::retrying, [](auto& s) { s.secondsToRetry = 4.1; }),
         "Connection interrupted · trying again in 5 s · Zero KB of 584.5 MB", "Pause", EnhanceStatus::Bar::determinate,
         "Enhance download progress"},
        {"retry due", at(Phase::retrying, [](auto& s) { s.secondsToRetry = -3; }), "Reconnecting… · Zero KB of 584.5 MB",
         "Pause", EnhanceStatus::Bar::determinate, "Enhance download progress"},
        {"waiting", at(Phase::waitingForNetwork, none),
         "Waiting for an internet connection · continues by itself · Zero KB of 584.5 MB", "Pause",
         EnhanceStatus::Bar::determinate, "Enhance download progress"},
        {"verifying", at(Phase::verifying, none), "Checking the download…", "", EnhanceStatus::Bar::indeterminate,
         "Preparing Enhance"},
        {"installing", at(Phase::installing, none), "Preparing Enhance for this computer… (about a minute)", "",
         EnhanceStatus::Bar::indeterminate, "Preparing Enhance"},
        // A build with nothing to download: no size, no download action, and
        // no retry of a failure that no retry can mend.
        {"no release", at(Phase::notInstalled, [](auto& s) { s.total = 0; s.canDownload = false; }),
         "Enhance isn’t available in this build of Brindlecove: it has no Enhance release to download.", "",
         EnhanceStatus::Bar::none, ""},
        {"failed, no retry helps",
         at(Phase::failed, [](auto& s) {
             s.failureText = "Enhance can’t be downloaded in this build: no model service is set up.";
             // This flag takes the button away. The earlier failed row leaves it at its default
             // and gets "Try Again".
             s.retryHelps = false;
         }),
         "Enhance can’t be downloaded in this build: no model service is set up.", "", EnhanceStatus::Bar::none, ""},
    };
    for (const Case& c : cases) {
        const EnhanceStatus status = enhanceStatus(c.state);
        // EXPECT rather than ASSERT, so one wrong field hides neither the other fields nor the
        // later rows; c.what names the row in the failure output.
        EXPECT_EQ(status.text, c.text) << c.what;
        EXPECT_EQ(status.button, c.button) << c.what;
        EXPECT_EQ(status.bar, c.bar) << c.what;
        EXPECT_EQ(status.barName, c.barName) << c.what;
    }
    // A total of 0 must give 0 and not a division by zero, as when there is no release. More bytes
    // than the total, here 20 of 10, stays at 1 so the bar cannot overrun.
    EXPECT_EQ(downloadFraction(10, 0), 0);
    EXPECT_EQ(downloadFraction(20, 10), 1);
    // These two phases have no status row even though enhanceStatus gives them a button or a text
    // in the table above.
    EXPECT_FALSE(showsStatusRow(Phase::notInstalled));
    EXPECT_FALSE(showsStatusRow(Phase::installed));
    EXPECT_TRUE(showsStatusRow(Phase::paused));
    EXPECT_TRUE(showsStatusRow(Phase::failed));
}

}  // namespace
}  // namespace bc::models
