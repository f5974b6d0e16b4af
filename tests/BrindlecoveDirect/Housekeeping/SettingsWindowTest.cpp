// The Settings window over the real preferences store.
#include <QDialog>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "BrindlecoveDirect/Housekeeping/SettingsWindow.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;
using Kind = DownloadState::Phase::Kind;

class SettingsTest : public ViewsFixture {
protected:
    std::unique_ptr<views::SettingsWindow> settings() {
        views::SettingsHooks hooks;
        hooks.installedSize = [] { return std::int64_t{584'500'000}; };
        return std::make_unique<views::SettingsWindow>(model->preview(), model->desk(), model->housekeeping(), preferences,
                                                        executor, hooks);
    }
};

TEST_F(SettingsTest, FirstLaunchShowsTheDefaults) {
    auto form = settings();
    EXPECT_EQ(form->defaultModelBox()->currentText(), QStringLiteral("Studio · Recommended"));
    EXPECT_TRUE(form->polishToggle()->isChecked());
    EXPECT_EQ(form->strengthBox()->currentText(), QStringLiteral("Standard"));
    EXPECT_EQ(form->targetBox()->currentText(), QStringLiteral("Podcast · \u221216 LUFS"));
    EXPECT_EQ(form->formatBox()->currentText(), QStringLiteral("WAV · 48 kHz Float32"));
    EXPECT_TRUE(form->rememberToggle()->isChecked());
    EXPECT_TRUE(form->autoReleaseToggle()->isChecked());
    EXPECT_FALSE(form->revealToggle()->isChecked());
    EXPECT_FALSE(form->notifyToggle()->isChecked());
    EXPECT_TRUE(form->removeEnhanceButton()->isHidden());
    EXPECT_TRUE(form->deletePartialButton()->isHidden());
}

TEST_F(SettingsTest, ClosesWithItsButtonEscapeAndCtrlW) {
    auto form = settings();
    const std::function<void(views::SettingsWindow&)> ways[] = {
        [](views::SettingsWindow& w) { w.closeButton()->click(); },
        [](views::SettingsWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); },
        [](views::SettingsWindow& w) { QTest::keyClick(&w, Qt::Key_W, Qt::ControlModifier); },
    };
    int way = 0;
    for (const auto& close : ways) {
        SCOPED_TRACE(way++);
        form->show();
        QApplication::setActiveWindow(form.get());
        pump();
        ASSERT_TRUE(form->isVisible());
        close(*form);
        pump();
        EXPECT_FALSE(form->isVisible());
    }
}

TEST_F(SettingsTest, OutsideWritesShowAndUserChangesAreStored) {
    auto form = settings();
    preferences.setText("audioFormat", "m4a");
    EXPECT_EQ(form->formatBox()->currentText(), QStringLiteral("M4A · 48 kHz AAC"));
    preferences.setText("audioFormat", "flac");  // not one of the four: no row, value kept
    EXPECT_EQ(form->formatBox()->currentIndex(), -1);
    EXPECT_EQ(preferences.text("audioFormat"), "flac");

    form->revealToggle()->click();
    EXPECT_EQ(preferences.boolValue("revealAfterExport"), true);
    form->formatBox()->setCurrentIndex(2);
    emit form->formatBox()->activated(2);
    EXPECT_EQ(preferences.text("audioFormat"), "opus");
    EXPECT_EQ(model->desk().audioFormat(), "opus");

    // Remembering off forgets the recents for good.
    preferences.setData("recentMedia", "[]");
    form->rememberToggle()->click();
    EXPECT_FALSE(preferences.contains("recentMedia"));
    EXPECT_TRUE(model->preview().recents().empty());
}

TEST_F(SettingsTest, DefaultModelSwitchesTheWindowOnlyWithoutAPreparedRecording) {
    auto form = settings();
    form->defaultModelBox()->setCurrentIndex(2);
    emit form->defaultModelBox()->activated(2);
    EXPECT_EQ(preferences.text("defaultCleanupModel"), "fast");
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::fast);

    const auto url = file("Talk.wav");
    describe(url);
    openReady(url);
    form->defaultModelBox()->setCurrentIndex(0);
    emit form->defaultModelBox()->activated(0);
    EXPECT_EQ(preferences.text("defaultCleanupModel"), "studio");
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::fast);
}

TEST_F(SettingsTest, ARefusedNotificationTurnsTheSwitchOffWithItsSentence) {
    fakes.permission = NotificationPermission::refused;
    auto form = settings();
    form->notifyToggle()->click();
    runFor([&] { return model->housekeeping().notificationError().has_value(); });
    pump();
    EXPECT_FALSE(form->notifyToggle()->isChecked());
    EXPECT_FALSE(form->notificationErrorLabel()->isHidden());
    EXPECT_EQ(form->notificationErrorLabel()->text().toStdString(), *model->housekeeping().notificationError());
}

TEST_F(SettingsTest, EnhanceRowsByPhaseAndRemovalWaitsForWork) {
    downloads->setPhase(Kind::installed);
    auto form = settings();
    EXPECT_FALSE(form->removeEnhanceButton()->isHidden());
    EXPECT_EQ(form->installedSizeLabel()->text(), QStringLiteral("584.5 MB"));
    EXPECT_TRUE(form->removeEnhanceButton()->isEnabled());

    auto job = enqueue("Long.wav");
    pump();
    EXPECT_FALSE(form->removeEnhanceButton()->isEnabled());
    EXPECT_FALSE(form->releaseCacheButton()->isEnabled());
    EXPECT_EQ(form->removeEnhanceButton()->toolTip(), QStringLiteral("Wait for the current cleaning or exports to finish."));
    model->queue().cancel();
    fakes.gates.hold("export-prepare:" + job->request().source.string())->open();
    runFor([&] { return !model->queue().isRunning(); });
    pump();
    EXPECT_TRUE(form->removeEnhanceButton()->isEnabled());

    form->removeEnhanceButton()->click();
    ASSERT_NE(form->confirmation(), nullptr);
    QTest::keyClick(static_cast<QWidget*>(form->confirmation()), Qt::Key_Escape);  // cancel: nothing removed
    pump();
    EXPECT_EQ(downloads->removals, 0);

    downloads->setPhase(Kind::paused);
    emit downloads->changed(DownloadState::Field::phase);
    EXPECT_TRUE(form->removeEnhanceButton()->isHidden());
    EXPECT_FALSE(form->deletePartialButton()->isHidden());
}

}  // namespace
}  // namespace bc::testing
