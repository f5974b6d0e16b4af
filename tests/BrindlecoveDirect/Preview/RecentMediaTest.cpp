// The Open Recent list: newest first, one entry per recording however its
// path was spelled, names kept as bytes, and an entry that reopens the file
// at its stored path.
#include "BrindlecoveDirect/support/WorkspaceFixture.h"

#include <fstream>

namespace bc::testing {
namespace {

class RecentsTest : public WorkspaceFixture {
protected:
    // Makes a real file in the test's home folder, since bookmarks and inodes need something on
    // disk. The stream is a temporary, so it is closed, and its content written, before the path
    // is returned.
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
    // After the loop the list reads 6, 5, 4, 3, 2, 1, talk 0 having been pushed out by the
    // seventh. Opening talk 3 again moves it to the front without a second entry: 3, 6, 5, 4, 2,
    // 1.
    model->preview().open({files[3]});
    runUntilIdle();
    ASSERT_EQ(model->preview().recents().size(), 6u);
    EXPECT_EQ(model->preview().recents()[0].url, preview::fileURLText(files[3]));
    EXPECT_EQ(model->preview().recents()[1].url, preview::fileURLText(files[6]));
    EXPECT_EQ(model->preview().recents()[5].url, preview::fileURLText(files[1]));  // the oldest, talk 0, dropped
    EXPECT_NE(model->preview().recents()[0].url.find("talk%203.wav"), std::string::npos);
    EXPECT_TRUE(model->preview().recents()[0].bookmark);
    // The stored form is decoded and compared whole, so order and bookmarks must survive saving
    // and not just the number of entries.
    const auto stored = preview::decodeRecents(*preferences.data("recentMedia"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, model->preview().recents());

    model->preview().clearRecents();
    // Clearing removes the key itself and does not store an empty list.
    EXPECT_FALSE(preferences.contains("recentMedia"));
    model->preview().open({files[0]});
    runUntilIdle();
    EXPECT_EQ(model->preview().recents().size(), 1u);

    // Switching this off stops new entries but does not erase the old one, neither in the list nor
    // in what is stored.
    preferences.setBool("rememberRecents", false);
    model->preview().open({files[1]});
    runUntilIdle();
    EXPECT_EQ(model->preview().recents().size(), 1u);
    EXPECT_EQ(preview::decodeRecents(*preferences.data("recentMedia"))->size(), 1u);
}

TEST_F(RecentsTest, AnEntryReopensTheFileAtItsStoredPath) {
    const auto file = recording("talk.wav");
    const preview::RecentMedia entry{preview::fileURLText(file), preview::makeBookmark(file)};
    // Held (in another folder, which no search looks at) so its inode is
    // never handed to a file made here later.
    std::filesystem::create_directory(home() / "keep");
    std::filesystem::create_hard_link(file, home() / "keep" / "held");
    const auto renamed = home() / "talk (final).wav";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::filesystem::path opened;
    };
    // The rows build on each other: all change the same file, in this order, while the entry was
    // made once before the first. Reordering them changes what each one tests.
    const Case cases[] = {
        {"untouched", [] {}, file},
        {"edited in place", [&] { std::ofstream(file, std::ios::app) << "more"; }, file},
        {"saved by an editor: a new file renamed over it",
         [&] {
             // The rename puts a new inode at the old path. The path wins over the bookmark here,
             // so the edited recording opens and not the one the entry was made from.
             std::ofstream(file.string() + ".new") << "the edited recording";
             std::filesystem::rename(file.string() + ".new", file);
         },
         file},
        {"gone: the opening reports it", [&] { std::filesystem::remove(file); }, file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(resolveRecent(entry), c.opened);
    }
    // Renamed within its folder, nothing at the old name: followed.
    const auto moved = recording("moved.wav");
    const preview::RecentMedia movedEntry{preview::fileURLText(moved), preview::makeBookmark(moved)};
    // A rename keeps the inode, which lets the bookmark find the file under its new name. Without
    // a bookmark, as checked below, the same URL just gives the old path back.
    std::filesystem::rename(moved, renamed);
    EXPECT_EQ(resolveRecent(movedEntry), renamed);
    EXPECT_EQ(preview::resolveRecent(preview::RecentMedia{preview::fileURLText(moved), std::nullopt}), moved);
    EXPECT_EQ(resolveRecent(preview::RecentMedia{"https://example.invalid/a.wav", std::nullopt}), std::nullopt);

    // The workspace opens what is at the stored path now, with no refusal.
    std::ofstream(file) << "again, another inode";
    start();
    model->preview().reopenRecent(entry);
    EXPECT_EQ(model->preview().selected(), file);
    runUntilIdle();
    model->preview().reopenRecent(movedEntry);
    EXPECT_EQ(model->preview().selected(), renamed);
    runUntilIdle();
}

TEST_F(RecentsTest, NamesComeBackByteForByte) {
    struct Case {
        const char* what;
        std::string name;
    };
    // The bytes \xe9 and \xff are not valid UTF-8, so a detour through Unicode text would lose
    // them. The literal "%41" must have its percent sign encoded, or it would come back as "A". In
    // new names, a hex escape also swallows any hex digits that follow it.
    for (const Case& c : {Case{"Latin-1, not UTF-8", "take \xe9t\xe9 \xff.wav"}, Case{"UTF-8", "Zoë #1 %41?.wav"},
                          Case{"controls and a newline", "a\tb\nc\x01.wav"}}) {
        SCOPED_TRACE(c.what);
        const auto path = home() / c.name;
        EXPECT_EQ(preview::pathOfFileURL(preview::fileURLText(path)), path);
        // A raw # or ? would end the path for a reader of URLs, and white space is not allowed in
        // one.
        EXPECT_EQ(preview::fileURLText(path).find_first_of(" \t\n#?"), std::string::npos);
    }
    // URLs of an earlier version (QUrl's encoding) and their other spellings.
    EXPECT_EQ(preview::pathOfFileURL("file:///media/Zo%C3%AB%20%231.wav"), std::filesystem::path("/media/Zoë #1.wav"));
    EXPECT_EQ(preview::pathOfFileURL("file://localhost/media/a.wav"), std::filesystem::path("/media/a.wav"));
    EXPECT_EQ(preview::pathOfFileURL("FILE:/media/a.wav"), std::filesystem::path("/media/a.wav"));
    // Refused in turn: another host, an encoded NUL, an escape cut short, one that isn't hex, a
    // relative path, another scheme and no scheme at all. Each gives no path, not a guess at one.
    for (const char* refused : {"file://server/media/a.wav", "file:///a%00b.wav", "file:///a%4", "file:///a%zz.wav",
                                "file:relative.wav", "https://example.org/a.wav", "/media/a.wav"})
        EXPECT_EQ(preview::pathOfFileURL(refused), std::nullopt) << refused;
    EXPECT_EQ(preview::pathOfFileURL(std::string("file:///a\0b.wav", 15)), std::nullopt) << "a raw NUL";

    // Opened, stored, read by the next start and reopened: the same bytes.
    const auto file = recording("take \xe9t\xe9 \xff.wav");
    start();
    model->preview().open({file});
    runUntilIdle();
    // Ends the first workspace so that the second has to read the list from the preferences, which
    // outlive it.
    model.reset();
    start();
    ASSERT_EQ(model->preview().recents().size(), 1u);
    model->preview().reopenRecent(model->preview().recents()[0]);
    EXPECT_EQ(model->preview().selected(), file);
    runUntilIdle();
}

TEST_F(RecentsTest, OneFileIsOneRowAndOneEntryHoweverItIsSpelled) {
    const auto file = home() / "a" / "x.wav";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    // Entries of an earlier version, spelled otherwise, merge into one.
    preferences.setData("recentMedia", "[{\"url\":\"" + preview::fileURLText(home() / "a/../a/x.wav") + "\"},{\"url\":\"" +
                                           preview::fileURLText(file) + "\"},{\"url\":\"" + preview::fileURLText(home() / "a/./y.wav") +
                                           "\"}]");
    start();
    // The first two entries name the same path once "a/.." is resolved. The third becomes a/y.wav
    // although no such file was made, so the tidying works on the spelling and does not need the
    // file.
    ASSERT_EQ(model->preview().recents().size(), 2u);
    EXPECT_EQ(model->preview().recents()[0].url, preview::fileURLText(file));
    EXPECT_EQ(model->preview().recents()[1].url, preview::fileURLText(home() / "a" / "y.wav"));

    const auto here = std::filesystem::current_path();
    // The working folder belongs to the whole process. It is changed so that the relative paths
    // below lead to the file, and put back after the work is done so that other tests are not
    // affected.
    std::filesystem::current_path(home());
    model->preview().open({"a/../a/x.wav"});
    runUntilIdle();
    model->preview().open({"a/x.wav", home() / "a" / "." / "x.wav", home() / "a//x.wav"});
    runUntilIdle();
    std::filesystem::current_path(here);
    EXPECT_EQ(model->preview().files(), std::vector<std::filesystem::path>{file});
    EXPECT_EQ(model->preview().selected(), file);
    ASSERT_EQ(model->preview().recents().size(), 2u);
    EXPECT_EQ(model->preview().recents()[0].url, preview::fileURLText(file));

    // Removed and opened again: back as one row.
    model->preview().removeFromSession(file);
    // Removing the path must also clear whatever marks it as a duplicate, or opening it again
    // below would add no row.
    EXPECT_TRUE(model->preview().files().empty());
    model->preview().open({home() / "a/../a/x.wav"});
    runUntilIdle();
    EXPECT_EQ(model->preview().files(), std::vector<std::filesystem::path>{file});
}

}  // namespace
}  // namespace bc::testing
