// The Open Recent list: newest first, one entry per recording, and an entry
// that reopens only the file it remembers.
#include "BrindlecoveDirect/support/WorkspaceFixture.h"

#include <fstream>

namespace bc::testing {
namespace {

class RecentsTest : public WorkspaceFixture {
protected:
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
        runUntilIdle();
    }
    model->preview().open({files[3]});
    runUntilIdle();
    ASSERT_EQ(model->preview().recents().size(), 6u);
    EXPECT_EQ(model->preview().recents()[0].url, fileURLText(files[3]));
    EXPECT_EQ(model->preview().recents()[1].url, fileURLText(files[6]));
    EXPECT_EQ(model->preview().recents()[5].url, fileURLText(files[1]));  // the oldest, talk 0, dropped
    EXPECT_NE(model->preview().recents()[0].url.find("talk%203.wav"), std::string::npos);
    EXPECT_TRUE(model->preview().recents()[0].bookmark);
    const auto stored = decodeRecents(*preferences.data("recentMedia"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, model->preview().recents());

    model->preview().clearRecents();
    EXPECT_FALSE(preferences.contains("recentMedia"));
    model->preview().open({files[0]});
    runUntilIdle();
    EXPECT_EQ(model->preview().recents().size(), 1u);

    preferences.setBool("rememberRecents", false);
    model->preview().open({files[1]});
    runUntilIdle();
    EXPECT_EQ(model->preview().recents().size(), 1u);
    EXPECT_EQ(decodeRecents(*preferences.data("recentMedia"))->size(), 1u);
}

TEST_F(RecentsTest, AnEntryReopensOnlyTheFileItRemembers) {
    const auto file = recording("talk.wav");
    const RecentMedia entry{fileURLText(file), makeBookmark(file)};
    // Held so its inode is never handed to a file made here later.
    std::filesystem::create_hard_link(file, home() / "held");
    struct Case {
        const char* name;
        std::function<void()> change;
        bool replaced;
    };
    const Case cases[] = {
        {"untouched", [] {}, false},
        {"edited in place: still the same file", [&] { std::ofstream(file, std::ios::app) << "more"; }, false},
        {"another file moved into its place",
         [&] {
             std::ofstream(file.string() + ".new") << "a different recording";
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
    EXPECT_EQ(resolveRecent(RecentMedia{fileURLText(file), std::nullopt}), (RecentTarget{file, false}));
    EXPECT_EQ(resolveRecent(RecentMedia{"https://example.invalid/a.wav", std::nullopt}), std::nullopt);
    EXPECT_EQ(pathOfFileURL(fileURLText("/media/Zoë #1.wav")), std::filesystem::path("/media/Zoë #1.wav"));

    // The workspace opens the remembered file, and says why it leaves another one alone.
    const auto kept = recording("kept.wav");
    const RecentMedia keptEntry{fileURLText(kept), makeBookmark(kept)};
    std::ofstream(file) << "again";
    start();
    model->preview().reopenRecent(entry);
    EXPECT_EQ(model->preview().selected(), std::nullopt);
    EXPECT_EQ(model->preview().status(), "“talk.wav” is now a different file from the one you opened before, so it wasn’t "
                               "opened. Use Open Audio or Video… to open it.");
    model->preview().reopenRecent(keptEntry);
    EXPECT_EQ(model->preview().selected(), kept);
    runUntilIdle();
}

}  // namespace
}  // namespace bc::testing
