// The main window's rules as tables: titles, the sidebar, which controls
// show, the detail texts and the status bar.
#include "BrindlecoveDirect/Window/WindowPresenter.h"

#include <gtest/gtest.h>

namespace bc::window {
namespace {

TEST(WindowPresenter, TitleSidebarAndFileSymbols) {
    EXPECT_EQ(windowTitle(std::nullopt), "Brindlecove");
    EXPECT_EQ(windowTitle(Path("/a/talk.mov")), "talk.mov");
    // The upper-case name checks that the case of an extension does not matter.
    for (const char* film : {"a.mp4", "a.MOV", "a.m4v", "a.avi", "a.ts"})
        EXPECT_EQ(fileSymbol(film), "film") << film;
    // Containers as often of sound alone wait for their content.
    for (const char* audio : {"a.m4a", "a.weba", "a.mka", "a.wav", "noextension", "a.MKV", "a.webm", "a.ogv"})
        EXPECT_EQ(fileSymbol(audio), "waveform") << audio;
    // Read, the recording says: a WebM of sound alone, an unusual name of a movie.
    EXPECT_EQ(fileSymbol("voice.webm", false), "waveform");
    // What was read outranks the extension both ways: false gives a waveform, and true gives a
    // film even for an extension that says nothing of video.
    EXPECT_EQ(fileSymbol("clip.bin", true), "film");
    // The map is looked up by path. Only voice.webm is in it, so the two clips below fall back to
    // their extensions: waveform for webm, film for mp4.
    const KnownVideos known{{"voice.webm", false}};
    EXPECT_EQ(fileRow("voice.webm", known).symbol, "waveform");
    EXPECT_EQ(fileRow("/r/clip.webm", known).symbol, "waveform");
    EXPECT_EQ(fileRow("/r/clip.mp4", known).symbol, "film");
    EXPECT_EQ(fileRow("/r/clip.webm").text, "clip.webm");

    const std::vector<preview::RecentMedia> recents{{"file:///r/a.wav", std::nullopt}, {"file:///r/My%20c.mp4", std::nullopt}};
    const auto inSession = [](const Path& path) { return path == "/r/a.wav"; };
    const auto rows = recentRows(recents, inSession);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "Recent");
    EXPECT_EQ(rows[1].text, "My c.mp4");
    // This is the entry's place in the list handed in. The entry for a.wav holds place 0 although
    // it gets no row; counted among the shown entries alone, this one would be 0.
    EXPECT_EQ(rows[1].recent, 1u);
    EXPECT_EQ(rows[1].symbol, "clock");
    // Every recent already open: the header stays, with no rows.
    const auto all = recentRows({recents[0]}, inSession);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.back().text, "Recent");
    // With no recents at all the header goes too, unlike the list above whose only entry was left
    // out.
    EXPECT_TRUE(recentRows({}, inSession).empty());
}

TEST(WindowPresenter, ShellFlagsTable) {
    struct Case {
        const char* what;
        ShellFlags flags;
        bool batch, exportable, banner, queue, inspector;
    };
    // The flags are filled by position and the rest keep their defaults, so a field added or moved
    // within ShellFlags changes what these rows mean without a compile error. The last row has the
    // same first two flags as "prepared" but spells out false up to the seventh, and loses only
    // the inspector. "adding a batch" differs from "files" in its fourth flag, which turns batch
    // export off and brings up both the banner and the queue panel.
    const std::vector<Case> cases{
        {"empty", {}, false, false, false, false, false},
        {"files", {true}, true, false, false, false, false},
        {"prepared", {true, true}, true, true, false, false, true},
        {"preparing", {true, true, true}, true, false, true, false, true},
        {"adding a batch", {true, false, false, true}, false, false, true, true, false},
        {"finished jobs only", {true, false, false, false, false, true}, true, false, false, true, false},
        {"inspector off", {true, true, false, false, false, false, false}, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batchExportEnabled(c.flags), c.batch) << c.what;
        EXPECT_EQ(exportEnabled(c.flags), c.exportable) << c.what;
        EXPECT_EQ(showsBanner(c.flags), c.banner) << c.what;
        EXPECT_EQ(showsQueuePanel(c.flags), c.queue) << c.what;
        EXPECT_EQ(showsInspector(c.flags), c.inspector) << c.what;
    }
    // Only the preview is at work here. The work key counts it, so the watch that closes the sheet
    // sees it, while the queue key, which opens the sheet, must stay false.
    ShellFlags preview;
    preview.isPreparing = true;
    EXPECT_TRUE(workWatchKey(preview));
    EXPECT_FALSE(queueWatchKey(preview)) << "cleaning alone never opens the processing sheet";
}

TEST(WindowPresenter, DetailTexts) {
    // Preparing comes before a failure: the same "x" gives the failure title only once preparing
    // is false, and its text is not part of the title.
    EXPECT_EQ(emptyTitle(true, "x"), "Preparing your recording…");
    EXPECT_EQ(emptyTitle(false, "x"), "Couldn’t open this recording.");
    EXPECT_EQ(emptyTitle(false, std::nullopt), "Clean speech. Keep your recording.");
    EXPECT_EQ(durationText(0), "0:00");
    // Lengths are counted in frames at 48000 a second, so this is 3725 seconds: 62 minutes and 5
    // seconds. Minutes run on past 60 instead of turning into hours.
    EXPECT_EQ(durationText(3725LL * 48000), "62:05");

    MediaDescription audio;
    // Each track gives its number, name, channel count and rate. The channel count, 2 or 1,
    // becomes Stereo or Mono in the facts line.
    audio.audioTracks = {{1, "English", 2, 48000}, {2, "Commentary", 1, 48000}};
    EXPECT_EQ(factsLine(audio, 1, 48000 * 65), "1:05 · Stereo · 48 kHz processing");
    EXPECT_EQ(factsLine(audio, 2, 0), "0:00 · Mono · 48 kHz processing");
    // Number 9 matches no track and reads as Mono. It does not fall back to the first track, which
    // is stereo.
    EXPECT_EQ(factsLine(audio, 9, 0), "0:00 · Mono · 48 kHz processing") << "a track that is not listed";
    MediaDescription video = audio;
    video.hasVideo = true;
    video.videoSummary = "1920 × 1080 · H.264";
    // For a video, the picture summary takes the place of the processing rate.
    EXPECT_EQ(factsLine(video, 1, 0), "0:00 · Stereo · 1920 × 1080 · H.264");
    EXPECT_EQ(mediaSlot(audio).kind, MediaSlot::Kind::none);
    EXPECT_EQ(mediaSlot(video).kind, MediaSlot::Kind::picture);
    // The description still has its video, and the document type alone now brings a note. The type
    // also picks the name in the note: webm reads WebM, matroska reads MKV.
    video.matroskaDocType = "webm";
    EXPECT_EQ(mediaSlot(video).note,
              "This computer can’t show WebM video here, so you’ll hear the audio only. Export the video and its picture "
              "is copied untouched.");
    video.matroskaDocType = "matroska";
    EXPECT_NE(mediaSlot(video).note.find("show MKV video"), std::string::npos);

    // The first message wins when both are present; the second is used only when the first is
    // missing.
    EXPECT_EQ(failureNotice("model", "player"), "model");
    EXPECT_EQ(failureNotice(std::nullopt, "player"), "player");
    EXPECT_EQ(failureNotice(std::nullopt, std::nullopt), std::nullopt);

    EXPECT_EQ(transport(false, false, false, false).enabled, false);
    // The fourth argument disables the button even though the first is true.
    EXPECT_EQ(transport(true, false, false, true).enabled, false);
    EXPECT_EQ(transport(true, false, true, false).symbol, "pause.fill") << "starting already reads pause";
    EXPECT_EQ(transport(true, false, true, false).accessibleName, "Pause preview");
    EXPECT_EQ(transport(true, false, false, false).accessibleName, "Play preview");
}

TEST(WindowPresenter, StatusBarTexts) {
    using Stage = ProcessingProgress::Stage;
    // The stage counts only while the first argument is true. Enhancing gives a check when idle
    // and a bar when working, whereas decoding gives a spinner.
    EXPECT_EQ(statusIndicator(false, Stage::enhancing, false), StatusIndicator::check);
    EXPECT_EQ(statusIndicator(true, Stage::enhancing, false), StatusIndicator::bar);
    EXPECT_EQ(statusIndicator(true, Stage::polishing, false), StatusIndicator::bar);
    EXPECT_EQ(statusIndicator(true, Stage::decoding, false), StatusIndicator::spinner);
    // A standing failure notice shows its own icon, once nothing works.
    EXPECT_EQ(statusIndicator(false, Stage::enhancing, true), StatusIndicator::failed);
    // Work in progress outranks a standing failure, so its icon waits until the work ends.
    EXPECT_EQ(statusIndicator(true, Stage::enhancing, true), StatusIndicator::bar);
    // The middle argument is true in all three calls, so either of the other two is enough to hide
    // it.
    EXPECT_TRUE(showsCleanRecording(false, true, false));
    EXPECT_FALSE(showsCleanRecording(true, true, false));
    EXPECT_FALSE(showsCleanRecording(false, true, true));
}

// The status bar shows a ready line only while it is true: an invitation to
// press Space is left out while the preview plays, its mark with it, and
// running exports show their progress in the ready line's place. Preview
// progress and notices stand over both.
TEST(WindowPresenter, TheStatusBarShowsAReadyLineOnlyWhileItIsTrue) {
    using Kind = preview::StatusLine::Kind;
    using Stage = ProcessingProgress::Stage;
    const std::string ready = "Ready. Press Space to listen to the whole recording.";
    const std::string compare = "Studio is ready. Switch Listen to compare.";
    const std::string slept = "Playback paused after a sleep/wake event. Press Space to resume.";
    const std::string cleaning = "Cleaning with Fast · 40%";
    const std::string refused = "“/ro” can’t be written to.";
    // The fraction is finer than the 41% in the text, so expecting 0.419 below shows that the bar
    // takes the number itself and not the rounded share.
    const ExportProgressLine cleaningExport{"Exporting Talk.wav · 41% of speech cleanup", 0.419};
    const ExportProgressLine readingExport{"Exporting Talk.wav · Reading and preparing audio…", std::nullopt};
    struct Case {
        const char* name;
        Kind kind;
        std::string text;
        bool onlyWhilePaused;
        bool preparing;
        bool playing;
        std::optional<ExportProgressLine> exporting;
        std::string shown;
        StatusIndicator indicator;
        double fraction;
    };
    // The sleep row is a notice, yet it goes while playing: onlyWhilePaused decides that, not the
    // kind. Other rows fix the order when several lines compete. With an export at 0.419 and
    // preview cleaning at 0.4, the cleaning text and 0.4 are shown; a notice keeps its text and
    // check mark over the export. Where no bar shows, the expected fraction is 0.
    const Case cases[] = {
        {"paused, ready", Kind::ready, ready, true, false, false, std::nullopt, ready, StatusIndicator::check, 0},
        {"playing, the invitation goes", Kind::ready, ready, true, false, true, std::nullopt, "",
         StatusIndicator::none, 0},
        {"playing, a ready line that stays true", Kind::ready, compare, false, false, true, std::nullopt, compare,
         StatusIndicator::check, 0},
        {"playing again after a sleep", Kind::notice, slept, true, false, true, std::nullopt, "",
         StatusIndicator::none, 0},
        {"exporting over the ready line", Kind::ready, ready, true, false, false, cleaningExport, cleaningExport.text,
         StatusIndicator::bar, 0.419},
        {"exporting while playing", Kind::ready, ready, true, false, true, cleaningExport, cleaningExport.text,
         StatusIndicator::bar, 0.419},
        {"an export without a share yet", Kind::ready, compare, false, false, false, readingExport, readingExport.text,
         StatusIndicator::spinner, 0},
        {"preview cleaning stands over an export", Kind::progress, cleaning, false, true, false, cleaningExport,
         cleaning, StatusIndicator::bar, 0.4},
        {"a notice stands over an export", Kind::notice, refused, false, false, false, cleaningExport, refused,
         StatusIndicator::check, 0},
    };
    for (const Case& c : cases) {
        // The row's name is added to each failure message, since the checks below are shared by
        // the whole table.
        SCOPED_TRACE(c.name);
        StatusLineState state;
        state.kind = c.kind;
        state.text = c.text;
        state.onlyWhilePaused = c.onlyWhilePaused;
        state.isPreparing = c.preparing;
        state.stage = c.preparing ? Stage::enhancing : Stage::preparing;
        // Rows that are not preparing get 0, so a fraction of 0.419 can come only from the export.
        state.progress = c.preparing ? 0.4 : 0;
        state.playing = c.playing;
        state.exporting = c.exporting;
        const StatusShown shown = statusShown(state);
        EXPECT_EQ(shown.text, c.shown);
        EXPECT_EQ(shown.indicator, c.indicator);
        EXPECT_DOUBLE_EQ(shown.fraction, c.fraction);
    }
}

}  // namespace
}  // namespace bc::window
