// The Settings window over the real preferences store.
#include <QDialog>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "BrindlecoveDirect/Housekeeping/SettingsWindow.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;
using Kind = models::DownloadState::Phase::Kind;

// Exercises the Settings window against the fixture's preferences store, model and downloads,
// reading the widgets directly through the window's accessors. Changes are checked both ways: a
// write to the store must show in the form, and a user's choice must reach the store and the
// model. Buttons that remove or release something depend on pending work and ask for confirmation
// first, so those tests also follow the question dialog and the tasks behind it. Layout tests show
// the window and pump events before they measure anything.
class SettingsTest : public ViewsFixture {
protected:
    // Builds a new window over the shared model and preferences, and the caller owns it. What a
    // test sets up before this call is what the form finds when it is built, so the order matters.
    std::unique_ptr<housekeeping::SettingsWindow> settings() {
        housekeeping::SettingsHooks hooks;
        // A fixed size in place of a real model folder. In decimal megabytes, 584,500,000 bytes
        // read as 584.5 MB, the text the Enhance row is checked for.
        hooks.installedSize = [] { return std::int64_t{584'500'000}; };
        return std::make_unique<housekeeping::SettingsWindow>(model->preview(), model->desk(), model->housekeeping(), preferences,
                                                        executor, hooks);
    }
};

TEST_F(SettingsTest, FirstLaunchShowsTheDefaults) {
    auto form = settings();
    EXPECT_EQ(form->defaultModelBox()->currentText(), QStringLiteral("Studio · Recommended"));
    EXPECT_TRUE(form->polishToggle()->isChecked());
    EXPECT_EQ(form->strengthBox()->currentText(), QStringLiteral("Standard"));
    // The escape is the true minus sign, not a hyphen, and the comparison fails if the two are
    // mixed up.
    EXPECT_EQ(form->targetBox()->currentText(), QStringLiteral("Podcast · \u221216 LUFS"));
    EXPECT_EQ(form->formatBox()->currentText(), QStringLiteral("WAV · 48 kHz Float32"));
    EXPECT_TRUE(form->rememberToggle()->isChecked());
    EXPECT_TRUE(form->autoReleaseToggle()->isChecked());
    EXPECT_FALSE(form->revealToggle()->isChecked());
    EXPECT_FALSE(form->notifyToggle()->isChecked());
    // isHidden() is asked because this form is never shown. isVisible() would be false for every
    // widget in it and prove nothing.
    EXPECT_TRUE(form->removeEnhanceButton()->isHidden());
    EXPECT_TRUE(form->deletePartialButton()->isHidden());
}

TEST_F(SettingsTest, ClosesWithItsButtonEscapeAndCtrlW) {
    // One window serves all three ways, so each close must also leave it fit to be shown again.
    auto form = settings();
    const std::function<void(housekeeping::SettingsWindow&)> ways[] = {
        [](housekeeping::SettingsWindow& w) { w.closeButton()->click(); },
        [](housekeeping::SettingsWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); },
        [](housekeeping::SettingsWindow& w) { QTest::keyClick(&w, Qt::Key_W, Qt::ControlModifier); },
    };
    int way = 0;
    for (const auto& close : ways) {
        SCOPED_TRACE(way++);
        form->show();
        // Key shortcuts of a window work only while it is the active one, so it is made active
        // before the keys are sent.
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
    // Written straight to the store, past the form, which must pick up the change by itself.
    preferences.setText("audioFormat", "m4a");
    EXPECT_EQ(form->formatBox()->currentText(), QStringLiteral("M4A · 48 kHz AAC"));
    preferences.setText("audioFormat", "flac");  // not one of the four: no row, value kept
    EXPECT_EQ(form->formatBox()->currentIndex(), -1);
    EXPECT_EQ(preferences.text("audioFormat"), "flac");

    form->revealToggle()->click();
    EXPECT_EQ(preferences.boolValue("revealAfterExport"), true);
    form->formatBox()->setCurrentIndex(2);
    // Qt sends activated only when a user picks a row, not for setCurrentIndex, so the test sends
    // it to stand for the user's choice.
    emit form->formatBox()->activated(2);
    EXPECT_EQ(preferences.text("audioFormat"), "opus");
    EXPECT_EQ(model->desk().audioFormat(), "opus");

    // Remembering off forgets the recents for good, and leaves nothing to
    // clear until it is on again.
    preferences.setData("recentMedia", "[]");
    EXPECT_TRUE(form->clearRecentsButton()->isEnabled());
    form->rememberToggle()->click();
    EXPECT_FALSE(preferences.contains("recentMedia"));
    EXPECT_TRUE(model->preview().recents().empty());
    EXPECT_FALSE(form->clearRecentsButton()->isEnabled());
    form->rememberToggle()->click();
    // The button follows the switch and not the list: it is enabled again although the recents
    // were just forgotten.
    EXPECT_TRUE(form->clearRecentsButton()->isEnabled());
}

TEST_F(SettingsTest, DefaultModelSwitchesTheWindowOnlyWithoutAPreparedRecording) {
    auto form = settings();
    // Row 2 is Fast and row 0 is Studio, as the stored values below show.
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
    // The new default is stored, but the prepared recording keeps the model it was opened with.
    // Only later sessions or an empty window take up the default.
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::fast);
}

TEST_F(SettingsTest, ARefusedNotificationTurnsTheSwitchOffWithItsSentence) {
    fakes.permission = housekeeping::NotificationPermission::refused;
    auto form = settings();
    form->notifyToggle()->click();
    // The answer arrives from a task, so the test waits for the error first and then lets the
    // widgets catch up.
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

    // A queued job is enough to block both removing Enhance and releasing the cache, and the
    // tooltip gives the reason.
    auto job = enqueue("Long.wav");
    pump();
    EXPECT_FALSE(form->removeEnhanceButton()->isEnabled());
    EXPECT_FALSE(form->releaseCacheButton()->isEnabled());
    EXPECT_EQ(form->removeEnhanceButton()->toolTip(), QStringLiteral("Wait for the current cleaning or exports to finish."));
    model->queue().cancel();
    // Opening the gate at the job's prepare step lets the canceled job end. The buttons are
    // checked only once the queue says it has stopped.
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
    // The form is already built here, so it has to be told of the new phase through the signal.
    // The installed phase at the top was set before the form existed and needed none.
    emit downloads->changed(models::DownloadState::Field::phase);
    EXPECT_TRUE(form->removeEnhanceButton()->isHidden());
    EXPECT_FALSE(form->deletePartialButton()->isHidden());
}

TEST_F(SettingsTest, TheEnhanceBlockFollowsTheSettingsABuildWithoutItUses) {
    struct Case {
        const char* name;
        bool canDownload;
        bool enhanceFirst;
    };
    for (const Case c : {Case{"offered", true, true}, Case{"not in this build", false, false}}) {
        SCOPED_TRACE(c.name);
        // Set before the form is built, since this decides where the Enhance block is placed.
        downloads->canDownload_ = c.canDownload;
        auto form = settings();
        form->show();
        pump();
        QLabel* title = nullptr;
        int titles = 0;
        // The title is found by its text among all labels. Counting the matches also catches a
        // form that has the block in both places.
        for (QLabel* label : form->findChildren<QLabel*>())
            if (label->text().startsWith(QStringLiteral("Enhance ("))) {
                title = label;
                ++titles;
            }
        ASSERT_EQ(titles, 1) << "one Enhance block";
        // Not installed, nothing paused: no removal row anywhere.
        for (QPushButton* button : form->findChildren<QPushButton*>())
            EXPECT_FALSE(button->isVisible() && (button->text().startsWith(QStringLiteral("Remove Enhance")) ||
                                                 button->text() == QStringLiteral("Delete Partial Download")))
                << button->text().toStdString();
        // All three positions are mapped to the form, because widgets with different parents
        // cannot be compared by their own y. A smaller y is higher up: an offered Enhance stands
        // above the default model, otherwise it comes below the recents.
        const int enhanceAt = title->mapTo(form.get(), QPoint(0, 0)).y();
        const int modelAt = form->defaultModelBox()->mapTo(form.get(), QPoint(0, 0)).y();
        const int recentsAt = form->clearRecentsButton()->mapTo(form.get(), QPoint(0, 0)).y();
        EXPECT_EQ(enhanceAt < modelAt, c.enhanceFirst);
        EXPECT_EQ(enhanceAt > recentsAt, !c.enhanceFirst);
    }
}

TEST_F(SettingsTest, OpensOverTheMainWindowWithinTheScreenAndScrollsWhatDoesNotFit) {
    QWidget main;
    // The form is handed no pointer to this window, so the name is set before the form is built.
    main.setObjectName(QStringLiteral("mainWindow"));
    const QRect room = main.screen()->availableGeometry();
    // Placed off the middle on purpose. On a screen 1200 wide it starts at 400 and is 600 wide, so
    // its centre is at 700 and not at the screen's 600, and a form centred on the screen would
    // fail.
    main.setGeometry(room.left() + room.width() / 3, room.top() + 40, room.width() / 2, room.height() / 2);
    main.show();
    pump();
    auto form = settings();
    form->show();
    pump();
    const QRect frame = form->frameGeometry();
    // Centred over the main window as far as the screen allows, never past
    // its edges.
    EXPECT_NEAR(frame.center().x(), std::min(main.frameGeometry().center().x(), room.right() - frame.width() / 2), 2);
    EXPECT_TRUE(room.contains(frame)) << "at " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                      << frame.height() << " on " << room.width() << "x" << room.height();
    // As tall as the form, or as the screen lets it be; what is left scrolls.
    const int wanted = form->wantedHeight();
    // At least 48 pixels of the screen's height stay free. With 800 available, a form wanting 900
    // gets 752 and scrolls, while one wanting 600 gets its 600.
    EXPECT_EQ(form->height(), std::min(wanted, room.height() - 48));
    QScrollBar* bar = form->scrollArea()->verticalScrollBar();
    // Whether this part runs depends on the screen the test has. On a tall one the whole form fits
    // and there is nothing to scroll.
    if (wanted > form->height()) {
        EXPECT_GT(bar->maximum(), 0);
        bar->setValue(bar->maximum());
        pump();
        const QRect shown(form->scrollArea()->viewport()->mapTo(form.get(), QPoint(0, 0)),
                          form->scrollArea()->viewport()->size());
        const QRect recents(form->clearRecentsButton()->mapTo(form.get(), QPoint(0, 0)),
                            form->clearRecentsButton()->size());
        EXPECT_TRUE(shown.intersects(recents)) << "the last rows can be scrolled to";
    }
    EXPECT_TRUE(form->closeButton()->isVisible());
    // The lower edge of the Close button must lie inside the window even when the rows above it
    // scroll.
    EXPECT_LE(form->closeButton()->mapTo(form.get(), QPoint(0, form->closeButton()->height())).y(), form->height());
}

TEST_F(SettingsTest, ReleaseAudioCacheAsksFirstNamingTheSizeAndItsNoteFollowsIdleUnloading) {
    auto form = settings();
    form->show();
    pump();
    EXPECT_TRUE(form->cacheNote()->text().contains(QStringLiteral("two idle minutes")));
    // The note may promise a release after idle minutes only while the automatic release is on.
    // Switching it back restores the sentence and the default for the rest of the test.
    form->autoReleaseToggle()->click();
    pump();
    EXPECT_FALSE(form->cacheNote()->text().contains(QStringLiteral("idle")));
    form->autoReleaseToggle()->click();
    pump();
    EXPECT_TRUE(form->cacheNote()->text().contains(QStringLiteral("two idle minutes")));

    struct Case {
        const char* name;
        std::function<void(QDialog*)> answer;
        int clears;
    };
    // The number is the running total of clears, not the count for one case, so the case that
    // really releases must stay last. Return giving 0 shows that the destructive button is not the
    // default.
    const Case cases[] = {
        {"Escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, 0},
        {"Return", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Return); }, 0},
        {"Release",
         [](QDialog* d) {
             for (QAbstractButton* button : d->findChildren<QAbstractButton*>())
                 if (button->text() == QStringLiteral("Release Audio Cache")) button->click();
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form->releaseCacheButton()->click();
        runFor([&] { return form->confirmation() != nullptr; });
        pump();
        QDialog* question = form->confirmation();
        ASSERT_NE(question, nullptr);
        auto* box = qobject_cast<QMessageBox*>(question);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("Release the audio cache?"));
        EXPECT_TRUE(box->informativeText().contains(QStringLiteral("182 MB"))) << box->informativeText().toStdString();
        // Nothing may be cleared while the question is still open.
        EXPECT_EQ(fakes.cacheClears.load(), 0);
        c.answer(question);
        // The old question has to be gone before the next round, or that round would find it and
        // take it for its own. settle() then lets a release that was started finish before the
        // clears are counted.
        runFor([&] { return form->confirmation() == nullptr; });
        settle();
        EXPECT_EQ(fakes.cacheClears.load(), c.clears);
    }
    EXPECT_EQ(model->preview().status(), "Audio cache released. Open or select a recording to continue.");
}

}  // namespace
}  // namespace bc::testing
