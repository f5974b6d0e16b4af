// Start-up from stored preferences, and the Open Recent list.
#include "BrindlecoveDirect/workspace/WorkspaceFixture.h"

#include <fstream>


namespace bc::testing {
namespace {

using Kind = DownloadState::Phase::Kind;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class StartupTest : public WorkspaceFixture {};

// Each case writes its preferences first, then a new model is built from them, and the check sees
// both the model and the store. The store matters because some cases are about what start-up
// leaves, changes or removes there.
TEST_F(StartupTest, StoredPreferencesTable) {
    struct Case {
        const char* name;
        std::function<void(Preferences&)> store;
        std::function<void(const WorkspaceModel&, Preferences&)> check;
    };
    const Case cases[] = {
        {"uninstalled Enhance starts with Studio and keeps the choice",
         [](Preferences& p) { p.setText("defaultCleanupModel", "enhance"); },
         [](const WorkspaceModel& m, Preferences& p) {
             // Enhance is not installed here, so Studio takes its place for now. The stored choice
             // must survive that, or the user's wish would be lost at the first start without the
             // model.
             EXPECT_EQ(m.preview().activeModel(), SpeechModel::studio);
             EXPECT_EQ(p.text("defaultCleanupModel"), "enhance");
         }},
        {"legacy name", [](Preferences& p) { p.setText("defaultCleanupModel", "deepfilternet"); },
         [](const WorkspaceModel& m, Preferences&) { EXPECT_EQ(m.preview().activeModel(), SpeechModel::fast); }},
        {"unknown model", [](Preferences& p) { p.setText("defaultCleanupModel", "Fast"); },
         [](const WorkspaceModel& m, Preferences&) { EXPECT_EQ(m.preview().activeModel(), SpeechModel::studio); }},
        {"Opus quality matched exactly", [](Preferences& p) { p.setText("opusQuality", "Small"); },
         [](const WorkspaceModel& m, Preferences&) { EXPECT_EQ(m.desk().opusQuality(), OpusQuality::standard); }},
        {"Opus quality small", [](Preferences& p) { p.setText("opusQuality", "small"); },
         [](const WorkspaceModel& m, Preferences&) { EXPECT_EQ(m.desk().opusQuality(), OpusQuality::small); }},
        {"polish flag stored as a text counts as on",
         [](Preferences& p) {
             // A text where a flag is expected is not interpreted, so even "no" leaves polish on.
             // The strength is matched with its case, so "Strong" falls back to standard, while
             // the exact "keepLevel" is accepted.
             p.setText("polishEnabled", "no");
             p.setText("polishStrength", "Strong");
             p.setText("polishTarget", "keepLevel");
         },
         [](const WorkspaceModel& m, Preferences&) {
             EXPECT_TRUE(m.preview().polishSettings().enabled);
             EXPECT_EQ(m.preview().polishSettings().strength, PolishSettings::Strength::standard);
             EXPECT_EQ(m.preview().polishSettings().target, PolishSettings::Target::keepLevel);
         }},
        {"polish off, strong", [](Preferences& p) {
             p.setBool("polishEnabled", false);
             p.setText("polishStrength", "strong");
         },
         [](const WorkspaceModel& m, Preferences&) {
             EXPECT_FALSE(m.preview().polishSettings().enabled);
             EXPECT_EQ(m.preview().polishSettings().strength, PolishSettings::Strength::strong);
         }},
        {"unknown audio format used as stored", [](Preferences& p) { p.setText("audioFormat", "flac"); },
         [](const WorkspaceModel& m, Preferences&) {
             // The text is kept as it is instead of being replaced by a default, and the single
             // and the batch export both start from this one key.
             EXPECT_EQ(m.desk().audioFormat(), "flac");
             EXPECT_EQ(m.desk().batchFormat(), "flac");
         }},
        {"damaged review record: fresh, and the bytes stay until the next save",
         [](Preferences& p) { p.setData("reviewPromptPolicy", "{not json"); },
         [](const WorkspaceModel& m, Preferences& p) {
             EXPECT_EQ(m.desk().reviewPolicy(), ReviewPromptPolicy());
             EXPECT_EQ(p.data("reviewPromptPolicy"), "{not json");
         }},
        {"legacy keys removed",
         [](Preferences& p) {
             p.setBool("studioDownloadWanted", true);
             p.setText("studioIntroShown", "yes");
         },
         [](const WorkspaceModel&, Preferences& p) {
             EXPECT_FALSE(p.contains("studioDownloadWanted"));
             EXPECT_FALSE(p.contains("studioIntroShown"));
         }},
        {"recents not remembered",
         [](Preferences& p) {
             p.setBool("rememberRecents", false);
             // A well-formed entry, so the empty list can be put down to the setting and not to
             // data that failed to load.
             p.setData("recentMedia", R"([{"url":"file:///media/a.wav"}])");
         },
         [](const WorkspaceModel& m, Preferences&) { EXPECT_TRUE(m.preview().recents().empty()); }},
        {"recents with a bookmark that is not Base64: none",
         [](Preferences& p) {
             // The first entry is fine, but one unreadable bookmark discards the whole list, not
             // just its own entry.
             p.setData("recentMedia", R"([{"url":"file:///media/a.wav"},{"url":"file:///b.wav","bookmark":"%%%"}])");
         },
         [](const WorkspaceModel& m, Preferences&) { EXPECT_TRUE(m.preview().recents().empty()); }},
        {"recents as stored",
         [](Preferences& p) {
             p.setData("recentMedia", R"([{"url":"file:///media/a%20b.wav"},{"url":"file:///gone.wav","bookmark":"AAEC"}])");
         },
         [](const WorkspaceModel& m, Preferences&) {
             ASSERT_EQ(m.preview().recents().size(), 2u);
             // The length is given because the bytes begin with a zero, at which a plain C string
             // would end. The entry is also listed without a check that its file exists.
             EXPECT_EQ(m.preview().recents()[1].bookmark, std::string("\x00\x01\x02", 3));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate file for each case, named after it, so that no preference carries over into
        // the next. Case names therefore have to differ and be usable as file names.
        auto& store = Preferences::forFile(home() / (std::string(c.name) + ".json"));
        c.store(store);
        WorkspaceServices services = fakes.make(clock, store);
        // Built by hand instead of through start(), because every case needs a model of its own on
        // top of its own store. The preferences have to be written before this point, as the model
        // reads them when it starts.
        WorkspaceModel m(executor, std::make_unique<FakePlayback>(), std::make_unique<FakeDownloads>(), services);
        executor.runAll();
        c.check(m, store);
        // Holds for every case: even damaged or unknown preferences don't announce themselves in
        // the status line.
        EXPECT_EQ(m.preview().status(), "Ready when you are.");
    }
}

TEST_F(StartupTest, EnhanceInstalledLaterFollowsWhatTheUserAskedFor) {
    preferences.setText("defaultCleanupModel", "enhance");
    start();
    EXPECT_EQ(downloads->resumeChecks, 1);
    // The stored default alone does not count as asking in this session, so the installation is
    // announced and Studio stays active.
    downloads->install();  // not asked for
    EXPECT_EQ(model->preview().status(), "Enhance is ready. Choose it under Cleanup model for recordings with light noise.");
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::studio);

    model->preview().chooseModel(SpeechModel::enhance);  // installed now: becomes active
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::enhance);
    model->preview().setStatus("x");
    model->housekeeping().enhanceInstalled();  // already active: nothing
    EXPECT_EQ(model->preview().status(), "x");

    model->preview().chooseModel(SpeechModel::studio);
    // Marks Enhance as wanted while Studio is active, the state of a user waiting for the model.
    // Its arrival then switches to it, and since nothing is open the status asks for a recording.
    model->preview().setWantsEnhance(true);
    model->housekeeping().enhanceInstalled();  // asked for, nothing open
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::enhance);
    EXPECT_EQ(model->preview().status(), "Enhance is ready. Open a recording to hear it.");
}

TEST_F(StartupTest, SheetSwitches) {
    start();
    model->sheets().setSheet(WorkspaceSheet::processing);
    // Hiding a sheet that isn't the one shown must change nothing, or a late dismissal of one
    // sheet would close the one that followed it.
    model->sheets().setSheetShown(WorkspaceSheet::exportOptions, false);
    EXPECT_EQ(model->sheets().sheet(), WorkspaceSheet::processing);
    model->housekeeping().showInformation(InformationTopic::diagnostics);
    EXPECT_EQ(model->sheets().sheet(), WorkspaceSheet::information);
    EXPECT_EQ(model->housekeeping().informationTopic(), InformationTopic::diagnostics);
    model->sheets().setSheetShown(WorkspaceSheet::information, false);
    EXPECT_FALSE(model->sheets().sheet());
}

class RecentsTest : public WorkspaceFixture {
protected:
    // Each file contains its own name, so two recordings differ in content as well as in path.
    std::filesystem::path recording(const std::string& name) {
        const auto path = home() / name;
        std::ofstream(path) << name;
        return path;
    }
};

TEST_F(RecentsTest, NewestFirstAtMostSixOnePerRecording) {
    start();
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 7; ++i) files.push_back(recording("talk " + std::to_string(i) + ".wav"));
    for (const auto& file : files) {
        model->preview().open({file});
        // Each opening settles before the next begins, which keeps the order of the list the order
        // of the loop.
        runUntilIdle();
    }
    // After the loop the list runs 6, 5, 4, 3, 2, 1, with 0 pushed out by the limit. Opening 3
    // again moves it to the front instead of adding it twice, giving 3, 6, 5, 4, 2, 1.
    model->preview().open({files[3]});
    runUntilIdle();
    ASSERT_EQ(model->preview().recents().size(), 6u);
    EXPECT_EQ(model->preview().recents()[0].url, fileURLText(files[3]));
    EXPECT_EQ(model->preview().recents()[1].url, fileURLText(files[6]));
    EXPECT_EQ(model->preview().recents()[5].url, fileURLText(files[1]));  // the oldest, talk 0, dropped
    // Entries are stored as file URLs, so the space in the name has to appear as %20.
    EXPECT_NE(model->preview().recents()[0].url.find("talk%203.wav"), std::string::npos);
    EXPECT_TRUE(model->preview().recents()[0].bookmark);
    const auto stored = decodeRecents(*preferences.data("recentMedia"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, model->preview().recents());

    model->preview().clearRecents();
    // Clearing removes the key itself instead of storing an empty list.
    EXPECT_FALSE(preferences.contains("recentMedia"));
    model->preview().open({files[0]});
    runUntilIdle();
    EXPECT_EQ(model->preview().recents().size(), 1u);

    preferences.setBool("rememberRecents", false);
    model->preview().open({files[1]});
    runUntilIdle();
    // With the setting off, a newly opened file is not added, but the entry already there stays,
    // both in memory and in the store.
    EXPECT_EQ(model->preview().recents().size(), 1u);
    EXPECT_EQ(decodeRecents(*preferences.data("recentMedia"))->size(), 1u);
}

TEST_F(RecentsTest, AnEntryReopensOnlyTheFileItRemembers) {
    const auto file = recording("talk.wav");
    // The bookmark is taken from the original file, before any of the changes below, and the same
    // entry is used throughout.
    const RecentMedia entry{fileURLText(file), makeBookmark(file)};
    // Held so its inode is never handed to a file made here later.
    std::filesystem::create_hard_link(file, home() / "held");
    struct Case {
        const char* name;
        // The changes build on each other in the order of the table: the file is extended, then
        // replaced, then removed. Reordering the cases would change what they test.
        std::function<void()> change;
        bool replaced;
    };
    const Case cases[] = {
        {"untouched", [] {}, false},
        {"edited in place: still the same file", [&] { std::ofstream(file, std::ios::app) << "more"; }, false},
        {"another file moved into its place",
         [&] {
             std::ofstream(file.string() + ".new") << "a different recording";
             // The rename puts a different file under the old path, whereas the append above keeps
             // the same one. That is why a change of content alone does not count as replaced.
             std::filesystem::rename(file.string() + ".new", file);
         },
         true},
        {"gone: the opening reports it", [&] { std::filesystem::remove(file); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(resolveRecent(entry), (RecentTarget{file, c.replaced}));
    }
    // Without a bookmark there is nothing to compare, so the path is returned as not replaced,
    // even though the file is gone at this point.
    EXPECT_EQ(resolveRecent(RecentMedia{fileURLText(file), std::nullopt}), (RecentTarget{file, false}));
    // A URL that isn't a file URL has no target at all.
    EXPECT_EQ(resolveRecent(RecentMedia{"https://example.invalid/a.wav", std::nullopt}), std::nullopt);
    // The # must be escaped on the way out, or it would start a fragment and cut the name short.
    // The space and the ë have to survive the round trip too.
    EXPECT_EQ(pathOfFileURL(fileURLText("/media/Zoë #1.wav")), std::filesystem::path("/media/Zoë #1.wav"));

    // The workspace opens the remembered file, and says why it leaves another one alone.
    const auto kept = recording("kept.wav");
    const RecentMedia keptEntry{fileURLText(kept), makeBookmark(kept)};
    // The last case removed the file, so this creates a new one under the old name, which the
    // bookmark must not accept.
    std::ofstream(file) << "again";
    start();
    model->preview().reopenRecent(entry);
    EXPECT_EQ(model->preview().selected(), std::nullopt);
    EXPECT_EQ(model->preview().status(), "“talk.wav” is now a different file from the one you opened before, so it wasn’t "
                               "opened. Use Open Audio or Video… to open it.");
    model->preview().reopenRecent(keptEntry);
    // The selection is set as soon as the call returns; the run below then lets the opening finish
    // before the test ends.
    EXPECT_EQ(model->preview().selected(), kept);
    runUntilIdle();
}

}  // namespace
}  // namespace bc::testing
