// The owner's start-up from stored preferences, and its quit order.
#include "BrindlecoveDirect/support/ExportFixture.h"

#include <algorithm>

#include "BrindlecoveDirect/Housekeeping/HousekeepingTexts.h"

namespace bc::testing {
namespace {

// Starts a workspace model from stored preferences, then quits it in the middle of work, over fake
// services and an executor the tests drive by hand. The table writes raw preference values first,
// builds a model over them and checks what its parts made of them. The order test compares the
// recorded start steps with a full list. The quit tests hold or finish work, end the model, then
// look at the queue, the player and the folders left on disk.
class StartupTest : public WorkspaceFixture {};

class WorkspaceModelTest : public ExportFixture {};

// Each case stores its values before the model is built and checks only after the executor has run
// dry. Every case, damaged values included, must also end with the same plain status.
TEST_F(StartupTest, StoredPreferencesTable) {
    struct Case {
        const char* name;
        std::function<void(Preferences&)> store;
        std::function<void(const workspace::WorkspaceModel&, Preferences&)> check;
    };
    const Case cases[] = {
        {"uninstalled Enhance starts with Studio and keeps the choice",
         [](Preferences& p) { p.setText("defaultCleanupModel", "enhance"); },
         [](const workspace::WorkspaceModel& m, Preferences& p) {
             EXPECT_EQ(m.preview().activeModel(), SpeechModel::studio);
             EXPECT_EQ(p.text("defaultCleanupModel"), "enhance");
         }},
        {"legacy name", [](Preferences& p) { p.setText("defaultCleanupModel", "deepfilternet"); },
         [](const workspace::WorkspaceModel& m, Preferences&) { EXPECT_EQ(m.preview().activeModel(), SpeechModel::fast); }},
        {"unknown model", [](Preferences& p) { p.setText("defaultCleanupModel", "Fast"); },
         [](const workspace::WorkspaceModel& m, Preferences&) { EXPECT_EQ(m.preview().activeModel(), SpeechModel::studio); }},
        {"Opus quality matched exactly", [](Preferences& p) { p.setText("opusQuality", "Small"); },
         [](const workspace::WorkspaceModel& m, Preferences&) { EXPECT_EQ(m.desk().opusQuality(), OpusQuality::standard); }},
        {"Opus quality small", [](Preferences& p) { p.setText("opusQuality", "small"); },
         [](const workspace::WorkspaceModel& m, Preferences&) { EXPECT_EQ(m.desk().opusQuality(), OpusQuality::small); }},
        {"polish flag stored as a text counts as on",
         [](Preferences& p) {
             // Three readings in one case: "no" is a text where a flag belongs, so it does not
             // switch polishing off; "Strong" misses "strong" by its capital and falls back to
             // standard; "keepLevel" matches as written.
             p.setText("polishEnabled", "no");
             p.setText("polishStrength", "Strong");
             p.setText("polishTarget", "keepLevel");
         },
         [](const workspace::WorkspaceModel& m, Preferences&) {
             EXPECT_TRUE(m.preview().polishSettings().enabled);
             EXPECT_EQ(m.preview().polishSettings().strength, PolishSettings::Strength::standard);
             EXPECT_EQ(m.preview().polishSettings().target, PolishSettings::Target::keepLevel);
         }},
        {"polish off, strong", [](Preferences& p) {
             p.setBool("polishEnabled", false);
             p.setText("polishStrength", "strong");
         },
         [](const workspace::WorkspaceModel& m, Preferences&) {
             EXPECT_FALSE(m.preview().polishSettings().enabled);
             EXPECT_EQ(m.preview().polishSettings().strength, PolishSettings::Strength::strong);
         }},
        {"unknown audio format used as stored", [](Preferences& p) { p.setText("audioFormat", "flac"); },
         [](const workspace::WorkspaceModel& m, Preferences&) {
             // The one stored key feeds both the single and the batch format.
             EXPECT_EQ(m.desk().audioFormat(), "flac");
             EXPECT_EQ(m.desk().batchFormat(), "flac");
         }},
        {"damaged review record: fresh, and the bytes stay until the next save",
         [](Preferences& p) { p.setData("reviewPromptPolicy", "{not json"); },
         [](const workspace::WorkspaceModel& m, Preferences& p) {
             // A policy equal to a default-made one shows that the damaged record was dropped; the
             // line after it shows that start-up did not write over it.
             EXPECT_EQ(m.desk().reviewPolicy(), ReviewPromptPolicy());
             EXPECT_EQ(p.data("reviewPromptPolicy"), "{not json");
         }},
        {"legacy keys removed",
         [](Preferences& p) {
             // One key is stored as a flag and the other as a text, so removal cannot depend on
             // the stored type.
             p.setBool("studioDownloadWanted", true);
             p.setText("studioIntroShown", "yes");
         },
         [](const workspace::WorkspaceModel&, Preferences& p) {
             EXPECT_FALSE(p.contains("studioDownloadWanted"));
             EXPECT_FALSE(p.contains("studioIntroShown"));
         }},
        {"recents not remembered",
         [](Preferences& p) {
             p.setBool("rememberRecents", false);
             p.setData("recentMedia", R"([{"url":"file:///media/a.wav"}])");
         },
         [](const workspace::WorkspaceModel& m, Preferences&) { EXPECT_TRUE(m.preview().recents().empty()); }},
        {"recents with a bookmark that is not Base64: none",
         [](Preferences& p) {
             // The first entry is well formed, yet the expected list is empty: one bad bookmark
             // drops the whole record, not just its own entry.
             p.setData("recentMedia", R"([{"url":"file:///media/a.wav"},{"url":"file:///b.wav","bookmark":"%%%"}])");
         },
         [](const workspace::WorkspaceModel& m, Preferences&) { EXPECT_TRUE(m.preview().recents().empty()); }},
        {"recents as stored",
         [](Preferences& p) {
             // The test creates neither file, so both entries must be kept without being found on
             // disk. "AAEC" is Base64 for the three bytes 0, 1, 2.
             p.setData("recentMedia", R"([{"url":"file:///media/a%20b.wav"},{"url":"file:///gone.wav","bookmark":"AAEC"}])");
         },
         [](const workspace::WorkspaceModel& m, Preferences&) {
             // An assertion, not an expectation, because the next line indexes the second entry.
             ASSERT_EQ(m.preview().recents().size(), 2u);
             // The explicit length 3 is needed: the bytes start with a zero, and a plain C string
             // would end there and compare as empty.
             EXPECT_EQ(m.preview().recents()[1].bookmark, std::string("\x00\x01\x02", 3));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name becomes its file name, so names must be unique to keep one case's keys
        // out of the next.
        auto& store = Preferences::forFile(home() / (std::string(c.name) + ".json"));
        // Must come before the model is built, which is when the stored values take effect.
        c.store(store);
        workspace::WorkspaceServices services = fakes.make(clock, store);
        workspace::WorkspaceModel m(executor, std::make_unique<FakePlayback>(), std::make_unique<FakeDownloads>(), services);
        executor.runAll();
        c.check(m, store);
        EXPECT_EQ(m.preview().status(), "Ready when you are.");
    }
}

TEST_F(StartupTest, TheInstallIsWatchedBeforeTheDownloadResumes) {
    // An earlier run's download that finishes installing as soon as it
    // resumes: housekeeping hears it and offers Enhance.
    prepareDownloads = [](FakeDownloads& downloads) { downloads.installsOnResume = true; };
    // The hook above has to be set before this call, which makes the downloads and resumes them.
    start();
    EXPECT_EQ(downloads->resumeChecks, 1);
    // Only a watcher already in place when the install finished could have set this status.
    EXPECT_EQ(model->preview().status(), housekeeping::texts::enhanceReadyChoose);

    using Step = workspace::WorkspaceModel::StartStep;
    // Every step once, in its order: the sweep before any part could decode;
    // the install and the audition watched before the download resumes;
    // which pictures may be copied settled before anything is described for
    // an export; the drain watched last, once every part it reaches exists.
    const std::vector<Step> expected{Step::sweepTemporaryFolders, Step::removeLegacyKeys,
                                     Step::watchAudition,         Step::watchEnhanceInstall,
                                     Step::watchSleepAndWake,     Step::extendedPassthrough,
                                     Step::resumeEnhanceDownload, Step::watchQueueDrain};
    // Comparing whole lists makes a missing, repeated or swapped step fail alike.
    EXPECT_EQ(model->startSteps(), expected);
}

// Three kinds of work are stopped at gates at once: an export being written, a second batch
// describing its files and a preview being decoded. The test never opens the gates, so quitting
// can only finish by cancelling what waits there.
TEST_F(WorkspaceModelTest, QuittingMidExportCancelsInOrderAndLeavesNoDecodedCopy) {
    const auto a = file("a.wav");
    const auto b = file("b.wav");
    const auto c = file("c.wav");
    start();
    model->preview().open({a, b, c});
    runUntilIdle();
    model->desk().setBatchSkipExisting(false);
    // Held before the batch is added, or the first export could slip past.
    auto exporting = fakes.gates.hold("export:a_clean.wav");
    batchInto(home() / "one");
    runFor([&] { return exporting->reached(); });
    // Held only now, so that the first batch could describe this file freely and just the second
    // one stops here.
    auto describing = fakes.gates.hold("describe:" + b.string());
    fakes.folderPanelAnswer = home() / "two";
    // Called directly because batchInto waits until adding has ended, which cannot happen while
    // the gate above is held.
    auto batch = model->desk().exportBatch();
    runFor([&] { return describing->reached(); });
    auto decoding = fakes.gates.hold("prepare:" + c.string());
    model->preview().select(c);
    runFor([&] { return decoding->reached(); });
    // Taken before quitting, to be compared afterwards.
    const auto drainsBefore = model->desk().lastDrain();

    auto quit = spawn(executor, model->cancelAllWork());
    runFor([&] { return quit.done(); });
    EXPECT_TRUE(model->isQuitting());
    // The three are a, b and c of the first batch. The second was stopped at b, after a had been
    // passed, and still queued nothing.
    EXPECT_EQ(model->queue().jobs().size(), 3u);  // the second batch added nothing
    for (const auto& job : model->queue().jobs()) EXPECT_TRUE(job->isFinished());
    EXPECT_EQ(model->desk().lastDrain(), drainsBefore);  // the drain during quitting does nothing
    EXPECT_FALSE(model->preview().prepared());
    EXPECT_FALSE(player->ready());
    // Being the last recorded call, the release comes after the other recorded work has ended.
    EXPECT_EQ(fakes.calls.back(), "releaseModels");
    for (const auto& folder : fakes.preparedFolders) EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

TEST_F(WorkspaceModelTest, TheImmediateQuitDropsTheDecodedCopy) {
    start();
    openReady(file("a.wav"));
    // A copy of the path, taken while the prepared recording still exists to ask.
    const auto folder = model->preview().prepared()->folder();
    model->releaseForQuit();
    // The release above is a plain call with nothing to await, so whatever it leaves on the
    // executor runs here before the folder is checked.
    settle();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(player->ready());
}

}  // namespace
}  // namespace bc::testing
