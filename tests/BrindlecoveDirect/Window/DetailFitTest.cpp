// How the recording's rows share the column's height.
#include <gtest/gtest.h>

#include "BrindlecoveDirect/Window/DetailFit.h"

namespace bc::window {
namespace {

// Rows as the application's font lays them out (DejaVu Sans 10).
DetailRows video() { return {40, 0, true, 20, 30, 76, 24, 0}; }
DetailRows audio() {
    DetailRows rows = video();
    rows.picture = false;
    return rows;
}

// The height the natural rows take, the picture at its ideal.
int neededOf(const DetailRows& rows) {
    int available = 1000;
    while (fitDetail(rows, available - 1).pictureHeight >= kPictureIdeal && available > 0) --available;
    return available;
}

TEST(DetailFitTest, RoomyColumnsKeepTheNaturalRowsAndGiveThePictureTheRest) {
    struct Case {
        const char* name;
        DetailRows rows;
        int available;
        int picture;
    };
    const Case cases[] = {
        {"audio", audio(), 700, 0},
        {"video, room to spare", video(), 900, kPictureCeiling},
        {"video, just the ideal", video(), neededOf(video()), kPictureIdeal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DetailFit fit = fitDetail(c.rows, c.available);
        EXPECT_EQ(fit.margin, 24);
        EXPECT_EQ(fit.spacing, 18);
        EXPECT_EQ(fit.waveformHeight, kWaveformNatural);
        EXPECT_TRUE(fit.caption);
        EXPECT_EQ(fit.pictureHeight, c.picture);
        EXPECT_LE(fit.needed, c.available);
    }
}

TEST(DetailFitTest, TheSmallestWindowKeepsPictureWaveformAndTransportInView) {
    // 868×560 while an export runs: the column under the banner, above the
    // status bar, with the export result under the scrub bar.
    DetailRows rows = video();
    rows.notices = 38;
    const DetailFit fit = fitDetail(rows, 390);
    EXPECT_LE(fit.needed, 390);
    EXPECT_GE(fit.pictureHeight, kPictureFloor);
    EXPECT_GE(fit.waveformHeight, kWaveformFloor);
    EXPECT_EQ(fit.margin, 12);
    EXPECT_EQ(fit.spacing, 8);
}

TEST(DetailFitTest, MoreHeightNeverTakesRoomAwayAndFitsWheneverTheFloorsDo) {
    for (const DetailRows& rows : {video(), audio()}) {
        DetailFit before = fitDetail(rows, 200);
        for (int available = 201; available <= 900; ++available) {
            SCOPED_TRACE(available);
            const DetailFit fit = fitDetail(rows, available);
            EXPECT_GE(fit.pictureHeight, before.pictureHeight);
            EXPECT_GE(fit.waveformHeight, before.waveformHeight);
            EXPECT_GE(fit.spacing, before.spacing);
            EXPECT_GE(fit.caption, before.caption);
            EXPECT_TRUE(fit.needed <= available || (fit.waveformHeight == kWaveformFloor && !fit.caption &&
                                                    (!rows.picture || fit.pictureHeight == kPictureFloor)));
            before = fit;
        }
    }
}

}  // namespace
}  // namespace bc::window
