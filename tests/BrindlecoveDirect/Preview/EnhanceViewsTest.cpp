/*
 * Tests the Enhance download's status line and its offer dialog as widgets, on a real
 * WorkspaceModel whose playback and downloads are fakes. ModelFixture builds that model with a
 * preferences file in a temporary folder. The status test moves the fake download through its
 * phases and reads bar, text and button after each; the offer test sends keys to the open dialog
 * and counts its accepted and rejected signals.
 */
#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"
#include "BrindlecoveDirect/Preview/EnhanceViews.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "platform/desktop/Preferences.h"
#include "BrindlecoveDirect/support/WindowFakes.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace bc::preview {
namespace {

struct ModelFixture {
    // Declared first and so destroyed last: the preferences file lives in this folder, and the
    // model uses it until it is gone.
    QTemporaryDir folder;
    toolkit::QtMainExecutor executor;
    // The model takes ownership of both fakes through unique_ptr; the raw pointers are for the
    // tests and end with the model.
    testing::FakePlayback* playback = new testing::FakePlayback;
    testing::FakeDownloads* downloads = new testing::FakeDownloads;
    std::unique_ptr<workspace::WorkspaceModel> model;
    ModelFixture() {
        workspace::WorkspaceServices services = testing::quietServices();
        services.preferences = &Preferences::forFile(folder.filePath(QStringLiteral("preferences.json")).toStdString());
        model = std::make_unique<workspace::WorkspaceModel>(executor, std::unique_ptr<playback::PreviewPlayback>(playback),
                                                 std::unique_ptr<models::DownloadState>(downloads), std::move(services));
    }
};

TEST(EnhanceStatusView, FollowsThePhaseAndPausesDirectly) {
    ModelFixture f;
    EnhanceStatusView view(f.model->preview());
    view.show();
    using Kind = models::DownloadState::Phase::Kind;
    // Set before setPhase, because the view is checked straight after that call.
    f.downloads->connecting_ = true;
    f.downloads->setPhase(Kind::downloading);
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator.
    EXPECT_EQ(view.bar()->maximum(), 0) << "indeterminate while starting";
    EXPECT_EQ(view.bar()->accessibleName(), QStringLiteral("Starting the Enhance download"));
    EXPECT_EQ(view.line()->text(), QStringLiteral("Starting the download… (584.5 MB)"));
    ASSERT_TRUE(view.button()->isVisible());
    EXPECT_EQ(view.button()->text(), QStringLiteral("Pause"));
    view.button()->click();
    EXPECT_EQ(f.downloads->calls.back(), "pause");

    f.downloads->connecting_ = false;
    // Just over half of 584,543,401 bytes, so the bar of 1,000 stands at 500 even if the fraction
    // is cut off; one byte less would then give 499.
    f.downloads->received_ = 292'271'701;
    f.downloads->setPhase(Kind::paused);
    EXPECT_EQ(view.bar()->maximum(), 1000);
    EXPECT_EQ(view.bar()->value(), 500);
    EXPECT_EQ(view.button()->text(), QStringLiteral("Resume"));
    f.downloads->setPhase(Kind::verifying);
    EXPECT_FALSE(view.button()->isVisible()) << "no Pause while verifying";
    EXPECT_EQ(view.bar()->accessibleName(), QStringLiteral("Preparing Enhance"));
    f.downloads->phase_.message = "A failure\nof two lines & <b>markup</b>";
    f.downloads->setPhase(Kind::failed);
    EXPECT_EQ(view.line()->text(), QStringLiteral("A failure\nof two lines & <b>markup</b>"));
    // Plain text keeps the angle brackets of a message visible as characters, where rich text
    // would turn them into formatting.
    EXPECT_EQ(view.line()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(view.line()->wordWrap());
    EXPECT_EQ(view.button()->text(), QStringLiteral("Try Again"));
}

TEST(EnhanceOfferView, ReturnDownloadsAndEscapeSaysNotNow) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        ModelFixture f;
        QWidget window;
        window.show();
        auto* offer = new EnhanceOfferView(f.model->preview(), 584'543'401, &window);
        QSignalSpy accepted(offer, &QDialog::accepted);
        QSignalSpy rejected(offer, &QDialog::rejected);
        // open() returns at once, unlike exec(), so the test can go on to send the key.
        offer->open();
        // Focus on "Not Now" must not make Return mean it.
        offer->notNowButton()->setFocus();
        QTest::keyClick(offer, key);
        EXPECT_EQ(accepted.count(), key == Qt::Key_Return ? 1 : 0);
        EXPECT_EQ(rejected.count(), key == Qt::Key_Escape ? 1 : 0);
        EXPECT_EQ(offer->accessibleName(), QStringLiteral("Enhance"));  // as a sheet names itself
        // Deleted while window and model still exist; this also takes it off the parent's list of
        // children, so the window does not delete it again.
        delete offer;
    }
}

}  // namespace
}  // namespace bc::preview
