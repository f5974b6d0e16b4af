/*
 * Exercises the preferences store through real files in a temporary folder. Preferences::forFile
 * gives one shared object per file, through which values are set, read by type and announced by a
 * signal. Several tests then read the JSON on disk to see what was saved. Content the store cannot
 * use is moved aside, and entries of types it does not handle survive a save.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop/Preferences.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

class PreferencesTest : public ::testing::Test {
protected:
    fs::TemporaryFolder home = fs::TemporaryFolder::create("PreferencesTest-");
    std::filesystem::path file() const { return home.path() / "brindlecove" / "preferences.json"; }
    std::string stored() const { return fs::readFile(file(), 1 << 20); }
};

TEST_F(PreferencesTest, TypesStayApartAndSurviveAReload) {
    auto& store = Preferences::forFile(file());
    store.setBool("polishEnabled", false);
    store.setText("audioFormat", "m4a");
    store.setText("shown", "false");
    // The explicit length of 4 keeps the zero byte; without it the string would end after "[".
    store.setData("recentMedia", std::string("[\x00\xff]", 4));
    // After this the values have to come from the file, not from what the setters left in memory.
    store.reload();
    EXPECT_EQ(store.boolValue("polishEnabled"), false);
    EXPECT_EQ(store.text("polishEnabled"), std::nullopt);
    EXPECT_EQ(store.text("audioFormat"), "m4a");
    EXPECT_EQ(store.boolValue("shown"), std::nullopt);  // a text "false" is no Boolean
    EXPECT_EQ(store.data("recentMedia"), std::string("[\x00\xff]", 4));
    EXPECT_EQ(store.text("recentMedia"), std::nullopt);
    EXPECT_FALSE(store.contains("missing"));
    // A different spelling of the same path must lead to the same object.
    EXPECT_EQ(&Preferences::forFile(home.path() / "brindlecove" / "." / "preferences.json"), &store);
}

TEST_F(PreferencesTest, EveryWriterIsHeardAndRemovingTellsOnlyWhenThereWasAValue) {
    auto& store = Preferences::forFile(file());
    std::vector<QString> heard;
    QObject::connect(&store, &Preferences::changed, [&](const QString& key) { heard.push_back(key); });
    auto& sameFile = Preferences::forFile(file());  // another writer of the same file
    sameFile.setBool("enhanceDownloadWanted", true);
    store.setBool("enhanceDownloadWanted", true);  // unchanged, still told
    sameFile.remove("enhanceDownloadWanted");
    sameFile.remove("enhanceDownloadWanted");
    // Four calls give three signals: both sets and the first remove. The second remove finds
    // nothing to delete and stays silent.
    EXPECT_EQ(heard, (std::vector<QString>{"enhanceDownloadWanted", "enhanceDownloadWanted", "enhanceDownloadWanted"}));
}

TEST_F(PreferencesTest, ADamagedOrOversizedFileIsSetAsideNotOverwritten) {
    // A cut-off object, valid JSON that is not an object, and a file 10 bytes over the limit.
    for (const std::string& content : {std::string("{\"polishEnabled\": tru"), std::string("[1,2]"),
                                       std::string(Preferences::kMaximumFileBytes + 10, ' ')}) {
        SCOPED_TRACE(content.substr(0, 20));
        // Each case needs a new path, because forFile would return the object already made for an
        // old one.
        const auto path = home.path() / fs::uuidString() / "preferences.json";
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
        auto& store = Preferences::forFile(path);
        EXPECT_FALSE(store.contains("polishEnabled"));
        ASSERT_TRUE(store.setAside());
        EXPECT_EQ(fs::readFile(*store.setAside(), 2 << 20), content);
        store.setText("audioFormat", "wav");
        EXPECT_EQ(fs::readFile(*store.setAside(), 2 << 20), content);
        EXPECT_EQ(fs::readFile(path, 1 << 20), R"({"audioFormat":"wav"})");
    }
}

TEST_F(PreferencesTest, ValuesOfOtherTypesAreKeptAsTheyWere) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << R"({"count": 3, "nested": {"a": [1]}, "badData": {"data": "%%%"}, "ok": true})";
    auto& store = Preferences::forFile(file());
    EXPECT_EQ(store.data("badData"), std::nullopt);
    store.setBool("ok", false);
    // Only "ok" differs in value. The entry that read as no data is written back unchanged, and
    // the keys come out sorted and without spaces.
    EXPECT_EQ(stored(), R"({"badData":{"data":"%%%"},"count":3,"nested":{"a":[1]},"ok":false})");
}

}  // namespace
}  // namespace bc
