// What this copy of the program has of each model, and what the workspace
// makes of it: the model it starts with, what it offers, what the first
// opened recording ends with, and the Enhance texts with and without a
// release to download.
#include "BrindlecoveDirect/support/WorkspaceFixture.h"

#include <nlohmann/json.hpp>


namespace bc::testing {
namespace {

using Kind = models::ModelAvailability::Kind;

const std::filesystem::path recording = "/media/first.wav";

// The tests describe a build by setting the fakes and then call start(), so the workspace meets
// that state as it starts. A test that needs a second build calls releaseForQuit() and resets
// model before starting again.
class ModelAvailabilityTest : public WorkspaceFixture {
protected:
    // A build with or without each model's files ("absent": never had them).
    void build(bool studio, bool fast) {
        // Both flags move together, so this helper cannot describe files that were built in and
        // then lost. MissingFilesNameTheRemedyThatWorks sets them separately for that.
        fakes.studioInBuild = fakes.studioPresent = studio;
        fakes.fastInBuild = fakes.fastPackPresent = fast;
    }
    // In the order studio, enhance, fast, which the expected list must follow. Needs a started
    // model.
    std::vector<std::string> labels() const {
        return {model->models().label(SpeechModel::studio), model->models().label(SpeechModel::enhance),
                model->models().label(SpeechModel::fast)};
    }
};

// Crosses the four builds with three stored choices. It constructs the workspace by hand rather
// than through start(), because the rows need their own preferences, playback and downloads.
TEST_F(ModelAvailabilityTest, StartUpAndTheFirstOpenFollowWhatTheBuildHas) {
    struct Case {
        bool studio, fast;
        const char* stored;  // nullptr: nothing stored
        SpeechModel expected;
    };
    const char* studioLabel = "Studio · Recommended";
    const char* studioAbsent = "Studio · Not in this build";
    const char* fastAbsent = "Fast · Not in this build";
    // A stored model wins if the build has it; otherwise the one that is present is used. With
    // neither present a stored choice stands, so "fast" gives fast, and nothing stored gives
    // studio.
    const Case cases[] = {
        {true, true, nullptr, SpeechModel::studio},   {true, true, "studio", SpeechModel::studio},
        {true, true, "fast", SpeechModel::fast},      {false, true, nullptr, SpeechModel::fast},
        {false, true, "studio", SpeechModel::fast},   {false, true, "fast", SpeechModel::fast},
        {true, false, nullptr, SpeechModel::studio},  {true, false, "studio", SpeechModel::studio},
        {true, false, "fast", SpeechModel::studio},   {false, false, nullptr, SpeechModel::studio},
        {false, false, "studio", SpeechModel::studio}, {false, false, "fast", SpeechModel::fast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("studio ") + (c.studio ? "present" : "absent") + ", fast " +
                     (c.fast ? "present" : "absent") + ", stored " + (c.stored ? c.stored : "nothing"));
        // The row's index in the array names the file, 0.json to 11.json, so a choice stored by
        // one row is not read by the next.
        auto& store = Preferences::forFile(home() / (std::to_string(&c - cases) + ".json"));
        store.setBool("polishEnabled", false);
        if (c.stored) store.setText("defaultCleanupModel", c.stored);
        build(c.studio, c.fast);
        auto playback = std::make_unique<FakePlayback>();
        // Taken before the pointer is moved into the workspace, as playback is empty afterwards.
        // The checks use it while m is still alive.
        FakePlayback* shown = playback.get();
        auto downloads = std::make_unique<FakeDownloads>();
        downloads->canDownload_ = false;  // as this build: no Enhance release
        workspace::WorkspaceModel m(executor, std::move(playback), std::move(downloads), fakes.make(clock, store));
        executor.runAll();

        EXPECT_EQ(m.preview().activeModel(), c.expected);
        // Falling back must not overwrite the preference. With "studio" stored in a build that has
        // only Fast, the active model is fast but the store still says "studio".
        EXPECT_EQ(store.text("defaultCleanupModel"), c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
        EXPECT_EQ(m.models().label(SpeechModel::studio), c.studio ? studioLabel : studioAbsent);
        EXPECT_EQ(m.models().label(SpeechModel::fast), c.fast ? "Fast" : fastAbsent);
        // Being active does not mean being offered: with no model files at all, studio can be the
        // active model and still not be offered.
        EXPECT_EQ(m.models().availability(SpeechModel::studio).offered(), c.studio);
        EXPECT_EQ(m.models().availability(SpeechModel::fast).offered(), c.fast);
        const bool none = !c.studio && !c.fast;
        EXPECT_EQ(m.preview().status(), none ? "This build of Brindlecove has no cleanup model: it was built without the Studio and Fast model files, so recordings open but can’t be cleaned." : "Ready when you are.");

        m.preview().open({recording});
        executor.runUntil([&] { return !m.preview().isPreparing(); });
        EXPECT_NE(m.preview().prepared(), nullptr);  // the recording opened either way
        EXPECT_EQ(m.preview().status(), none ? "This build of Brindlecove has no cleanup model: it was built without the Studio and Fast model files, so recordings open but can’t be cleaned." : "Ready. Press Space to listen to the whole recording.");
        EXPECT_EQ(m.preview().failure(), std::nullopt);
        // Without a model the recording opens, yet the playback never becomes ready.
        EXPECT_EQ(shown->ready(), !none);
        // The executor outlives m, so work still under way has to end and the queue has to drain
        // before m is destroyed at the end of the row.
        m.releaseForQuit();
        executor.runUntil([&] { return !m.preview().work() || m.preview().work()->done(); });
        executor.runAll();
    }
}

// inBuild decides between missing and notInBuild, and reinstallRestores picks the remedy for
// missing files. The last row has reinstallRestores set and still expects no remedy, as the build
// never had the files.
TEST_F(ModelAvailabilityTest, MissingFilesNameTheRemedyThatWorks) {
    struct Case {
        const char* name;
        bool inBuild, reinstallRestores;
        Kind kind;
        std::string studio, fast;
    };
    const Case cases[] = {
        {"installed copy lost them", true, true, Kind::missing,
         "Studio’s files are missing from this copy of Brindlecove. Reinstall the app to restore them.",
         "The bundled audio model is missing. Reinstall the app."},
        {"build tree lost them", true, false, Kind::missing,
         "Studio’s files are missing from this build of Brindlecove. Build it again to restore them.",
         "Fast’s model file is missing from this build of Brindlecove. Build it again to restore it."},
        {"never in this build", false, true, Kind::notInBuild,
         "Studio isn’t included in this build of Brindlecove: it was built without Studio’s model files.",
         "Fast isn’t included in this build of Brindlecove: its model file couldn’t be made when it was built."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.studioInBuild = fakes.fastInBuild = c.inBuild;
        fakes.studioPresent = fakes.fastPackPresent = false;
        fakes.reinstallRestores = c.reinstallRestores;
        start();
        EXPECT_EQ(model->models().availability(SpeechModel::studio), (models::ModelAvailability{c.kind, c.studio}));
        EXPECT_EQ(model->models().availability(SpeechModel::fast), (models::ModelAvailability{c.kind, c.fast}));
        // Only the first element spells out std::pair; the second takes its type from it.
        // location() has to throw the same sentence that availability() reports.
        for (const auto& [speech, sentence] : {std::pair{SpeechModel::studio, c.studio}, {SpeechModel::fast, c.fast}}) {
            try {
                model->models().location(speech);
                // Reached only if location() returned instead of throwing.
                ADD_FAILURE() << "no failure";
            } catch (const std::exception& error) {
                EXPECT_EQ(error.what(), sentence);
            }
        }
        model->releaseForQuit();
        model.reset();
    }
}

// Refusal is checked along three paths: picking the model, listening to it and exporting with it.
// The help and diagnostics texts have to agree with it.
TEST_F(ModelAvailabilityTest, AModelTheBuildNeverHadIsNeitherChosenNorExported) {
    build(false, true);
    start();
    model->preview().open({recording});
    runUntilIdle();
    ASSERT_TRUE(player->ready());
    for (const auto& choose : std::vector<std::function<void()>>{
             [&] { model->preview().chooseModel(SpeechModel::studio); },
             [&] { model->preview().listen(preview::Listening::of(SpeechModel::studio)); }}) {
        // Overwrites the status first, so the sentence left by the first action cannot pass for
        // the answer to the second.
        model->preview().statusLine().say(preview::StatusLine::Kind::notice, "x");
        choose();
        EXPECT_EQ(model->preview().activeModel(), SpeechModel::fast);
        // Checked without running the executor in between: the refusal comes at once and no
        // preparation begins.
        EXPECT_FALSE(model->preview().isPreparing());
        EXPECT_EQ(model->preview().status(), "Studio isn’t included in this build of Brindlecove: it was built without Studio’s model files.");
    }
    // The help text offers neither Studio nor its shortcut.
    const auto help = model->housekeeping().helpInformativeText();
    EXPECT_NE(help.find("Studio (recommended where it is included) gives a clear, studio-quality voice: it removes noise and room echo and restores detail. This build of Brindlecove doesn’t include it."), std::string::npos);
    EXPECT_EQ(help.find("It is included in the app"), std::string::npos);
    EXPECT_EQ(help.find("Alt+Ctrl+1"), std::string::npos);
    EXPECT_NE(help.find("Alt+Ctrl+2 Fast"), std::string::npos);
    const auto diagnostics = nlohmann::json::parse(model->housekeeping().diagnosticsText());
    // A usable model is listed by its bare name, the others with the reason in brackets. Enhance
    // is "not installed" here because this build does have a release to download.
    EXPECT_EQ(diagnostics["models"], nlohmann::json::array({"studio-v4 (not in this build)",
                                                            "enhance-v3 (not installed)", "fast-fp32"}));
    model->releaseForQuit();
    model.reset();

    // With no model at all, an export says why before any panel opens.
    build(false, false);
    start();
    model->preview().open({recording});
    runUntilIdle();
    // With an answer waiting, an opened panel would let the export go on, so the empty proposals
    // and queue below come from the refusal. The folder answer for the batch does the same.
    fakes.exportPanelAnswer = home() / "out.wav";
    auto task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    EXPECT_TRUE(fakes.exportPanelProposals.empty());
    EXPECT_TRUE(model->queue().jobs().empty());
    EXPECT_EQ(model->preview().failure(), "Studio isn’t included in this build of Brindlecove: it was built without Studio’s model files.");
    fakes.folderPanelAnswer = home();
    auto batch = model->desk().exportBatch();
    runFor([&] { return batch.done(); });
    EXPECT_TRUE(model->queue().jobs().empty());
    // The refused batch must also clear its adding state.
    EXPECT_FALSE(model->desk().isAddingBatch());
}

TEST_F(ModelAvailabilityTest, EnhanceWithoutAReleaseOffersNothingToDownload) {
    // Has to be set before start(), which creates the downloads it adjusts.
    prepareDownloads = [](FakeDownloads& d) { d.canDownload_ = false; };
    start();
    EXPECT_EQ(model->models().availability(SpeechModel::enhance),
              (models::ModelAvailability{Kind::notInBuild, std::string("Enhance isn’t available in this build of Brindlecove: it has no Enhance release to download.")}));
    EXPECT_EQ(model->models().label(SpeechModel::enhance), "Enhance · Not in this build");
    model->preview().chooseModel(SpeechModel::enhance);
    EXPECT_EQ(model->sheets().sheet(), std::nullopt);  // no offer of a download that cannot start
    EXPECT_FALSE(model->preview().wantsEnhance());
    EXPECT_EQ(downloads->starts, 0);
    EXPECT_EQ(model->preview().status(), "Enhance isn’t available in this build of Brindlecove: it has no Enhance release to download.");
    // Clears the sentence left by chooseModel, so the check below proves that startEnhanceDownload
    // wrote it again.
    model->preview().statusLine().say(preview::StatusLine::Kind::notice, "x");
    model->preview().startEnhanceDownload();  // as a stale button would: nothing starts, nothing is promised
    EXPECT_EQ(downloads->starts, 0);
    EXPECT_EQ(model->preview().status(), "Enhance isn’t available in this build of Brindlecove: it has no Enhance release to download.");
    const auto help = model->housekeeping().helpInformativeText();
    EXPECT_EQ(help.find("one-time"), std::string::npos);
    // Guards against a size in the text when there is nothing to download, as a count of zero
    // bytes is written "Zero KB".
    EXPECT_EQ(help.find("KB"), std::string::npos);
    EXPECT_EQ(help.find("Alt+Ctrl+3"), std::string::npos);
    EXPECT_NE(help.find("Enhance is for recordings with light noise: it removes the noise and rebuilds the voice so it sounds clearer and fuller. This build of Brindlecove has no Enhance release to download."), std::string::npos);
    // Index 1 is Enhance; the list runs studio, enhance, fast.
    EXPECT_EQ(nlohmann::json::parse(model->housekeeping().diagnosticsText())["models"][1], "enhance-v3 (not in this build)");
    model->releaseForQuit();
    model.reset();

    // A build with a release keeps every text and the offer.
    prepareDownloads = nullptr;
    start();
    EXPECT_EQ(model->models().availability(SpeechModel::enhance).kind, Kind::downloadable);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Studio · Recommended", "Enhance · For light noise", "Fast"}));
    // The same call that was refused above now opens the sheet and records the wish for Enhance.
    model->preview().chooseModel(SpeechModel::enhance);
    EXPECT_EQ(model->sheets().sheet(), sheets::WorkspaceSheet::enhance);
    EXPECT_TRUE(model->preview().wantsEnhance());
    EXPECT_NE(model->housekeeping().helpInformativeText().find("(optional, a one-time 584.5 MB download, then offline)"),
              std::string::npos);
    EXPECT_NE(model->housekeeping().helpInformativeText().find("Alt+Ctrl+1 Studio · Alt+Ctrl+2 Fast · Alt+Ctrl+3 Enhance"),
              std::string::npos);
}

// Whether Enhance is installed is a query: asking neither looks at the disk
// nor makes the download state change (and signal) under the asker; only
// the explicit recheck does.
TEST_F(ModelAvailabilityTest, AskingWhetherEnhanceIsInstalledChangesNothing) {
    start();
    int changes = 0;
    // Connected after start(), so signals sent during start-up are not counted.
    QObject::connect(downloads, &models::DownloadState::changed, [&changes](models::DownloadState::Field) { ++changes; });
    // A baseline, as start-up may already have refreshed; the recheck below must add exactly one.
    const int refreshes = downloads->refreshes;
    EXPECT_FALSE(model->models().enhanceInstalled());
    EXPECT_EQ(downloads->refreshes, refreshes);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(model->models().recheckEnhanceInstalled());
    EXPECT_EQ(downloads->refreshes, refreshes + 1);
}

}  // namespace
}  // namespace bc::testing
