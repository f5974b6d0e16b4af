// The idle release, sleep and wake, Enhance arriving, notifications, the
// diagnostics and the Help text.
#include "BrindlecoveDirect/support/ExportFixture.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"

namespace bc::testing {
namespace {

using Kind = models::DownloadState::Phase::Kind;
using namespace std::chrono_literals;

// Drives the app's housekeeping through the fixture's model, with fakes for the engines, the
// panels, the permission probe and the downloads, and a clock that moves only when a test advances
// it. Work runs as tasks on the fixture's executor, so a test starts a task, waits with runFor or
// settle, and then reads the preview's status or failure line, where most outcomes appear. Gates
// in the fakes hold a piece of work halfway, which lets a test act while the app is busy.
// Preferences written before start() are what the model finds at launch.
class HousekeepingTest : public ExportFixture {};

TEST_F(HousekeepingTest, IdleReleaseFollowsTheClockAndTheSetting) {
    start();
    openReady(file("a.wav"));
    ASSERT_TRUE(model->housekeeping().idleRelease());
    // Without this the clock could move before the sleep is registered, and the deadline would
    // then be counted from the later time.
    settle();  // the release's sleep has begun
    // The release is due after 120 seconds: at 119 nothing has happened, and one more second fires
    // it.
    clock.advance(119s);
    settle();
    EXPECT_EQ(fakes.releases, 0);
    clock.advance(1s);
    runFor([&] { return fakes.releases == 1; });

    // Busy when it fires: nothing released, not retried.
    model->housekeeping().scheduleIdleRelease();
    // The gate is taken before the model is chosen, so the cleaning cannot run past it. Waiting
    // for reached() then proves that the app is busy when the release is scheduled.
    auto hold = fakes.gates.hold("enhance:fast:key:a.wav:48000:1");
    model->preview().chooseModel(SpeechModel::fast);
    runFor([&] { return hold->reached(); });
    model->housekeeping().scheduleIdleRelease();
    settle();
    clock.advance(120s);
    settle();
    // The full 120 seconds have passed, yet the count stays at the one release from before,
    // because the gate still holds the cleaning.
    EXPECT_EQ(fakes.releases, 1);
    hold->open();
    runUntilIdle();  // its end schedules a new release

    preferences.setBool("idleModelUnload", false);
    model->housekeeping().idleUnloadChanged();
    settle();
    // Turning the setting off cancels the waiting release at once. The 200 seconds that follow,
    // well over the 120 it needs, show that nothing else fires.
    EXPECT_TRUE(model->housekeeping().idleRelease()->isCancelled());
    clock.advance(200s);
    settle();
    EXPECT_EQ(fakes.releases, 1);
    // Removing the key, rather than writing true, shows that a missing setting means on: a fresh
    // 120 seconds brings the second release.
    preferences.remove("idleModelUnload");
    model->housekeeping().idleUnloadChanged();
    settle();
    clock.advance(120s);
    runFor([&] { return fakes.releases == 2; });
}

TEST_F(HousekeepingTest, SleepPausesAPlayingPreviewOnly) {
    start();
    openReady(file("a.wav"));
    model->preview().statusLine().say(preview::StatusLine::Kind::notice, "before");
    // Nothing is playing yet, so the handler must leave the status line as it was. The word put
    // there beforehand would be lost if it spoke.
    fakes.sleepHandler();
    settle();
    EXPECT_EQ(model->preview().status(), "before");
    player->play();
    fakes.sleepHandler();
    settle();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(model->preview().status(), "Playback paused after a sleep/wake event. Press Space to resume.");
}

TEST_F(HousekeepingTest, NotificationPermission) {
    start();
    // Runs one change of the setting to its end, so the checks after each call see the finished
    // result and not a probe still under way.
    auto run = [&](bool enabled) {
        auto task = spawn(executor, model->housekeeping().setNotifyWhenFinished(enabled));
        runFor([&] { return task.done(); });
    };
    // The test stores the switch as on by itself, so the false read after the failed probe must
    // have been written by the task.
    preferences.setBool("notifyWhenFinished", true);
    fakes.permission = std::nullopt;  // the probe fails
    run(false);  // off: nothing at all
    EXPECT_FALSE(model->housekeeping().notificationError());
    run(true);
    EXPECT_EQ(model->housekeeping().notificationError(), "The notification server did not answer.");
    EXPECT_EQ(preferences.boolValue("notifyWhenFinished"), false);
    fakes.permission = housekeeping::NotificationPermission::refused;
    run(true);
    EXPECT_EQ(model->housekeeping().notificationError(), "Notifications are disabled. You can enable them in system settings.");
    fakes.permission = housekeeping::NotificationPermission::granted;
    // The failed probe left the key at false. It is set again here so that the last check shows a
    // grant does not turn it off.
    preferences.setBool("notifyWhenFinished", true);
    run(true);
    // A grant also clears the sentence left by the refusal before it.
    EXPECT_FALSE(model->housekeeping().notificationError());
    EXPECT_EQ(preferences.boolValue("notifyWhenFinished"), true);
}

TEST_F(HousekeepingTest, HousekeepingRefusesWhileWorkIsPending) {
    start();
    openReady(file("a.wav"));
    // The export stops at this gate, which keeps work pending while the release is tried.
    auto hold = fakes.gates.hold("export:out.wav");
    fakes.exportPanelAnswer = home() / "out.wav";
    auto task = model->desk().exportRecording();
    runFor([&] { return hold->reached(); });
    model->preview().statusLine().say(preview::StatusLine::Kind::notice, "busy");
    auto release = spawn(executor, model->housekeeping().releaseAudioCache());
    // The refused release finishes at once instead of waiting for the export. It says nothing and
    // keeps the prepared recording, so both the marker text and prepared() survive.
    runFor([&] { return release.done(); });
    EXPECT_EQ(model->preview().status(), "busy");
    EXPECT_TRUE(model->preview().prepared());
    hold->open();
    // The export has to be over before the second try, or that one would be refused as well.
    drain();
    release = spawn(executor, model->housekeeping().releaseAudioCache());
    runFor([&] { return release.done(); });
    EXPECT_EQ(model->preview().status(), "Audio cache released. Open or select a recording to continue.");
    EXPECT_FALSE(model->preview().selected());
    EXPECT_EQ(fakes.cacheClears, 1);

    downloads->setPhase(Kind::installed);
    // The fake throws this when asked to remove the model. The message must reach the failure
    // line, and the status must not claim a removal that did not happen.
    downloads->removeFailure = std::make_exception_ptr(Failure("The model folder could not be removed."));
    auto removal = spawn(executor, model->housekeeping().removeEnhance());
    runFor([&] { return removal.done(); });
    EXPECT_EQ(model->preview().failure(), "The model folder could not be removed.");
    EXPECT_NE(model->preview().status(), "Enhance was removed from this computer. Download it again any time.");
    // With no stored exception the same call succeeds, which also shows that a failed removal can
    // be tried again.
    downloads->removeFailure = nullptr;
    removal = spawn(executor, model->housekeeping().removeEnhance());
    runFor([&] { return removal.done(); });
    EXPECT_EQ(model->preview().status(), "Enhance was removed from this computer. Download it again any time.");
}

TEST_F(HousekeepingTest, Diagnostics) {
    // 33 shifted by 29 is 33 halves of a GiB. The report gives whole GiB, so the 16.5 reads 16.
    fakes.memory = (33ull << 29);  // 16.5 GiB
    start();
    model->preview().setPolish(PolishSettings::Strength::strong, PolishSettings::Target::broadcast);
    auto json = nlohmann::json::parse(model->housekeeping().diagnosticsText());
    // The exact count catches a field added to or lost from the report, even one not checked by
    // name below. A new field means changing this number and the one for the saved file.
    EXPECT_EQ(json.size(), 15u);
    EXPECT_EQ(json["memoryGiB"], 16);
    EXPECT_EQ(json["voicePolish"], "strong / broadcast");
    EXPECT_EQ(json["models"], nlohmann::json::array({"studio-v4", "enhance-v3 (not installed)", "fast-fp32"}));
    EXPECT_EQ(json["selectedModel"], "studio-v4");
    EXPECT_EQ(json["architecture"], "x86_64");
    EXPECT_EQ(json["chip"], "Test CPU @ 3.0GHz");
    EXPECT_EQ(json["appVersion"], "1.4");
    EXPECT_EQ(json["automaticUploads"], false);
    EXPECT_EQ(json["mediaProcessing"], "local");
    EXPECT_EQ(json["queueCompleted"], 0);
    EXPECT_EQ(json["studioStartFailure"], "none");
    // The studio engine's own account of a failed start, as it gave it.
    fakes.studioLastStatus = "The studio network could not start: out of memory.";
    json = nlohmann::json::parse(model->housekeeping().diagnosticsText());
    EXPECT_EQ(json["studioStartFailure"], "The studio network could not start: out of memory.");
    // The report is built anew at each call, so clearing the engine's status brings back the word
    // none.
    fakes.studioLastStatus.clear();
    EXPECT_EQ(nlohmann::json::parse(model->housekeeping().diagnosticsText())["studioStartFailure"], "none");
    model->preview().setPolishEnabled(false);
    // Missing Studio files are marked in the list, but the entry keeps its place at the front.
    fakes.studioPresent = false;
    json = nlohmann::json::parse(model->housekeeping().diagnosticsText());
    EXPECT_EQ(json["voicePolish"], "off");
    EXPECT_EQ(json["models"][0], "studio-v4 (files missing)");

    fakes.diagnosticsPanelAnswer = home() / "Brindlecove-diagnostics.json";
    auto save = model->housekeeping().saveDiagnostics();
    runFor([&] { return save.done(); });
    EXPECT_EQ(nlohmann::json::parse(fs::readFile(*fakes.diagnosticsPanelAnswer, 1 << 20)).size(), 15u);

    // A folder that cannot be written (here: a file in its place).
    const auto notAFolder = home() / "notes.txt";
    std::ofstream(notAFolder) << "notes";
    // Counted after notes.txt exists, so an equal count afterwards means the failed write left no
    // stray file in the folder.
    const auto before = std::distance(std::filesystem::directory_iterator(home()), {});
    model->housekeeping().writeDiagnostics(notAFolder / "d.json");
    EXPECT_EQ(model->preview().failure(), "Diagnostics could not be saved. Choose a writable folder.");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home()), {}), before);
}

TEST_F(HousekeepingTest, HelpTextFollowsThisPlatformsWords) {
    start();
    const auto text = model->housekeeping().helpInformativeText();
    EXPECT_NE(text.find("(optional, a one-time 584.5 MB download, then offline)"), std::string::npos);
    EXPECT_NE(text.find(" Ctrl+O Open · Space Play/Pause · Ctrl+B Original / Cleaned"), std::string::npos);
    // The Command sign belongs to macOS shortcuts. Here they must be spelled with Ctrl and Alt.
    EXPECT_EQ(text.find("⌘"), std::string::npos);
}

// The whole help text of a build with every model, as the reader sees it.
TEST_F(HousekeepingTest, HelpTextReadsWhole) {
    start();
    // This compares every character, so a change of wording, download size or shortcut in the help
    // has to be made here too.
    EXPECT_EQ(model->housekeeping().helpInformativeText(),
              "Open audio or video. Brindlecove cleans the whole recording, then you can play all of it and use Listen "
              "to compare the original with each cleanup model at the same position. The model you last chose is the "
              "one used for export.\n\n"
              "Studio (recommended) gives a clear, studio-quality voice: it removes noise and room echo and restores "
              "detail. It is included in the app and works offline. Studio always applies fully.\n\n"
              "Enhance (optional, a one-time 584.5 MB download, then offline) is for recordings with light noise: it "
              "removes the noise and rebuilds the voice so it sounds clearer and fuller. Because it rebuilds the voice, "
              "it can occasionally change a word, most often where the noise is heavy, so listen before you publish. "
              "Enhance always applies fully.\n\n"
              "Fast is a quicker, lighter filter and the one to use for a partial cleanup blend.\n\n"
              "Voice polish (on by default) adds clarity, steadier levels and a standard loudness, and applies to "
              "preview and export alike. Export processes the whole recording. Audio exports are WAV, M4A, or Opus "
              "(.opus, or WebM) with a choice of quality; Opus recordings in Ogg or WebM open too, and so do MKV "
              "videos. Batch Export adds all session recordings to a sequential queue with the current settings; "
              "queued settings do not change when you edit another file.\n\n"
              "Speech enhancement may reduce quiet background voices and music. Video passthrough copies the picture "
              "untouched for H.264, HEVC (including HDR and Dolby Vision) and ProRes in MP4/MOV, including phones’ "
              "timed metadata tracks; other files can use Audio Only. MKV and WebM videos keep every track and the picture "
              "untouched, with the cleaned audio in Opus.\n\n"
              "Files are processed locally. No Brindlecove account or media upload is needed. Ctrl+O Open · Space "
              "Play/Pause · Ctrl+B Original / Cleaned · Alt+Ctrl+1 Studio · Alt+Ctrl+2 Fast · Alt+Ctrl+3 Enhance · "
              "Ctrl+E Export.");
}

TEST_F(HousekeepingTest, EnhanceInstalledLaterFollowsWhatTheUserAskedFor) {
    // The stored default names Enhance, but it is not installed at launch. The preference alone
    // does not count as asking for it: when it arrives, the session stays on Studio and only a
    // notice appears.
    preferences.setText("defaultCleanupModel", "enhance");
    start();
    EXPECT_EQ(downloads->resumeChecks, 1);
    downloads->install();  // not asked for
    EXPECT_EQ(model->preview().status(), "Enhance is ready. Choose it under Cleanup model for recordings with light noise.");
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::studio);

    model->preview().chooseModel(SpeechModel::enhance);  // installed now: becomes active
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::enhance);
    // A marker text, to show that a second arrival with Enhance already active leaves the status
    // line alone.
    model->preview().statusLine().say(preview::StatusLine::Kind::notice, "x");
    model->housekeeping().enhanceInstalled();  // already active: nothing
    EXPECT_EQ(model->preview().status(), "x");

    model->preview().chooseModel(SpeechModel::studio);
    // Back on Studio, the wish is set by hand. This time the arrival switches the model itself,
    // and with no recording open the message asks for one.
    model->preview().setWantsEnhance(true);
    model->housekeeping().enhanceInstalled();  // asked for, nothing open
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::enhance);
    EXPECT_EQ(model->preview().status(), "Enhance is ready. Open a recording to hear it.");
}

}  // namespace
}  // namespace bc::testing
