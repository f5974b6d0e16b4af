/*
 * Checks the menu as a result of state alone: a test fills a MenuSnapshot, hands it to menuItems,
 * and picks one entry by its Command with item to compare title, enabled, checked or visible. No
 * window is built and no command is run. Snapshots start from their defaults, so the expectations
 * also pin what a freshly made snapshot shows. The tests cover export and queue commands,
 * playback, a build lacking models or an update service, and the Enhance download entry.
 */
#include "BrindlecoveDirect/App/MenuPresenter.h"

#include <gtest/gtest.h>

namespace bc::app {
namespace {

using Phase = models::DownloadSnapshot::Phase;

TEST(MenuPresenter, ExportAndQueueCommandsFollowTheWork) {
    // One row of the table: the snapshot, the command looked up in it, and the expected enabled
    // value. The what text is printed on failure, since the rows share a single assertion.
    struct Case {
        const char* what;
        MenuSnapshot state;
        Command command;
        bool enabled;
    };
    // Left at its defaults and used for the rows where nothing is going on. The "not checking" row
    // expects checkForUpdates to be enabled here, so updateService has to default to true.
    MenuSnapshot idle;
    // Builds each snapshot from fresh defaults and applies only the named change, so no flag leaks
    // from one row into the next.
    auto with = [](auto change) {
        MenuSnapshot s;
        change(s);
        return s;
    };
    // Rows come in groups that switch one condition on and off. Having something to act on is not
    // enough while the same kind of work is being built: prepared alone enables exportRecording,
    // prepared with isPreparing disables it. A running job also counts as pending work, so
    // cancelRemainingExports is enabled even when nothing waits behind it.
    const std::vector<Case> cases{
        {"nothing prepared", idle, Command::exportRecording, false},
        {"prepared", with([](auto& s) { s.prepared = true; }), Command::exportRecording, true},
        {"prepared, preparing", with([](auto& s) { s.prepared = s.isPreparing = true; }), Command::exportRecording, false},
        {"no files", idle, Command::batchExport, false},
        {"files", with([](auto& s) { s.hasFiles = true; }), Command::batchExport, true},
        {"files, batch building", with([](auto& s) { s.hasFiles = s.isAddingBatch = true; }), Command::batchExport, false},
        {"no job", idle, Command::cancelCurrentExport, false},
        {"a running job", with([](auto& s) { s.hasCurrentJob = s.hasPendingWork = true; }), Command::cancelCurrentExport, true},
        {"only the running job", with([](auto& s) { s.hasCurrentJob = s.hasPendingWork = true; }),
         Command::cancelRemainingExports, true},
        {"nothing pending", idle, Command::cancelRemainingExports, false},
        {"canceled but none failed", idle, Command::retryFailedExports, false},
        {"one failed", with([](auto& s) { s.failedJobs = 1; }), Command::retryFailedExports, true},
        {"checking", with([](auto& s) { s.isChecking = true; }), Command::checkForUpdates, false},
        {"not checking", idle, Command::checkForUpdates, true},
        {"no recents (or none remembered)", idle, Command::clearRecents, false},
        {"recents", with([](auto& s) { s.hasRecents = true; }), Command::clearRecents, true},
    };
    for (const Case& c : cases) EXPECT_EQ(item(menuItems(c.state), c.command).enabled, c.enabled) << c.what;
    // These need no state beyond the defaults. That is not unconditional for modelStudio and
    // modelEnhance, which are disabled once studioOffered or enhanceOffered is false.
    for (Command always : {Command::open, Command::settings, Command::showInspector,
                           Command::expandQueue, Command::loop, Command::modelStudio, Command::modelEnhance,
                           Command::modelFast, Command::help, Command::privacy, Command::notices,
                           Command::diagnostics, Command::showMainWindow, Command::quit})
        EXPECT_TRUE(item(menuItems(idle), always).enabled) << static_cast<int>(always);
}

TEST(MenuPresenter, PlaybackCommandsNeedAReadyPreview) {
    // Runs the four combinations of the two flags. With ready and isPreparing both true, playPause
    // and voicePolish are disabled while compare and the listen commands stay enabled, because
    // those depend on ready only.
    for (bool ready : {false, true}) {
        for (bool preparing : {false, true}) {
            MenuSnapshot s;
            s.ready = ready;
            s.isPreparing = preparing;
            const MenuItems items = menuItems(s);
            SCOPED_TRACE(std::to_string(ready) + std::to_string(preparing));
            EXPECT_EQ(item(items, Command::playPause).enabled, ready && !preparing);
            EXPECT_EQ(item(items, Command::voicePolish).enabled, ready && !preparing);
            for (Command c : {Command::compare, Command::listenStudio, Command::listenFast, Command::listenEnhance})
                EXPECT_EQ(item(items, c).enabled, ready);
        }
    }
    // ready stays false from here on, so titles and check marks are shown to follow their own
    // flags even when the playback commands are disabled.
    MenuSnapshot s;
    EXPECT_EQ(item(menuItems(s), Command::playPause).title, "Play");
    s.isStarting = true;
    EXPECT_EQ(item(menuItems(s), Command::playPause).title, "Pause") << "a start under way reads Pause";
    // Cleared first, so that the next "Pause" can come from isPlaying alone.
    s.isStarting = false;
    s.isPlaying = true;
    EXPECT_EQ(item(menuItems(s), Command::playPause).title, "Pause");
    s.activeModel = SpeechModel::fast;
    s.polishEnabled = true;
    s.loop = true;
    const MenuItems items = menuItems(s);
    EXPECT_TRUE(item(items, Command::modelFast).checked);
    EXPECT_FALSE(item(items, Command::modelStudio).checked);
    EXPECT_TRUE(item(items, Command::voicePolish).checked);
    EXPECT_TRUE(item(items, Command::loop).checked);
    EXPECT_EQ(item(items, Command::modelStudio).title, "Studio · Recommended");
    EXPECT_EQ(item(items, Command::modelEnhance).title, "Enhance · For light noise");
}

TEST(MenuPresenter, ABuildWithoutAModelOrAServiceOffersNone) {
    MenuSnapshot s;
    // With a ready preview the listen commands would be enabled, so the ones found disabled below
    // owe it to the missing models.
    s.ready = true;
    s.activeModel = SpeechModel::fast;
    s.studioOffered = false;
    s.enhanceOffered = false;
    s.updateService = false;
    const MenuItems items = menuItems(s);
    // A model the build lacks keeps its entry, but disabled and with a title that says why.
    for (auto [command, title] : {std::pair{Command::modelStudio, "Studio · Not in this build"},
                                  std::pair{Command::modelEnhance, "Enhance · Not in this build"}}) {
        EXPECT_EQ(item(items, command).title, title);
        EXPECT_FALSE(item(items, command).enabled);
    }
    EXPECT_TRUE(item(items, Command::modelFast).enabled);
    EXPECT_FALSE(item(items, Command::listenStudio).enabled) << "Alt+Ctrl+1 does nothing";
    EXPECT_FALSE(item(items, Command::listenEnhance).enabled);
    EXPECT_TRUE(item(items, Command::listenFast).enabled);
    // visible and enabled are separate values, so a hidden entry has to be checked for being
    // disabled too.
    EXPECT_FALSE(item(items, Command::enhanceDownload).visible);
    EXPECT_FALSE(item(items, Command::enhanceDownload).enabled);
    EXPECT_EQ(item(items, Command::checkForUpdates).title, "No Update Service in This Build");
    EXPECT_FALSE(item(items, Command::checkForUpdates).enabled);
}

TEST(MenuPresenter, TheEnhanceItemInEveryPhaseAndUnderEverySheet) {
    struct Case {
        Phase phase;
        bool enabledWithoutSheet;
        const char* title;
    };
    // Nine phases under three sheet states give 27 snapshots. Only notInstalled, paused and failed
    // let a download be started or resumed, and only paused changes the title.
    for (const Case& c : {Case{Phase::notInstalled, true, "Download Enhance…"}, Case{Phase::paused, true, "Resume Enhance Download"},
                          Case{Phase::failed, true, "Download Enhance…"}, Case{Phase::installed, false, "Download Enhance…"},
                          Case{Phase::downloading, false, "Download Enhance…"},
                          Case{Phase::waitingForNetwork, false, "Download Enhance…"},
                          Case{Phase::verifying, false, "Download Enhance…"}, Case{Phase::installing, false, "Download Enhance…"},
                          Case{Phase::retrying, false, "Download Enhance…"}}) {
        // Sheet 1 sets both anySheet and enhanceSheet, sheet 2 sets anySheet alone. Only sheet 2
        // blocks the command: paused under it still reads "Resume Enhance Download" but is
        // disabled.
        for (int sheet = 0; sheet < 3; ++sheet) {  // none, the Enhance offer, another sheet
            MenuSnapshot s;
            s.phase = c.phase;
            s.anySheet = sheet > 0;
            s.enhanceSheet = sheet == 1;
            // Taken by value, because the list returned by menuItems is gone once this statement
            // ends.
            const MenuItem entry = item(menuItems(s), Command::enhanceDownload);
            SCOPED_TRACE(std::to_string(static_cast<int>(c.phase)) + " sheet " + std::to_string(sheet));
            EXPECT_EQ(entry.title, c.title);
            EXPECT_EQ(entry.enabled, c.enabledWithoutSheet && sheet < 2);
        }
    }
}

}  // namespace
}  // namespace bc::app
