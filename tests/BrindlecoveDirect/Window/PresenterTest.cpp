/*
 * Pins the decisions that stand between the application's state and its widgets. The tests pass
 * plain values, such as a download snapshot, shell flags or a media description, to free functions
 * and compare the texts, symbols and yes-or-no answers that come back, so no widget or event loop
 * is involved. The larger tests are tables whose first string names the row in a failure message.
 * Visible texts are compared exactly, down to curly apostrophes and middle dots, so a change of
 * wording has to be made here too.
 */
#include "BrindlecoveDirect/Models/EnhancePresenter.h"
#include "BrindlecoveDirect/Preview/InspectorPresenter.h"
#include "BrindlecoveDirect/Window/WindowPresenter.h"

#include <gtest/gtest.h>

namespace bc::window {
namespace {

using Phase = DownloadSnapshot::Phase;

TEST(EnhancePresenter, TheStatusBlockPerPhase) {
    DownloadSnapshot d;
    // Reads 584.5 MB: sizes use decimal units with at most one decimal, so 100'000'000 is plain
    // 100 MB, and nothing received is Zero KB.
    d.total = 584'543'401;
    struct Case {
        const char* what;
        DownloadSnapshot state;
        std::string text;
        std::string button;
        EnhanceStatus::Bar bar;
        std::string barName;
    };
    // Each row starts from its own copy of d, so the total holds unless the row's change replaces
    // it, and no row can affect another.
    auto at = [&](Phase phase, auto change) {
        DownloadSnapshot s = d;
        s.phase = phase;
        change(s);
        return s;
    };
    auto none = [](DownloadSnapshot&) {};
    // Empty button text means no action is offered. While connecting, the bytes already received
    // decide the row: none gives Starting with an indeterminate bar, some give Resuming with a
    // determinate one. The retry countdown rounds up, so 0.2 s reads 1 s and 4.1 s reads 5 s and
    // it never shows 0; once the time has passed, as with -3, the text turns to Reconnecting. In
    // the paused row, 292'271'701 is the smallest whole count that reaches half of the total.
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
             // 20'283'656 of 584'543'401 is 3.47 per cent and reads 3.4%: the percentage is cut so
             // as not to run ahead, while the size is rounded, 20.28 to 20.3 MB.
             s.received = 20'283'656;
             // The rate and the two texts belong together: some 564.3 MB left at 2 MB/s take about
             // 282 seconds, close to 5 minutes. The texts arrive ready made and are shown as
             // given.
             s.bytesPerSecond = 2e6;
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
             // Takes away the Try Again button that the earlier failed row has; the failure text
             // still shows unchanged.
             s.retryHelps = false;
         }),
         "Enhance can’t be downloaded in this build: no model service is set up.", "", EnhanceStatus::Bar::none, ""},
    };
    for (const Case& c : cases) {
        const EnhanceStatus status = enhanceStatus(c.state);
        EXPECT_EQ(status.text, c.text) << c.what;
        EXPECT_EQ(status.button, c.button) << c.what;
        EXPECT_EQ(status.bar, c.bar) << c.what;
        EXPECT_EQ(status.barName, c.barName) << c.what;
    }
    // An unknown total gives 0 instead of a division by zero, and more bytes than the total are
    // held at 1, so a bar never leaves its range.
    EXPECT_EQ(downloadFraction(10, 0), 0);
    EXPECT_EQ(downloadFraction(20, 10), 1);
    // The two settled phases need no row; paused and failed keep it, since the user still has
    // something to read or do.
    EXPECT_FALSE(showsStatusRow(Phase::notInstalled));
    EXPECT_FALSE(showsStatusRow(Phase::installed));
    EXPECT_TRUE(showsStatusRow(Phase::paused));
    EXPECT_TRUE(showsStatusRow(Phase::failed));
}

TEST(WindowPresenter, TitleSidebarAndFileSymbols) {
    EXPECT_EQ(windowTitle(std::nullopt), "Brindlecove");
    EXPECT_EQ(windowTitle(Path("/a/talk.mov")), "talk.mov");
    // The extension is matched without regard to case. Whatever is not known as film gets the
    // waveform, including webm and a name with no extension.
    for (const char* film : {"a.mp4", "a.MOV", "a.m4v"}) EXPECT_EQ(fileSymbol(film), "film") << film;
    for (const char* audio : {"a.m4a", "a.webm", "a.wav", "noextension"}) EXPECT_EQ(fileSymbol(audio), "waveform") << audio;

    const std::vector<Path> files{"/r/a.wav", "/r/b.MOV"};
    const std::vector<RecentMedia> recents{{"file:///r/a.wav", std::nullopt}, {"file:///r/My%20c.mp4", std::nullopt}};
    const auto rows = sidebarRows(files, recents);
    // Two headers, two files and the one recent that is not open.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].text, "Recordings");
    EXPECT_EQ(rows[2].symbol, "film");
    EXPECT_EQ(rows[3].text, "Recent");
    EXPECT_EQ(rows[4].text, "My c.mp4");
    // The index counts in the recents passed in, not in the rows shown: a.wav at 0 was left out,
    // yet My c.mp4 keeps 1. Counting shown rows would make a click open the wrong entry.
    EXPECT_EQ(rows[4].recent, 1u);
    EXPECT_EQ(rows[4].symbol, "clock");
    // Every recent already open: the header stays, with no rows.
    const auto all = sidebarRows(files, {recents[0]});
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back().text, "Recent");
    EXPECT_TRUE(sidebarRows({}, {}).empty());
}

TEST(WindowPresenter, ShellFlagsTable) {
    struct Case {
        const char* what;
        ShellFlags flags;
        bool batch, exportable, banner, queue, inspector;
    };
    // The flags are filled by position, so a member added or moved in ShellFlags changes what
    // these rows mean without a compile error. The seventh has to default to true: the prepared
    // row leaves it out and still shows the inspector, and the last row turns it off by hand.
    const std::vector<Case> cases{
        {"empty", {}, false, false, false, false, false},
        {"files", {true}, true, false, false, false, false},
        {"prepared", {true, true}, true, true, false, false, true},
        {"preparing", {true, true, true}, true, false, true, false, true},
        {"adding a batch", {true, false, false, true}, false, false, true, true, false},
        {"finished jobs only", {true, false, false, false, false, true}, true, false, false, true, false},
        {"inspector off", {true, true, false, false, false, false, false}, true, true, false, false, false},
    };
    // Preparing blocks the single export but not the batch one, while adding a batch blocks both.
    // Finished jobs keep the queue panel open without a banner.
    for (const Case& c : cases) {
        EXPECT_EQ(batchExportEnabled(c.flags), c.batch) << c.what;
        EXPECT_EQ(exportEnabled(c.flags), c.exportable) << c.what;
        EXPECT_EQ(showsBanner(c.flags), c.banner) << c.what;
        EXPECT_EQ(showsQueuePanel(c.flags), c.queue) << c.what;
        EXPECT_EQ(showsInspector(c.flags), c.inspector) << c.what;
    }
    ShellFlags preview;
    preview.isPreparing = true;
    // One flag must move the first key and leave the second alone, so the two cannot be merged.
    EXPECT_TRUE(workWatchKey(preview));
    EXPECT_FALSE(queueWatchKey(preview)) << "cleaning alone never opens the processing sheet";
}

TEST(WindowPresenter, DetailTexts) {
    // Preparing wins over a failure left from before: the same failure text is passed in both of
    // the first calls.
    EXPECT_EQ(emptyTitle(true, "x"), "Preparing your recording…");
    EXPECT_EQ(emptyTitle(false, "x"), "Couldn’t open this recording.");
    EXPECT_EQ(emptyTitle(false, std::nullopt), "Clean speech. Keep your recording.");
    EXPECT_EQ(durationText(0), "0:00");
    // The argument counts samples at 48 kHz, so 3725 * 48000 of them make 3725 seconds, or 62:05.
    EXPECT_EQ(durationText(3725LL * 48000), "62:05");

    MediaDescription audio;
    audio.audioTracks = {{1, "English", 2, 48000}, {2, "Commentary", 1, 48000}};
    // The second argument is a track's id, not its place in the list: 2 finds Commentary, which is
    // mono. An id that is not listed, such as 9, falls back to Mono.
    EXPECT_EQ(factsLine(audio, 1, 48000 * 65), "1:05 · Stereo · 48 kHz processing");
    EXPECT_EQ(factsLine(audio, 2, 0), "0:00 · Mono · 48 kHz processing");
    EXPECT_EQ(factsLine(audio, 9, 0), "0:00 · Mono · 48 kHz processing") << "a track that is not listed";
    MediaDescription video = audio;
    video.hasVideo = true;
    video.videoSummary = "1920 × 1080 · avc1";
    // With video, the picture's summary takes the place of the processing rate.
    EXPECT_EQ(factsLine(video, 1, 0), "0:00 · Stereo · 1920 × 1080 · avc1");
    EXPECT_EQ(mediaSlot(audio).kind, MediaSlot::Kind::none);
    EXPECT_EQ(mediaSlot(video).kind, MediaSlot::Kind::picture);
    // The container type alone turns the picture slot into a note, although hasVideo is still set.
    video.matroskaDocType = "webm";
    EXPECT_EQ(mediaSlot(video).note,
              "This computer can’t show WebM video here, so you’ll hear the audio only. Export the video and its picture "
              "is copied untouched.");
    video.matroskaDocType = "matroska";
    EXPECT_NE(mediaSlot(video).note.find("show MKV video"), std::string::npos);

    // When both have failed, the first argument's message is the one shown.
    EXPECT_EQ(failureNotice("model", "player"), "model");
    EXPECT_EQ(failureNotice(std::nullopt, "player"), "player");
    EXPECT_EQ(failureNotice(std::nullopt, std::nullopt), std::nullopt);

    // Without the first flag, or with the fourth set, the control is disabled. The third flag is
    // enough for the pause symbol and name, even with the second still off.
    EXPECT_EQ(transport(false, false, false, false).enabled, false);
    EXPECT_EQ(transport(true, false, false, true).enabled, false);
    EXPECT_EQ(transport(true, false, true, false).symbol, "pause.fill") << "starting already reads pause";
    EXPECT_EQ(transport(true, false, true, false).accessibleName, "Pause preview");
    EXPECT_EQ(transport(true, false, false, false).accessibleName, "Play preview");
}

TEST(WindowPresenter, StatusBarAndInspectorTexts) {
    using Stage = ProcessingProgress::Stage;
    // The stage counts only while the first flag is set. Enhancing and polishing then get a bar,
    // decoding a spinner.
    EXPECT_EQ(statusIndicator(false, Stage::enhancing, false), StatusIndicator::check);
    EXPECT_EQ(statusIndicator(true, Stage::enhancing, false), StatusIndicator::bar);
    EXPECT_EQ(statusIndicator(true, Stage::polishing, false), StatusIndicator::bar);
    EXPECT_EQ(statusIndicator(true, Stage::decoding, false), StatusIndicator::spinner);
    // A standing failure notice shows its own icon, once nothing works.
    EXPECT_EQ(statusIndicator(false, Stage::enhancing, true), StatusIndicator::failed);
    // Running work hides a standing failure, which shows again when the work ends.
    EXPECT_EQ(statusIndicator(true, Stage::enhancing, true), StatusIndicator::bar);
    EXPECT_TRUE(showsCleanRecording(false, true, false));
    EXPECT_FALSE(showsCleanRecording(true, true, false));
    EXPECT_FALSE(showsCleanRecording(false, true, true));

    // The row text and trackSelectable must agree: six channels read Unsupported and cannot be
    // chosen.
    EXPECT_EQ(trackRowText({3, "Surround", 6, 48000}), "Surround · 6 ch · Unsupported");
    EXPECT_FALSE(trackSelectable({3, "Surround", 6, 48000}));
    EXPECT_EQ(trackRowText({1, "Main", 2, 48000}), "Main · 2 ch");
    // 0.995f must read 99%, so rounding to the nearest is ruled out. A plain cut fails as well:
    // 0.29f is stored just below 0.29, and multiplied by 100 in double precision it would be cut
    // to 28.
    for (auto [amount, text] : {std::pair{0.995f, "99%"}, std::pair{1.0f, "100%"}, std::pair{0.0f, "0%"},
                                std::pair{0.29f, "29%"}, std::pair{0.5f, "50%"}})
        EXPECT_EQ(amountText(amount), text) << amount;
    EXPECT_EQ(exportNote(SpeechModel::studio), "Compare with Listen above. The model you pick is used for export.");
    EXPECT_EQ(exportNote(SpeechModel::fast), "Studio gives the best sound. The model you pick is used for export.");
    // With the second argument false, Fast gets the neutral note and Studio is not recommended;
    // left out, it counts as true.
    EXPECT_EQ(exportNote(SpeechModel::fast, false), "Compare with Listen above. The model you pick is used for export.");
}

}  // namespace
}  // namespace bc::window
