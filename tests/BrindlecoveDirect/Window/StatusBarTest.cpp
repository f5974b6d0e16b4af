// The status bar over the real session, player and queue: a ready line
// shows only while it is true.
#include <QLabel>
#include <QProgressBar>

#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/Window/StatusBar.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {

class StatusBarTest : public ViewsFixture {};

TEST_F(StatusBarTest, PlayingHidesTheInvitationAndARunningExportShowsItsProgress) {
    const auto url = file("Talk.wav");
    describe(url);
    openReady(url);
    window::StatusBar bar(model->preview(), model->desk(), &window);
    // The bar's own text from before playback is kept, so the later checks ask for this very line
    // to come back rather than for fixed wording.
    const QString ready = bar.text()->text();
    EXPECT_TRUE(ready.contains(QStringLiteral("Press Space"))) << ready.toStdString();

    model->preview().playback().play();
    pump();
    EXPECT_TRUE(bar.text()->text().isEmpty()) << bar.text()->text().toStdString();
    EXPECT_TRUE(bar.check()->isHidden()) << "no check mark beside an empty line";
    // Hiding happens in the bar alone: the model still holds the same status while the bar is
    // empty, which is how the line can return on pause without being set again.
    EXPECT_EQ(model->preview().status(), ready.toStdString()) << "the line itself stands";
    model->preview().playback().pause();
    pump();
    EXPECT_EQ(bar.text()->text(), ready);
    EXPECT_FALSE(bar.check()->isHidden());

    // The preview is paused here, so the ready line would be showing if the export did not take
    // its place.
    auto job = enqueue("Other.wav");
    // The run stops while the job is still preparing, a stage with no share to measure, hence the
    // spinner.
    runFor([&] { return job->state() == ExportJob::State::preparing; });
    pump();
    EXPECT_EQ(bar.text()->text(), QStringLiteral("Exporting Other.wav · Reading and preparing audio…"));
    EXPECT_FALSE(bar.spinner()->isHidden());
    EXPECT_TRUE(bar.check()->isHidden());

    finishExports();
    pump();
    EXPECT_EQ(bar.text()->text(), ready);
    EXPECT_FALSE(bar.check()->isHidden());
}

}  // namespace
}  // namespace bc::testing
