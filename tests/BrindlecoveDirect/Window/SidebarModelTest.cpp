// The sidebar's list model tells its view what changed and nothing more:
// recordings added at the end are one insertion there (the rows above and
// the recent entries below stay), a removed recording is one removal, and
// the recent section follows the recordings it leaves out.
#include "BrindlecoveDirect/Window/Sidebar.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace bc::window {
namespace {

using Paths = std::vector<Path>;

std::vector<std::string> texts(const SidebarModel& model) {
    std::vector<std::string> out;
    for (const SidebarRow& row : model.rows()) out.push_back(row.text);
    return out;
}

TEST(SidebarModel, RecordingsAddedAtTheEndAreInsertedAboveTheRecentEntries) {
    SidebarModel model;
    const std::vector<preview::RecentMedia> recents{{"file:///r/c.wav", std::nullopt}, {"file:///r/old.wav", std::nullopt}};
    const auto recentsFor = [&] {
        return recentRows(recents, [&](const Path& path) { return model.rowOf(path) >= 0; });
    };
    model.setRecents(recentsFor());
    ASSERT_EQ(texts(model), (std::vector<std::string>{"Recent", "c.wav", "old.wav"}));

    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // The first slice brings the header with it, the next ones only rows;
    // the whole list again changes nothing.
    EXPECT_TRUE(model.appendFiles({"/r/a.wav", "/r/b.mov"}, {}));
    EXPECT_TRUE(model.appendFiles({"/r/a.wav", "/r/b.mov", "/r/c.wav"}, {}));
    EXPECT_FALSE(model.appendFiles({"/r/a.wav", "/r/b.mov", "/r/c.wav"}, {}));
    EXPECT_FALSE(model.setFiles({"/r/a.wav", "/r/b.mov", "/r/c.wav"}, {}));
    ASSERT_EQ(inserted.size(), 2);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 2);
    EXPECT_EQ(inserted[1][1].toInt(), 3);
    EXPECT_EQ(inserted[1][2].toInt(), 3);
    EXPECT_EQ(removed.size(), 0);
    // c.wav is in the session now: its recent entry goes, alone.
    EXPECT_TRUE(model.setRecents(recentsFor()));
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 5);
    EXPECT_EQ(removed[0][2].toInt(), 5);
    EXPECT_EQ(texts(model), (std::vector<std::string>{"Recordings", "a.wav", "b.mov", "c.wav", "Recent", "old.wav"}));
    EXPECT_EQ(model.rows()[2].symbol, "film");
    EXPECT_EQ(model.rowOf(Path("/r/c.wav")), 3);
    EXPECT_EQ(model.rowOf(model.rows()[5]), 5);
    EXPECT_EQ(reset.size(), 0);
}

TEST(SidebarModel, ARemovedRecordingIsOneRemovalAndTheRowsAfterItMoveUp) {
    SidebarModel model;
    model.setFiles({"/r/a.wav", "/r/b.wav", "/r/c.wav", "/r/d.wav"}, {});
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    model.setFiles({"/r/a.wav", "/r/c.wav", "/r/d.wav"}, {});
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 2);
    EXPECT_EQ(removed[0][2].toInt(), 2);
    EXPECT_EQ(inserted.size(), 0);
    EXPECT_EQ(model.rowOf(Path("/r/b.wav")), -1);
    EXPECT_EQ(model.rowOf(Path("/r/d.wav")), 3);
    // The last one goes with its header; a new one brings it back.
    model.setFiles({}, {});
    EXPECT_TRUE(model.rows().empty());
    EXPECT_EQ(model.rowOf(Path("/r/a.wav")), -1);
    model.setFiles({"/r/e.wav"}, {});
    EXPECT_EQ(texts(model), (std::vector<std::string>{"Recordings", "e.wav"}));
    EXPECT_EQ(model.rowOf(Path("/r/e.wav")), 1);
}

TEST(SidebarModel, ARecordingReadAsSoundAloneChangesOnlyItsSymbol) {
    SidebarModel model;
    model.setFiles({"/r/a.wav", "/r/voice.mp4"}, {});
    ASSERT_EQ(model.rows()[2].symbol, "film");
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const KnownVideos known{{"/r/voice.mp4", false}};
    model.updateSymbol("/r/voice.mp4", known);
    model.updateSymbol("/r/voice.mp4", known);
    EXPECT_EQ(model.rows()[2].symbol, "waveform");
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 2);
    // Listed again later (removed, handed over anew), it keeps what was read.
    model.setFiles({}, known);
    model.setFiles({"/r/voice.mp4"}, known);
    EXPECT_EQ(model.rows()[1].symbol, "waveform");
}

}  // namespace
}  // namespace bc::window
