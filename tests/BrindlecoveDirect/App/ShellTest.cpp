/*
 * Drives a whole Shell from outside: Qt key, drag and drop events go to its window, and the checks
 * read what reached the playback fake, the preview model or the menus. The playback fake logs
 * calls by name, and tests change the player's state by writing the fake's fields and then calling
 * set with the field that changed. ShellFixture builds the usual shell, while the recents test
 * builds its own because its preferences must be filled first. The update tests check the alert's
 * wording as a plain function of its inputs, then follow one check through to a visible message
 * box. Widgets, focus and event delivery all need a QApplication to exist.
 */
#include "BrindlecoveDirect/App/MenuBar.h"
#include "BrindlecoveDirect/App/Shell.h"
#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"
#include "BrindlecoveDirect/Window/DetailView.h"
#include "BrindlecoveDirect/Window/WorkspaceWindow.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "platform/desktop/Preferences.h"
#include "BrindlecoveDirect/support/WindowFakes.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QDropEvent>
#include <QUrl>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace bc::app {
namespace {

// Members are destroyed in reverse order, so the shell goes first, while the executor it refers to
// and the folder holding its preferences still exist. Keep shell declared last.
struct ShellFixture {
    QTemporaryDir folder;
    toolkit::QtMainExecutor executor;
    // Raw pointers to objects that the constructor hands to the Shell in unique_ptrs. They let a
    // test reach into the fakes, are valid only while shell is alive, and must not be deleted
    // here.
    testing::FakePlayback* playback = new testing::FakePlayback;
    testing::FakeDownloads* downloads = new testing::FakeDownloads;
    std::unique_ptr<Shell> shell;
    ShellFixture() {
        workspace::WorkspaceServices services = testing::quietServices();
        // Preferences go to a file in this fixture's own temporary folder, so a test neither reads
        // nor changes the settings of whoever runs it, and no state carries over from one fixture
        // to the next. The services take a pointer to the object, not a copy.
        services.preferences = &Preferences::forFile(folder.filePath(QStringLiteral("preferences.json")).toStdString());
        ShellOptions options;
        options.resources = BRINDLECOVE_SOURCE_DIR "/resources";
        shell = std::make_unique<Shell>(executor, std::unique_ptr<playback::PreviewPlayback>(playback),
                                        std::unique_ptr<models::DownloadState>(downloads), std::move(services), options);
        shell->show();
        // Focus inside a window counts for the application only while that window is active.
        // Without this, setFocus on a child would not make it QApplication::focusWidget, and the
        // key tests depend on that.
        QApplication::setActiveWindow(&shell->window());
    }
    // The fields are written before set is called, so whatever reacts to the change already sees a
    // ready recording of length 30. The menu test relies on this, expecting new enabled states as
    // soon as this returns.
    void makeReady() {
        playback->ready_ = true;
        playback->duration_ = 30;
        playback->set(playback::PreviewPlayback::Field::ready);
    }
    // True if "play" occurs anywhere in the log since it was last cleared. Clear playback->calls
    // between two checks, or the earlier play answers for the later one.
    bool played() const {
        return std::count(playback->calls.begin(), playback->calls.end(), std::string("play")) > 0;
    }
};

TEST(Shell, SpacePlaysFromTheListAndTheWaveformButPressesAFocusedButton) {
    ShellFixture f;
    window::WorkspaceWindow& window = f.shell->window();
    // Not ready: Space does nothing anywhere.
    window.sidebar()->setFocus();
    QTest::keyClick(window.sidebar(), Qt::Key_Space);
    EXPECT_FALSE(f.played());

    f.makeReady();
    QTest::keyClick(window.sidebar(), Qt::Key_Space);
    EXPECT_TRUE(f.played()) << "the list";
    // An empty log and a stopped player mean that a "play" found after the next key press can only
    // come from the waveform.
    f.playback->calls.clear();
    f.playback->isPlaying_ = false;

    QWidget* waveform = reinterpret_cast<QWidget*>(window.detail()->waveform());
    waveform->setFocus();
    QTest::keyClick(waveform, Qt::Key_Space);
    EXPECT_TRUE(f.played()) << "the waveform";
    f.playback->calls.clear();

    // A button the keyboard moved to takes Space itself: the loop toggle
    // toggles, nothing plays.
    QToolButton* loop = window.detail()->loopButton();
    // Passing the Tab reason makes the focus arrive as it does for a keyboard user, not as after a
    // mouse click.
    loop->setFocus(Qt::TabFocusReason);
    QTest::keyClick(loop, Qt::Key_Space);
    EXPECT_FALSE(f.played());
    // Compares the entire log, so a second toggle or any additional player call fails here too.
    EXPECT_EQ(f.playback->calls, (std::vector<std::string>{"setLoop"}));
}

// The recents are stored before the Shell is constructed, which ShellFixture does not allow
// because it builds its shell in its constructor.
TEST(Shell, RecentEntriesOpenOnlyWhenPressed) {
    QTemporaryDir media;
    std::vector<std::filesystem::path> files;
    for (const char* name : {"one.wav", "two.wav"}) {
        files.push_back(std::filesystem::path(media.path().toStdString()) / name);
        // The stream is a temporary, so each file is written and closed by the end of the
        // statement and exists on disk before a bookmark is made for it.
        std::ofstream(files.back()) << name;
    }
    auto& preferences = Preferences::forFile(media.filePath(QStringLiteral("preferences.json")).toStdString());
    preferences.setData("recentMedia", preview::encodeRecents({{preview::fileURLText(files[0]), preview::makeBookmark(files[0])},
                                                      {preview::fileURLText(files[1]), preview::makeBookmark(files[1])}}));
    toolkit::QtMainExecutor executor;
    workspace::WorkspaceServices services = testing::quietServices();
    services.preferences = &preferences;
    ShellOptions options;
    options.resources = BRINDLECOVE_SOURCE_DIR "/resources";
    Shell shell(executor, std::make_unique<testing::FakePlayback>(), std::make_unique<testing::FakeDownloads>(),
                std::move(services), options);
    shell.show();
    QApplication::setActiveWindow(&shell.window());
    QListView* list = shell.window().sidebar();
    list->setFocus();
    list->setCurrentIndex(list->model()->index(0, 0));
    // Down through both entries and back: the cursor moves, nothing opens.
    for (auto key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}) QTest::keyClick(list, key);
    EXPECT_EQ(list->currentIndex().data().toString(), QStringLiteral("one.wav"));
    EXPECT_EQ(shell.model().preview().selected(), std::nullopt);
    EXPECT_TRUE(shell.model().preview().files().empty());

    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(shell.model().preview().selected(), files[0]) << "Space presses the entry";
    // Counted from the end, since the recents are the last rows of the list and two.wav was stored
    // last.
    const int second = list->model()->rowCount() - 1;
    list->setCurrentIndex(list->model()->index(second, 0));
    // Making a row current in code opens nothing either: the selection is still the first file
    // until Return is pressed.
    EXPECT_EQ(shell.model().preview().selected(), files[0]);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(shell.model().preview().selected(), files[1]) << "Return presses the entry";
}

TEST(Shell, ADropOpensEachRecordingOnceByItsExactNameAndNothingElse) {
    ShellFixture f;
    const std::string folder = f.folder.path().toStdString();
    // Each \xe9 is one raw byte, which is not valid UTF-8 by itself, so the name survives only if
    // its bytes are carried unchanged from URL to path. The escapes end where they should because
    // neither "t" nor "." is a hex digit.
    for (const std::string name : {"/take \xe9t\xe9.wav", "/x.wav", "/notes.txt"}) std::ofstream(folder + name) << "x";
    // The folder "a" has to exist for a path through "a/.." to resolve on disk. The folder
    // album.wav has a recording's ending, so looking at the name alone would wrongly let it in.
    std::filesystem::create_directories(folder + "/a");
    std::filesystem::create_directories(folder + "/album.wav");
    QMimeData mime;
    // A file manager's URLs: percent-encoded bytes (this name is Latin-1),
    // one file spelled twice, and what the program does not open (a text
    // file, a folder, a web address).
    mime.setUrls({QUrl::fromEncoded(QByteArray::fromStdString("file://" + folder + "/take%20%E9t%E9.wav")),
                  QUrl::fromEncoded(QByteArray::fromStdString("file://" + folder + "/notes.txt")),
                  QUrl::fromEncoded(QByteArray::fromStdString("file://" + folder + "/album.wav")),
                  QUrl(QStringLiteral("https://example.com/talk.wav")),
                  QUrl::fromEncoded(QByteArray::fromStdString("file://" + folder + "/a/../x.wav")),
                  QUrl::fromEncoded(QByteArray::fromStdString("file://" + folder + "/x.wav"))});
    // Qt delivers a drop to the widget the drag entered.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&f.shell->window(), &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&f.shell->window(), &drop);
    // Six URLs give two paths, in the order they were dropped. The text file, the folder and the
    // web address fall away, and "/a/../x.wav" and "/x.wav" come down to the same file, listed
    // once.
    const std::vector<std::filesystem::path> expected{folder + "/take \xe9t\xe9.wav", folder + "/x.wav"};
    EXPECT_EQ(f.shell->model().preview().files(), expected);

    // A drag of only what the program does not open is taken, so that its
    // drop can say what the window takes; a web address alone is no file.
    QMimeData text;
    text.setUrls({QUrl::fromEncoded(QByteArray::fromStdString("file://" + folder + "/notes.txt"))});
    QDragEnterEvent answered(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&f.shell->window(), &answered);
    EXPECT_TRUE(answered.isAccepted());
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.com/talk.wav"))});
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&f.shell->window(), &refused);
    EXPECT_FALSE(refused.isAccepted());

    // The dragged files are read once, when the drag comes in: its moves
    // look at no file again (this one went meanwhile).
    std::ofstream(folder + "/y.wav") << "x";
    QMimeData moving;
    moving.setUrls({QUrl::fromEncoded(QByteArray::fromStdString("file://" + folder + "/y.wav"))});
    QDragEnterEvent entered(QPoint(10, 10), Qt::CopyAction, &moving, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&f.shell->window(), &entered);
    EXPECT_TRUE(entered.isAccepted());
    std::filesystem::remove(folder + "/y.wav");
    for (int x : {20, 30, 40}) {
        QDragMoveEvent move(QPoint(x, 10), Qt::CopyAction, &moving, Qt::LeftButton, Qt::NoModifier);
        // Clears the accepted flag first, so that a true value afterwards can only have been set
        // while the window handled the move.
        move.ignore();
        QApplication::sendEvent(&f.shell->window(), &move);
        EXPECT_TRUE(move.isAccepted()) << "moved to " << x;
    }
    // Ends the drag without a drop, which must also take the highlight off the window.
    QDragLeaveEvent left;
    QApplication::sendEvent(&f.shell->window(), &left);
    EXPECT_FALSE(f.shell->window().dropHighlighted());
}

TEST(Shell, MenuShortcutsFireOnlyWhileEnabled) {
    ShellFixture f;
    MenuBar& menus = f.shell->menus();
    QAction* loop = menus.action(Command::loop);
    QAction* exportRecording = menus.action(Command::exportRecording);
    EXPECT_EQ(loop->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
    EXPECT_EQ(exportRecording->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_E));
    EXPECT_EQ(menus.action(Command::settings)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(menus.action(Command::listenStudio)->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_1));
    EXPECT_FALSE(exportRecording->isEnabled()) << "nothing prepared";
    EXPECT_FALSE(menus.action(Command::compare)->isEnabled());
    // The loop command works with no recording ready, unlike compare and export, so its shortcut
    // reaches the player here.
    QTest::keyClick(&f.shell->window(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(f.playback->calls, (std::vector<std::string>{"setLoop"}));
    EXPECT_TRUE(loop->isChecked()) << "the check follows the player";
    f.makeReady();
    EXPECT_TRUE(menus.action(Command::compare)->isEnabled()) << "recomputed on the player's change";
    EXPECT_TRUE(menus.action(Command::playPause)->isEnabled());
    // Only isStarting_ is set, not isPlaying_: a player that is still starting already has to
    // offer Pause.
    f.playback->isStarting_ = true;
    f.playback->set(playback::PreviewPlayback::Field::isStarting);
    EXPECT_EQ(menus.action(Command::playPause)->text(), QStringLiteral("Pause"));
    // Recents hold only "Clear Recents" after a separator while empty.
    ASSERT_EQ(menus.recentMenu()->actions().size(), 2);
    EXPECT_TRUE(menus.recentMenu()->actions()[0]->isSeparator());
    EXPECT_EQ(menus.recentMenu()->actions()[1]->text(), QStringLiteral("Clear Recents"));
}

TEST(Shell, EveryVisibleEnabledControlIsNamedAndReachedByTab) {
    ShellFixture f;
    // Controls that depend on a ready recording would otherwise be disabled and skipped by the
    // loop below.
    f.makeReady();
    window::WorkspaceWindow& window = f.shell->window();
    // Runs the event loop briefly, so that pending layout and state updates are done before the
    // widgets are collected.
    QTest::qWait(10);
    std::set<QWidget*> wanted;
    for (QWidget* widget : window.findChildren<QWidget*>()) {
        // The focus policy is a set of bits: StrongFocus contains the TabFocus bit and passes,
        // while ClickFocus does not and is skipped.
        if (!widget->isVisible() || !widget->isEnabled() || !(widget->focusPolicy() & Qt::TabFocus)) continue;
        // A widget with a focus proxy hands its focus on, so focusWidget would report the proxy
        // and this one could never be counted as reached.
        if (widget->focusProxy() != nullptr) continue;
        if (qobject_cast<QAbstractScrollArea*>(widget->parentWidget())) continue;  // viewports
        QString name = widget->accessibleName();
        // A button without an accessible name of its own may be named by its visible text; other
        // widgets have no such fallback here.
        if (name.isEmpty())
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) name = button->text();
        EXPECT_FALSE(name.isEmpty()) << widget->metaObject()->className() << " "
                                     << widget->objectName().toStdString();
        wanted.insert(widget);
    }
    ASSERT_FALSE(wanted.empty());
    std::set<QWidget*> reached;
    window.sidebar()->setFocus();
    // The limit of 300 ends the walk when Tab goes round without meeting some widget, so the test
    // fails below with that widget's name and does not hang.
    for (int i = 0; i < 300 && reached.size() < wanted.size(); ++i) {
        // Recorded before Tab is pressed, so the sidebar, where the walk starts, counts as well.
        if (QWidget* focus = QApplication::focusWidget()) reached.insert(focus);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    for (QWidget* widget : wanted)
        EXPECT_TRUE(reached.count(widget)) << widget->metaObject()->className() << " "
                                           << widget->accessibleName().toStdString();
}

}  // namespace
}  // namespace bc::app

namespace bc::app {
namespace {

// A table of inputs and expected alerts. A message is shown word for word, and with no message at
// all the alert falls back to a general sentence. The Download and Later buttons appear only in
// the case that has a download address.
TEST(UpdateAlert, EachOutcomeOfTheCheck) {
    struct Case {
        std::optional<std::string> message;
        std::optional<std::string> download;
        std::string shown;
        std::vector<std::string> buttons;
    };
    for (const Case& c :
         {Case{"Couldn’t reach the update service. Check your internet connection.", std::nullopt,
               "Couldn’t reach the update service. Check your internet connection.", {}},
          Case{"Couldn’t check for updates right now.", std::nullopt, "Couldn’t check for updates right now.", {}},
          Case{"You have the latest version (1.10).", std::nullopt, "You have the latest version (1.10).", {}},
          Case{"Brindlecove 1.10 is available.", "https://example.org/get", "Brindlecove 1.10 is available.",
               {"Download", "Later"}},
          Case{std::nullopt, std::nullopt, "Couldn’t check for updates.", {}}}) {
        const UpdateAlert alert = updateAlert(c.message, c.download);
        EXPECT_EQ(alert.message, c.shown);
        EXPECT_EQ(alert.buttons, c.buttons);
        // The extra text is there exactly when there is something to download. For the 1.10
        // release with an address both sides are false; for the other cases both are true.
        EXPECT_EQ(alert.informative.empty(), !c.download.has_value());
    }
    EXPECT_EQ(updateAlert("Brindlecove 1.10 is available.", "https://example.org/get").informative,
              "Download the new version, then install it in place of this copy.");
}

TEST(Shell, CheckForUpdatesEndsInAnAlertAndClearsTheMessage) {
    ShellFixture f;
    f.shell->checkForUpdates();
    QMessageBox* box = nullptr;
    // The alert comes up through the event loop, so this keeps processing events for up to five
    // seconds until a visible message box exists. ASSERT stops the test on a timeout, before the
    // null box is used.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* found = qobject_cast<QMessageBox*>(top); found && found->isVisible()) box = found;
        return box != nullptr;
    }, 5000));
    // With plain text, any markup in a message is shown as typed and not rendered.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_FALSE(box->text().isEmpty());
    QAction* item = f.shell->menus().action(Command::checkForUpdates);
    // Whether a service exists depends on the build, so both outcomes are covered and the test
    // holds in either.
    if (!f.shell->model().updateChecker().hasService()) {
        // Nothing was asked: the item says why and stays off, and the alert
        // gives the checker's own sentence, not a failed check's.
        EXPECT_FALSE(item->isEnabled());
        EXPECT_EQ(item->text(), QStringLiteral("No Update Service in This Build"));
        EXPECT_EQ(box->text(), QStringLiteral("This build of Brindlecove has no update service to check with."));
    } else {
        EXPECT_FALSE(item->isEnabled() && f.shell->model().updateChecker().isChecking());
    }
    // Closing the alert is what clears the message. The short wait lets that handling run, and box
    // is not touched again because it may be gone by then.
    box->buttons().front()->click();
    QTest::qWait(20);
    EXPECT_EQ(f.shell->model().updateChecker().message(), std::nullopt);
}

}  // namespace
}  // namespace bc::app
