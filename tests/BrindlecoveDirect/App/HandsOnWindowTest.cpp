// The window as a person drives it with the mouse and the keyboard: the
// scrub bar's track, the wheel over the inspector, Space after a click,
// Return on the toolbar, Ctrl+Q and File ▸ Quit over a sheet, names typed
// into the real save panel, and the status line's icon and figures. The
// whole shell over the workspace fakes, offscreen.
#include "BrindlecoveDirect/App/MenuBar.h"
#include "BrindlecoveDirect/App/SheetViews.h"
#include "BrindlecoveDirect/App/Shell.h"
#include "BrindlecoveDirect/Export/QueuePanel.h"
#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Toolkit/Binding.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "BrindlecoveDirect/Window/DetailView.h"
#include "BrindlecoveDirect/Window/Sidebar.h"
#include "BrindlecoveDirect/Preview/InspectorView.h"
#include "BrindlecoveDirect/Preview/Timeline.h"
#include "BrindlecoveDirect/Window/WorkspaceWindow.h"
#include "BrindlecoveDirect/support/WorkspaceFixture.h"
#include "platform/errors/Failure.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QMimeData>
#include <QDropEvent>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>

#include <fstream>
#include <iostream>
#include <mutex>

namespace bc::testing {
namespace {

// Neither path is created on disk here: both are names handed to the model and the fakes. Tests
// whose panel has to see real folders and taken names put files under `home()` with `touch()`
// instead.
const std::filesystem::path recording = "/media/talk.wav";
const std::filesystem::path example = "/resources/Example.wav";

// A test drives the widgets with Qt events or calls the model directly, lets the results settle
// with `pump()` or `runFor()`, and then reads the window, the model and the fakes. The fakes stand
// in for playback, downloads and exports, and a gate taken from them stops a piece of work at a
// named point, so that a state that would pass at once (preparing, exporting) can be looked at
// while it lasts.
class HandsOnWindowTest : public WorkspaceFixture {
protected:
    // The raw pointers to the two fakes are taken before their owners are moved into the shell;
    // after the move the local `unique_ptr`s are null. Through `player` the tests both set the
    // playback state and read what the window asked of it. The window is shown and made active
    // before the first pump, because `press()` falls back on the active window when no widget has
    // the focus.
    void SetUp() override {
        auto playback = std::make_unique<FakePlayback>();
        auto downloadState = std::make_unique<FakeDownloads>();
        player = playback.get();
        downloads = downloadState.get();
        fakes.example = example;
        app::ShellOptions options;
        options.resources = BRINDLECOVE_SOURCE_DIR "/resources";
        options.views = app::sheetViews(executor, preferences);
        shell = std::make_unique<app::Shell>(executor, std::move(playback), std::move(downloadState),
                                             fakes.make(clock, preferences), options);
        shell->show();
        QApplication::setActiveWindow(&window());
        pump();
    }
    // The order matters. Work is cancelled first, so that what the gates then let go finds itself
    // cancelled already. The gates must open before the wait, since work still held at one could
    // not end and `runFor` would have nothing to wait for. The shell goes last, once neither the
    // preview nor the queue is at work, and `player` and `downloads` must not be used after that.
    void TearDown() override {
        workspace::WorkspaceModel& m = workspace();
        m.queue().cancelRemaining();
        m.queue().cancel();
        // A test may have opened its gate itself, as the polish test does, so a gate in this list
        // can be opened twice.
        for (const auto& gate : held) gate->open();
        m.releaseForQuit();
        runFor([&] { return (!m.preview().work() || m.preview().work()->done()) && !m.queue().isRunning(); });
        settle();
        shell.reset();
    }

    workspace::WorkspaceModel& workspace() const { return shell->model(); }
    window::WorkspaceWindow& window() const { return shell->window(); }
    // Settles the background work first and then handles the Qt events that work may have posted,
    // so an assertion after it sees the updated window. It does not wait for timers that are not
    // due yet: tests that depend on those add a `qWait` and pump again.
    void pump() {
        settle();
        QApplication::processEvents();
    }
    // Waiting for the end of preparing is not enough, as a failed recording ends it too; the check
    // of `ready()` tells the two apart. A failed `ASSERT` in a helper returns from the helper
    // alone, so the calling test still runs on with the failure recorded.
    void openReady(const std::filesystem::path& url) {
        workspace().preview().open({url});
        runFor([&] { return !workspace().preview().isPreparing(); });
        pump();
        ASSERT_TRUE(player->ready());
    }
    // A real key press, sent where the application would send it.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The same order as Qt's own: the focus widget gets the key, or the active window when
        // nothing in it has the focus. The main window is the last resort if no window is active.
        // The key goes straight to that widget and not through the window system, so the test of
        // quitting over a modal sheet sends its keys to window handles instead.
        QWidget* target = QApplication::focusWidget();
        if (target == nullptr) target = QApplication::activeWindow();
        if (target == nullptr) target = &window();
        QTest::keyClick(target, key, modifiers);
        pump();
    }

    // An export that stays running (its decoding held) until the teardown.
    void holdExport(const std::filesystem::path& source) {
        // For `/media/talk.wav` the destination is `talk_clean.wav` under `home()` and the gate is
        // `export-prepare:/media/talk.wav`. The gate's name has to match the one the fakes build
        // from the source, or nothing is held. It is taken before the job is queued, because a job
        // queued first could run past the point before the gate exists.
        ExportRequest request;
        request.source = source;
        request.destination = home() / (source.stem().string() + "_clean.wav");
        held.push_back(fakes.gates.hold("export-prepare:" + source.string()));
        workspace().queue().enqueue(request);
    }

    // A running export of `recording` with its processing sheet up.
    QDialog* processingSheetOverAnExport() {
        // Sets the sheet on the model directly instead of waiting for it to come up by itself
        // during an export. The result can be null if no dialog was made, so callers assert it
        // before use.
        openReady(recording);
        holdExport(recording);
        workspace().sheets().setSheet(sheets::WorkspaceSheet::processing);
        pump();
        return window().sheets()->dialog();
    }
    // The save or folder panel on screen (the real one the shell opens).
    QFileDialog* shownPanel() const {
        // Panels are looked for among the top-level widgets because the shell opens them itself
        // and hands out no pointer. One that is hidden but not yet deleted is passed over, so null
        // means that no panel is on screen.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* panel = qobject_cast<QFileDialog*>(widget); panel && panel->isVisible()) return panel;
        return nullptr;
    }
    // Types `name` into the panel's name field and presses its button.
    void typeAndAccept(QFileDialog* panel, const QString& name) {
        // `fileNameEdit` is the object name Qt gives the name field of its own file dialog. A
        // native panel of the platform has no such child, and the assertion then stops the helper
        // before it types anything.
        auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(field, nullptr);
        // Typed, as a person does: what the field held before is no longer chosen.
        activate(panel);
        field->setFocus();
        field->setText(name);
        // `QFileDialog::accept` is protected, so it is called by name through the meta-object. The
        // direct connection runs it before the next line, including any refusal the shell puts up.
        // An accepted panel may be gone afterwards, which is why callers that look at it again
        // hold it in a `QPointer`.
        QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
        pump();
    }
    // Makes the missing parent folders, leaves a file of one byte and returns the path, so a call
    // can stand where the path is needed. An existing file is overwritten.
    std::filesystem::path touch(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    void activate(QWidget* window) {
        QApplication::setActiveWindow(window);
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }

    std::unique_ptr<app::Shell> shell;
    // `TearDown` opens the gates listed here. A test that holds one either adds it to this list or
    // ends it itself, as the status icon test does with `fail()`; work left behind a closed gate
    // would keep the teardown waiting.
    std::vector<std::shared_ptr<Gate>> held;
};

// The share of the track that is clicked is compared with the share of the duration that the
// player is asked to seek to, so the test does not depend on the slider's range or on how long the
// fake recording is.
TEST_F(HandsOnWindowTest, AClickOnTheScrubTrackSeeksUnderThePointer) {
    openReady(recording);
    QSlider* slider = window().detail()->scrubBar()->slider();
    ASSERT_TRUE(slider->isVisible());
    const double duration = workspace().playback().duration();
    ASSERT_GT(duration, 0);
    QStyleOptionSlider option;
    // `initFrom` fills in what all widgets share, such as the rectangle and the palette. The
    // orientation and the range are a slider's own and are set by hand, since
    // `QSlider::initStyleOption` is protected. Without them the style could place the groove for
    // another slider than the one shown.
    option.initFrom(slider);
    option.orientation = Qt::Horizontal;
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    const QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    for (double share : {0.25, 0.5, 0.75}) {
        SCOPED_TRACE(share);
        player->seeks.clear();
        // Set by hand so that the check after the click can tell whether playback goes on; the
        // seeks of the round before are cleared so that exactly one is counted.
        player->playing_ = true;
        // The point is measured along the groove and not along the whole widget, which may have
        // margins. With a groove that starts at 5 and is 400 wide, a share of 0.25 gives x = 105,
        // and the seek may then lie between 0.20 and 0.30 of the duration.
        const QPoint at(groove.left() + static_cast<int>(groove.width() * share), slider->height() / 2);
        QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier, at);
        pump();
        // One seek, on release, near the clicked share (the handle's own
        // width is the slack), and playing again as before.
        ASSERT_EQ(player->seeks.size(), 1u);
        EXPECT_NEAR(player->seeks.front() / duration, share, 0.05);
        EXPECT_TRUE(player->playing_);
    }
}

// Each control is tried without the focus and must leave its own value alone while the panel
// scrolls. The slider is then tried with the focus and must change. The second half also shows
// that the wheel event the test builds is one the slider would act on, so the first half does not
// pass merely because the event is ignored.
TEST_F(HandsOnWindowTest, TheWheelOverAnUnfocusedControlScrollsTheInspector) {
    openReady(recording);
    workspace().preview().chooseModel(SpeechModel::fast);
    runFor([&] { return !workspace().preview().isPreparing(); });
    pump();
    player->setAmount(0.48f);
    // The smallest width and a low height make the content taller than the view. Without that the
    // scroll bar has no range and the wheel could not move it, hence the assertion on its maximum
    // below.
    window().resize(window().minimumSizeHint().width(), 560);
    pump();
    preview::InspectorView* inspector = window().inspector();
    ASSERT_TRUE(inspector->isVisible());
    QScrollBar* scroll = inspector->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0) << "the inspector must scroll at this height";
    // Both are found by type alone, so another slider or combo box added to the inspector could be
    // the one found here.
    auto* amount = inspector->findChild<QSlider*>();
    auto* loudness = inspector->findChild<QComboBox*>();
    ASSERT_TRUE(amount && loudness);
    const int loudnessIndex = loudness->currentIndex();
    for (QWidget* control : {static_cast<QWidget*>(amount), static_cast<QWidget*>(loudness)}) {
        SCOPED_TRACE(control->metaObject()->className());
        // Each round starts from the top, with the focus on the sidebar. The scroll left by the
        // control before would otherwise satisfy the check that the panel moved.
        scroll->setValue(0);
        window().sidebar()->setFocus();
        const QPointF at(control->width() / 2.0, control->height() / 2.0);
        // An angle delta of -120 is one notch of an ordinary wheel turned towards the user, which
        // scrolls down. From a scroll value of 0 that is the direction with room to move.
        QWheelEvent wheel(at, control->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(control, &wheel);
        pump();
        EXPECT_GT(scroll->value(), 0) << "the panel scrolled";
        EXPECT_FLOAT_EQ(player->amount(), 0.48f);
        EXPECT_EQ(loudness->currentIndex(), loudnessIndex);
    }
    // Focused, the slider takes the wheel as its own.
    amount->setFocus(Qt::TabFocusReason);
    const QPointF at(amount->width() / 2.0, amount->height() / 2.0);
    QWheelEvent wheel(at, amount->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(amount, &wheel);
    pump();
    EXPECT_NE(player->amount(), 0.48f);
}

TEST_F(HandsOnWindowTest, SpaceAfterAClickPlaysButATabbedButtonKeepsIt) {
    openReady(recording);
    window::DetailView* detail = window().detail();
    auto radios = window().inspector()->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 3);
    // The Fast row is known by its place, third of the three radio buttons. The count asserted
    // before this keeps the index in range, but reordering the rows would make the test click
    // another one.
    QRadioButton* fast = radios[2];
    struct Case {
        const char* name;
        QAbstractButton* button;
    };
    const Case cases[] = {{"the Fast row", fast},
                          {"the loop button", detail->loopButton()},
                          {"the Inspector toolbar button",
                           qobject_cast<QToolButton*>(window().toolbar()->widgetForAction(window().inspectorAction()))}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.button && c.button->isVisible());
        // Clicking the Fast row can start a new preparation, so each round waits before and after
        // its click. `playing_` is cleared once more after the click: whatever the click did to
        // playback is wiped out, and a true value at the end can have come from Space alone.
        runFor([&] { return !workspace().preview().isPreparing(); });
        player->playing_ = false;
        QTest::mouseClick(c.button, Qt::LeftButton);
        runFor([&] { return !workspace().preview().isPreparing(); });
        pump();
        player->playing_ = false;
        press(Qt::Key_Space);
        EXPECT_TRUE(player->playing_) << "Space reached Play";
    }
    // Tabbed to, a button takes Space itself.
    QToolButton* loop = detail->loopButton();
    // The loop button was clicked in the loop above and might still hold the focus. Moving the
    // focus away first makes the next call a real focus change, with Tab as its reason, and that
    // reason is what sets this case apart from a click.
    window().sidebar()->setFocus();
    loop->setFocus(Qt::TabFocusReason);
    player->playing_ = false;
    press(Qt::Key_Space);
    EXPECT_FALSE(player->playing_);
}

// The empty page's buttons hide while the Example opens, and the page goes
// when it is ready: the keyboard is then where the window's own keys work,
// so the Space the status line invites plays it, whether the Example was
// clicked, or tabbed to and pressed with Space or Return; while it holds the
// keyboard the link shows a ring.
TEST_F(HandsOnWindowTest, SpaceAfterTryAnExamplePlaysTheExample) {
    enum class Way { click, space, tabAndReturn };
    for (const Way way : {Way::click, Way::space, Way::tabAndReturn}) {
        const bool keyboard = way != Way::click;
        SCOPED_TRACE(way == Way::click ? "clicked" : way == Way::space ? "focused, Space" : "Tab to it, Return");
        // From the second round on, the Example of the round before is still in the session and
        // the empty page is hidden. Removing it brings the page and its button back.
        if (!workspace().preview().files().empty()) {
            workspace().preview().removeFromSession(example);
            runFor([&] { return !workspace().preview().isPreparing(); });
            pump();
        }
        QPushButton* tryExample = window().detail()->exampleButton();
        ASSERT_TRUE(tryExample->isVisible());
        if (way == Way::tabAndReturn) {
            window().sidebar()->setFocus(Qt::OtherFocusReason);
            // Walks the real tab chain from the sidebar instead of setting the focus, so a link
            // left out of the chain is noticed. The limit of 30 presses turns such a link into a
            // failed assertion and not an endless loop.
            for (int tab = 0; tab < 30 && QApplication::focusWidget() != tryExample; ++tab) press(Qt::Key_Tab);
            ASSERT_EQ(QApplication::focusWidget(), tryExample) << "Tab reaches the link";
            auto* ring = tryExample->findChild<QWidget*>(QStringLiteral("focusRing"));
            ASSERT_NE(ring, nullptr);
            EXPECT_TRUE(ring->isVisible()) << "the link shows it holds the keyboard";
            press(Qt::Key_Return);
        } else if (keyboard) {
            tryExample->setFocus(Qt::TabFocusReason);
            press(Qt::Key_Space);
        } else {
            QTest::mouseClick(tryExample, Qt::LeftButton);
            pump();
        }
        runFor([&] { return !workspace().preview().isPreparing(); });
        pump();
        ASSERT_TRUE(player->ready());
        QWidget* focused = QApplication::focusWidget();
        // The button that held the focus has gone with the page. The focus must have landed on the
        // sidebar, because on another button the next Space could press that one, for example one
        // that opens a file panel.
        EXPECT_EQ(focused, window().sidebar()) << (focused ? focused->metaObject()->className() : "nothing");
        player->playing_ = false;
        press(Qt::Key_Space);
        EXPECT_TRUE(player->playing_) << "Space played the Example";
        EXPECT_EQ(shownPanel(), nullptr) << "Space opened a panel";
    }
}

// While new polish settings are computed the inspector says it measures
// them, not the old settings' figures as if they were current.
TEST_F(HandsOnWindowTest, TheInspectorSaysItMeasuresWhileNewPolishSettingsAreComputed) {
    openReady(recording);
    QLabel* summary = window().inspector()->polishSummary();
    ASSERT_TRUE(summary->isVisible());
    ASSERT_TRUE(summary->text().contains(QStringLiteral("LUFS"))) << summary->text().toStdString();
    // The gate's name joins the active model, the file name and the figures that end it, for
    // `talk.wav` as `polish:<model>:key:talk.wav:48000:1`. It has to equal the name the fakes form
    // for this computation. It is held before `setPolish`, so the new figures cannot arrive before
    // the text in between has been read.
    auto gate = fakes.gates.hold("polish:" + std::string(workspace().preview().activeModel().rawValue()) + ":key:" +
                                 recording.filename().string() + ":48000:1");
    held.push_back(gate);
    workspace().preview().setPolish(std::nullopt, PolishSettings::Target::video);
    // Waits until the computation stands at the gate, not just until it was asked for. From here
    // to `gate->open()` it cannot finish, so the text is read in a state that holds still.
    runFor([&] { return gate->reached(); });
    pump();
    EXPECT_TRUE(summary->isVisible());
    EXPECT_EQ(summary->text(), QStringLiteral("Measuring with these settings…"));
    gate->open();
    runFor([&] { return !workspace().preview().isPreparing(); });
    pump();
    EXPECT_TRUE(summary->text().contains(QStringLiteral("LUFS"))) << summary->text().toStdString();
}

// A drop of nothing the window opens (a folder, a text file) is not left
// without a word: the status line says what was dropped and what is taken.
TEST_F(HandsOnWindowTest, ADropOfNoRecordingSaysWhatTheWindowTakes) {
    // The folder and the files really exist, so the window can tell a folder from a file by
    // looking at the disk.
    const auto folder = home() / "Interviews";
    std::filesystem::create_directories(folder);
    const auto notes = touch(home() / "notes.txt");
    const auto more = touch(home() / "more.pdf");
    struct Case {
        std::vector<std::filesystem::path> dropped;
        const char* says;
    };
    // One folder and one file are answered by name. Two files get the sentence that names neither,
    // as a single name would not cover the drop.
    const Case cases[] = {
        {{folder}, "“Interviews” is a folder. Drop the recordings in it, or open them with Open Audio or Video…"},
        {{notes}, "“notes.txt” isn’t audio or video. Only audio and video files open here."},
        {{notes, more}, "None of these is audio or video. Only audio and video files open here."},
    };
    for (const Case& c : cases) {
        QMimeData data;
        QList<QUrl> urls;
        for (const auto& path : c.dropped) urls << QUrl::fromLocalFile(QString::fromStdString(path.string()));
        data.setUrls(urls);
        // Qt delivers a drop only to a target that accepted the drag, so the window has to accept
        // even files it will refuse; otherwise it would have no occasion to explain. Both events
        // hold just a pointer to `data`, which has to outlive them.
        QDragEnterEvent enter(QPoint(40, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window(), &enter);
        EXPECT_TRUE(enter.isAccepted()) << "the drop is taken, to be answered";
        QDropEvent drop(QPointF(40, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window(), &drop);
        pump();
        EXPECT_EQ(workspace().preview().statusLine().text(), c.says);
        EXPECT_TRUE(workspace().preview().files().empty()) << "nothing opened";
    }
}

// An export sheet keeps the recording it was opened for: a second launch's
// files handed over meanwhile join the list behind it, unselected; with no
// sheet up, the first of them is selected as before.
TEST_F(HandsOnWindowTest, AHandOverWhileTheExportSheetIsUpKeepsItsRecording) {
    openReady(recording);
    workspace().desk().showExportSheet();
    pump();
    ASSERT_EQ(workspace().sheets().sheet(), sheets::WorkspaceSheet::exportOptions);
    const std::filesystem::path podcast = "/media/podcast.mp3";
    shell->openFiles({podcast});
    pump();
    EXPECT_EQ(workspace().preview().selected(), recording);
    EXPECT_EQ(workspace().preview().files(), (std::vector<std::filesystem::path>{recording, podcast}));
    EXPECT_EQ(workspace().sheets().sheet(), sheets::WorkspaceSheet::exportOptions) << "the sheet stays up";
    EXPECT_TRUE(player->ready()) << "its recording stays loaded";
    workspace().sheets().setSheet(std::nullopt);
    pump();
    // The same path is handed over again though it is in the list already. With no sheet up that
    // selects the existing entry, so what changes between the two calls is the selection and not
    // the list.
    shell->openFiles({podcast});
    pump();
    EXPECT_EQ(workspace().preview().selected(), podcast);
}

// Shift+F10 opens the current recording's menu, as the Menu key does.
TEST_F(HandsOnWindowTest, ShiftF10OpensTheRowsMenu) {
    openReady(recording);
    window().sidebar()->setFocus(Qt::TabFocusReason);
    QStringList items;
    // Queued before the key is pressed, because a menu may run an event loop of its own inside
    // `keyClick`. The timer then fires within that loop, reads the items and closes the menu,
    // which lets `keyClick` return. If the menu opens without such a loop, the `qWait` below gives
    // the timer its turn.
    QTimer::singleShot(0, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible()) {
                for (QAction* action : menu->actions()) items << action->text();
                menu->close();
            }
    });
    QTest::keyClick(window().sidebar(), Qt::Key_F10, Qt::ShiftModifier);
    QTest::qWait(20);
    EXPECT_EQ(items, QStringList{QStringLiteral("Remove from Session")});
}

TEST_F(HandsOnWindowTest, TheKeyboardReachesARecentRowAndReturnOpensIt) {
    const std::filesystem::path other = "/media/other.wav";
    openReady(recording);
    openReady(other);
    // With both recordings removed the session is empty, yet both remain as recents. The one
    // opened last, `other.wav`, is expected first among them, although it was also removed first.
    workspace().preview().removeFromSession(other);
    workspace().preview().removeFromSession(recording);
    pump();
    ASSERT_EQ(workspace().preview().recents().size(), 2u);
    QListView* list = window().sidebar();
    list->setFocus(Qt::TabFocusReason);
    // Down passes the header onto the first recent row and opens nothing.
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    EXPECT_TRUE(workspace().preview().files().empty()) << "moving over a recent row opens nothing";
    ASSERT_TRUE(list->currentIndex().isValid());
    const QString name = list->currentIndex().data().toString();
    EXPECT_EQ(name, QStringLiteral("other.wav"));
    press(Qt::Key_Return);
    runFor([&] { return !workspace().preview().isPreparing(); });
    EXPECT_EQ(workspace().preview().files(), std::vector<std::filesystem::path>{other});
}

// Eight recordings are involved: one is open in the player and seven wait as jobs, more than the
// panel has rows for. The panel's height is then followed through resizing, a new job, collapsing
// and a drag, and each step relies on the height the one before it left.
TEST_F(HandsOnWindowTest, TheQueuePanelLeavesThePlayerInViewAtTheDefaultAndTheSmallestSize) {
    openReady(recording);
    for (int i = 0; i < 7; ++i) holdExport("/media/queued" + std::to_string(i) + ".wav");
    pump();
    // What the detail column's scroll area shows, in window coordinates.
    QWidget* viewport = window().detail()->playButton()->parentWidget();
    while (viewport && !qobject_cast<QAbstractScrollArea*>(viewport->parentWidget())) viewport = viewport->parentWidget();
    ASSERT_NE(viewport, nullptr);
    const auto expectPlayerShown = [&] {
        // The viewport and the controls have different parents, so both are mapped to the window
        // before they are compared. `contains` asks for the whole control: one cut off by a single
        // row of pixels fails.
        const QRect shown(viewport->mapTo(&window(), QPoint(0, 0)), viewport->size());
        for (QWidget* control : {static_cast<QWidget*>(window().detail()->playButton()),
                                 static_cast<QWidget*>(window().detail()->scrubBar())}) {
            const QRect at(control->mapTo(&window(), QPoint(0, 0)), control->size());
            EXPECT_TRUE(shown.contains(at)) << control->metaObject()->className() << " at y " << at.top() << "-"
                                            << at.bottom() << ", shown to " << shown.bottom();
        }
    };
    QWidget* panel = window().queueSlot();
    struct Size {
        int width, height;
    };
    // The default size comes a second time to show that the squeeze at the smallest size leaves no
    // mark. It also sets the size at which `before` is measured further down.
    for (const Size size : {Size{1080, 730}, Size{window().minimumSizeHint().width(), 560}, Size{1080, 730}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        window().resize(size.width, size.height);
        // The first pump applies the new size, the short wait lets timers that are due run, and
        // the second pump handles what they changed. The same three steps follow the other changes
        // of height in this test.
        pump();
        QTest::qWait(20);
        pump();
        ASSERT_TRUE(panel->isVisible());
        ASSERT_TRUE(window().bannerSlot()->isVisible());
        EXPECT_TRUE(window().bannerDivider()->isVisible());
        expectPlayerShown();
        // The panel keeps at least its header with the menus, and a handle
        // to give it more room.
        EXPECT_GE(panel->height(), panel->minimumSizeHint().height());
        EXPECT_EQ(window().rowSplitter()->count(), 2);
    }
    ASSERT_GE(window().minimumSizeHint().width(), 868 - 40) << "the smallest width is the window's own";

    // Jobs arriving leave the height alone.
    const int before = panel->height();
    holdExport("/media/late.wav");
    pump();
    QTest::qWait(20);
    pump();
    EXPECT_EQ(panel->height(), before);

    // Collapsed while the work runs: the header alone, no band under it.
    workspace().desk().setShowQueue(false);
    pump();
    QTest::qWait(20);
    pump();
    auto* queuePanel = qobject_cast<exporting::QueuePanel*>(panel);
    ASSERT_NE(queuePanel, nullptr);
    EXPECT_EQ(panel->height(), queuePanel->collapsedHeight());
    workspace().desk().setShowQueue(true);
    pump();
    QTest::qWait(20);
    pump();
    EXPECT_EQ(panel->height(), before) << "expanded again at the height it had";

    // Dragged taller by the user: kept through the next job.
    QSplitter* rows = window().rowSplitter();
    // The sizes passed on add up to the old total, so the splitter has nothing to redistribute.
    // With a total of 700 and a panel of 200 they are 460 and 240.
    const int total = rows->sizes()[0] + rows->sizes()[1];
    rows->setSizes({total - before - 40, before + 40});
    // `setSizes` does not emit `splitterMoved`, which Qt sends for a handle moved by the user.
    // Emitting it by hand is what makes the change count as a drag; otherwise the next job could
    // set the height again.
    emit rows->splitterMoved(rows->sizes()[0], 1);
    pump();
    const int dragged = panel->height();
    EXPECT_GT(dragged, before);
    holdExport("/media/later.wav");
    pump();
    QTest::qWait(20);
    pump();
    EXPECT_EQ(panel->height(), dragged);
}

// The window gives the panel a row a job, up to three; the player stays in
// view all along.
TEST_F(HandsOnWindowTest, TheQueuePanelGrowsFromOneRowToThree) {
    openReady(recording);
    QWidget* panel = window().queueSlot();
    std::vector<int> heights;
    for (int jobs = 1; jobs <= 4; ++jobs) {
        holdExport("/media/job" + std::to_string(jobs) + ".wav");
        pump();
        QTest::qWait(20);
        pump();
        ASSERT_TRUE(panel->isVisible());
        // With one row at height o and a row height of h, the four entries should be o, o + h, o +
        // 2h and o + 2h. The index is one less than the number of jobs.
        heights.push_back(panel->height());
    }
    EXPECT_EQ(heights[1] - heights[0], exporting::QueueRow::kHeight) << "two jobs, two rows";
    EXPECT_EQ(heights[2] - heights[1], exporting::QueueRow::kHeight) << "three jobs, three rows";
    EXPECT_EQ(heights[3], heights[2]) << "a fourth scrolls";
    auto* queuePanel = qobject_cast<exporting::QueuePanel*>(panel);
    ASSERT_NE(queuePanel, nullptr);
    EXPECT_EQ(heights[0], queuePanel->heights().oneRow);
    EXPECT_EQ(heights[2], queuePanel->heights().preferred);
}

// While an export runs, the once-a-second estimate redraws its texts and no
// view whole: the panel's and the processing sheet's time left change, and
// no Binder runs a full refresh.
TEST_F(HandsOnWindowTest, EachSecondOfAnExportRedrawsOnlyTheTimeLeft) {
    openReady(recording);
    ExportRequest request;
    request.source = recording;
    request.destination = home() / "talk_clean.wav";
    // Ten minutes of mono: the estimate is the pace so far over what is left.
    request.duration = 600;
    request.channels = 1;
    // This gate stops the export itself and not its preparation, as `holdExport` would. The job
    // has to get this far, because the fake then has the progress callback that the test calls in
    // place of a real export.
    held.push_back(fakes.gates.hold("export:talk_clean.wav"));
    auto job = workspace().queue().enqueue(request);
    runFor([&] { return held.back()->reached(); });
    ProcessingProgressCallback progress;
    {
        // The map is shared with the thread that runs the fake export, so it is read under the
        // fakes' mutex. The callback is copied out and called after the lock is released, since
        // what it sets off might need the same mutex. For an unknown destination `operator[]`
        // would add an empty callback, which the assertion below catches.
        std::lock_guard lock(fakes.mutex);
        progress = fakes.exportProgress[request.destination];
    }
    ASSERT_TRUE(progress);
    // Progress stays at a fifth for the rest of the test, so the clock alone moves the estimate.
    // At an even pace a fifth done in 3 seconds leaves 12, and the same fifth after 23 seconds
    // leaves 92.
    progress({ProcessingProgress::Stage::enhancing, 0.2});
    runFor([&] { return job->state() == ExportJob::State::processing; });
    workspace().sheets().setSheet(sheets::WorkspaceSheet::processing);
    clock.advance(std::chrono::seconds(3));
    pump();
    auto* panel = qobject_cast<exporting::QueuePanel*>(window().queueSlot());
    ASSERT_NE(panel, nullptr);
    QDialog* sheet = window().sheets()->dialog();
    ASSERT_NE(sheet, nullptr);
    // The spies and the refresh count start after the sheet and the first progress are in place.
    // Redraws caused by the setup are real ones and would spoil the zero expected below.
    QSignalSpy fields(&workspace().queue(), &ExportQueue::changed);
    QSignalSpy estimates(&workspace().queue(), &ExportQueue::timeLeftChanged);
    QStringList shown;
    const std::uint64_t before = toolkit::Binder::refreshes();
    for (int second = 0; second < 3; ++second) {
        clock.advance(std::chrono::seconds(20));
        // Two clocks are at work: the fixture's jumps 20 seconds to change the estimate, while the
        // real wait of 1.1 seconds lets the once-a-second timer fire. As the timer's phase against
        // the waits is unknown, two estimates in three rounds are enough.
        QTest::qWait(1100);
        shown << panel->timeLeftLabel()->text();
    }
    const std::uint64_t full = toolkit::Binder::refreshes() - before;
    std::cout << "full refreshes in 3 s of an export: " << full << ", estimates: " << estimates.size() << "\n";
    EXPECT_GE(estimates.size(), 2) << "the estimate moved with the clock";
    EXPECT_NE(shown.front(), shown.back()) << "the panel shows it";
    EXPECT_EQ(fields.size(), 0) << "no queue field changed";
    EXPECT_EQ(full, 0u) << "no view redrawn whole each second";
}

TEST_F(HandsOnWindowTest, ReturnPressesTheFocusedToolbarButton) {
    openReady(recording);
    // `widgetForAction` gives the button the toolbar made for the action. The key thus goes
    // through the button and its focus; triggering the action itself would not show that Return
    // works on it.
    auto* exportButton = qobject_cast<QToolButton*>(window().toolbar()->widgetForAction(window().exportAction()));
    ASSERT_NE(exportButton, nullptr);
    exportButton->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    EXPECT_EQ(workspace().sheets().sheet(), sheets::WorkspaceSheet::exportOptions);
}

TEST_F(HandsOnWindowTest, CtrlQOverASheetAsksAboveItAndAnEndedExportQuits) {
    QDialog* sheet = processingSheetOverAnExport();
    ASSERT_NE(sheet, nullptr);
    QApplication::setActiveWindow(sheet);
    sheet->setFocus();
    press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(shell->guard().alertsShown(), 1) << "Ctrl+Q from the sheet";
    auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->text(), QStringLiteral("Work is still in progress"));
    EXPECT_EQ(question->windowModality(), Qt::ApplicationModal) << "above the sheet, with the keyboard";

    // The export ends while the question waits: nothing runs, so it goes
    // and the program quits.
    workspace().queue().cancel();
    // Cancelling alone does not end the job, which still stands at its gate. Once the gate opens
    // it can stop, `hasPendingWork` turns false, and the waiting question is taken down without an
    // answer.
    for (const auto& gate : held) gate->open();
    runFor([&] { return !workspace().queue().hasPendingWork(); });
    pump();
    QTest::qWait(20);
    pump();
    EXPECT_TRUE(shell->guard().quitting());
    EXPECT_EQ(shell->guard().lastOutcome(), app::QuitGuard::Reply::now);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(HandsOnWindowTest, TheProcessingSheetNeverCoversTheQuitQuestion) {
    openReady(recording);
    holdExport(recording);
    // Ctrl+Q at once, before the processing sheet's delay has passed.
    window().setFocus();
    press(Qt::Key_Q, Qt::ControlModifier);
    ASSERT_EQ(shell->guard().alertsShown(), 1);
    // Real time passes here so that the delayed sheet gets its chance to appear. Checked at once,
    // the test would pass even if the sheet came up over the question a moment later.
    QTest::qWait(1000);
    pump();
    EXPECT_FALSE(workspace().sheets().sheet().has_value()) << "the sheet would have hidden the question";
    EXPECT_NE(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()), nullptr);
}

TEST_F(HandsOnWindowTest, TheSavePanelKeepsTheFormatsExtensionAndRefusesNamesThatWouldFail) {
    const auto talks = home() / "talks";
    touch(talks / "taken.wav");
    std::filesystem::create_directories(home() / "locked");
    std::filesystem::create_directories(home() / "out");
    // The fakes decide which folders refuse files, not the permissions on disk, so the result is
    // the same for a user who may write anywhere.
    fakes.lockedFolders = {home() / "locked"};
    const auto source = touch(talks / "talk.wav");
    openReady(source);
    const struct {
        QString typed;
        const char* refusal;  // none: exported under `written`
        const char* written;  // with a refusal: the name it shows, accepted once more
    } rows[] = {
        // WAV chosen, an MP3's name; "Audio only", a movie's name.
        {QStringLiteral("episode12.mp3"), "“episode12.mp3” isn’t a WAV file name.", "episode12.wav"},
        {QStringLiteral("clip.mov"), "“clip.mov” isn’t a WAV file name.", "clip.wav"},
        {QStringLiteral("taken.wav"), "“taken.wav” already exists.", nullptr},
        {QStringLiteral("taken"), "“taken.wav” already exists.", nullptr},
        {QString::fromStdString((home() / "locked" / "talk.wav").string()), "“locked” can’t be written to.", nullptr},
        // Typed with a folder of its own: the panel keeps that folder.
        {QString::fromStdString((home() / "out" / "memo.mp3").string()), "“memo.mp3” isn’t a WAV file name.",
         "../out/memo.wav"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed.toStdString());
        // Jobs of earlier rows stay in the queue, so each row compares with the count it started
        // from.
        const auto jobs = workspace().queue().jobs().size();
        workspace().desk().showExportSheet();
        pump();
        workspace().desk().exportRecording();
        pump();
        QPointer<QFileDialog> panel = shownPanel();
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->directory().absolutePath().toStdString(), talks.string());
        EXPECT_EQ(panel->nameFilters(), QStringList{QStringLiteral("WAV · 48 kHz Float32 (*.wav)")})
            << "the panel says which extension the format writes";
        typeAndAccept(panel, row.typed);
        // A refusal must leave the panel open, and then one of two things follows. Where another
        // name would do, the panel already holds it: `episode12.mp3` has become `episode12.wav`,
        // and accepting once more exports it. Where none is offered, as for a name that is taken,
        // the panel is cancelled, no job is added and the export sheet is still there to return
        // to.
        if (row.refusal) {
            // Said over the panel before it closes; the panel stays.
            ASSERT_TRUE(panel && panel->isVisible());
            auto* refusal = panel->findChild<QMessageBox*>();
            ASSERT_NE(refusal, nullptr);
            EXPECT_TRUE(refusal->isVisible());
            EXPECT_EQ(refusal->text(), QString::fromUtf8(row.refusal));
            EXPECT_TRUE(panel->isVisible());
            refusal->button(QMessageBox::Ok) ? refusal->button(QMessageBox::Ok)->click() : refusal->buttons().front()->click();
            pump();
            EXPECT_TRUE(panel->isVisible());
            if (row.written) {
                // The name that would be written stands in the panel; accepted, it is.
                ASSERT_EQ(panel->selectedFiles().size(), 1);
                // Both sides are normalized because the last row's name is written relative to
                // `talks`: `talks/../out/memo.wav` becomes `out/memo.wav` under `home()`, the
                // folder that was typed.
                EXPECT_EQ(std::filesystem::path(panel->selectedFiles().front().toStdString()).lexically_normal(),
                          (talks / row.written).lexically_normal());
                QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
                pump();
                ASSERT_EQ(workspace().queue().jobs().size(), jobs + 1);
                EXPECT_EQ(workspace().queue().jobs().back()->request().destination,
                          (talks / row.written).lexically_normal());
                // The export finishes before the next row starts, so each row meets an idle queue
                // and no sheet that a running export might bring up.
                runFor([&] { return !workspace().queue().isRunning(); });
                pump();
                continue;
            }
            panel->reject();
            pump();
            EXPECT_EQ(workspace().queue().jobs().size(), jobs);
            EXPECT_EQ(workspace().sheets().sheet(), sheets::WorkspaceSheet::exportOptions) << "the sheet waits";
            workspace().sheets().setSheet(std::nullopt);
            pump();
        } else {
            ASSERT_EQ(workspace().queue().jobs().size(), jobs + 1);
            EXPECT_EQ(workspace().queue().jobs().back()->request().destination, talks / row.written);
            runFor([&] { return !workspace().queue().isRunning(); });
            pump();
            EXPECT_EQ(workspace().queue().jobs().back()->state(), ExportJob::State::completed);
        }
    }
}

TEST_F(HandsOnWindowTest, AFailedExportsRowChoosesAnotherLocationThroughTheSavePanel) {
    const auto talks = home() / "talks";
    const auto taken = touch(talks / "taken.wav");
    const auto source = touch(talks / "talk.wav");
    openReady(source);
    ExportRequest request;
    request.source = source;
    request.destination = taken;
    // The failure is tied to this one destination. The new name chosen later has no entry, so the
    // same job can complete on its second run.
    fakes.exportFailures[taken] =
        std::make_exception_ptr(Failure("Choose a new output filename. Existing files are never overwritten."));
    auto job = workspace().queue().enqueue(request);
    runFor([&] { return job->state() == ExportJob::State::failed; });
    pump();
    QPushButton* choose = nullptr;
    for (auto* button : window().queueSlot()->findChildren<QPushButton*>())
        if (button->isVisible() && button->text() == QStringLiteral("Choose Another Location…")) choose = button;
    ASSERT_NE(choose, nullptr) << "a retry would fail the same way";
    QTest::mouseClick(choose, Qt::LeftButton);
    pump();
    QFileDialog* panel = shownPanel();
    ASSERT_NE(panel, nullptr);
    // `taken.wav` exists on disk, so the panel proposes the next free name and not the one that
    // just failed.
    EXPECT_EQ(panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(), QStringLiteral("taken 2.wav"));
    typeAndAccept(panel, QStringLiteral("taken 2.wav"));
    runFor([&] { return job->isFinished(); });
    EXPECT_EQ(job->state(), ExportJob::State::completed);
    // The `job` pointer from the first run is still the one looked at: its request has a new
    // destination and the queue still counts one job, so the choice changed the job and did not
    // add another.
    EXPECT_EQ(job->request().destination, talks / "taken 2.wav");
    EXPECT_EQ(workspace().queue().jobs().size(), 1u) << "the job ran again in its place";
}

TEST_F(HandsOnWindowTest, TheBatchFolderPanelRefusesAFolderThatTakesNoFiles) {
    const auto source = touch(home() / "talks" / "talk.wav");
    std::filesystem::create_directories(home() / "locked");
    std::filesystem::create_directories(home() / "out");
    fakes.lockedFolders = {home() / "locked"};
    openReady(source);
    workspace().desk().showBatchSheet();
    pump();
    workspace().desk().exportBatch();
    pump();
    QPointer<QFileDialog> panel = shownPanel();
    ASSERT_TRUE(panel);
    const auto choose = [&](const std::filesystem::path& folder) {
        typeAndAccept(panel, QString::fromStdString(folder.string()));
    };
    choose(home() / "locked");
    ASSERT_TRUE(panel && panel->isVisible()) << "the panel stays";
    auto* refusal = panel->findChild<QMessageBox*>();
    ASSERT_NE(refusal, nullptr) << "refused before the panel closes";
    EXPECT_EQ(refusal->text(), QStringLiteral("“locked” can’t be written to."));
    // Takes the message away without pressing its button, so that the panel can be used for the
    // second choice.
    delete refusal;
    EXPECT_FALSE(workspace().desk().isAddingBatch());
    choose(home() / "out");
    // Both conditions are needed. Jobs of a batch are added after the panel closes, and until then
    // the queue is idle too, so waiting for `isRunning()` to be false could end before the job
    // exists.
    runFor([&] { return workspace().queue().jobs().size() == 1 && !workspace().queue().isRunning(); });
    ASSERT_EQ(workspace().queue().jobs().size(), 1u);
    EXPECT_EQ(workspace().queue().jobs()[0]->request().destination, home() / "out" / "talk_clean.wav");
}

// Clicks and keys as the window system delivers them: a window a modal
// sheet blocked would never see them.
TEST_F(HandsOnWindowTest, QuitAnswersFromTheMenuAndTheKeyboardOverTheProcessingSheet) {
    QDialog* sheet = processingSheetOverAnExport();
    ASSERT_NE(sheet, nullptr);
    QMenuBar* bar = window().menuBar();
    QAction* fileTitle = bar->actions().front();
    QMenu* file = fileTitle->menu();
    QAction* quit = shell->menus().action(app::Command::quit);
    // The ways run in this order on one shell, and the second depends on it: it sends the key to
    // whichever window has the focus after the first question was answered. A failed `ASSERT`
    // inside a way leaves that lambda alone; the count of questions after it then stops the test.
    const struct {
        const char* name;
        std::function<void()> ask;
    } ways[] = {
        {"Ctrl+Q with the sheet focused",
         [&] {
             activate(sheet);
             QTest::keyClick(sheet->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
         }},
        {"Ctrl+Q again, wherever Keep Working left the keyboard",
         [&] {
             ASSERT_NE(QGuiApplication::focusWindow(), nullptr);
             QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Q, Qt::ControlModifier);
         }},
        {"Ctrl+Q on the main window",
         [&] {
             activate(&window());
             QTest::keyClick(window().windowHandle(), Qt::Key_Q, Qt::ControlModifier);
         }},
        {"File ▸ Quit",
         [&] {
             // The title's rectangle is in the menu bar's coordinates and is mapped to the window
             // that gets the click. The opened menu is a window of its own, so the click on Quit
             // goes to its handle, in its own coordinates, and has to wait until it is visible.
             QTest::mouseClick(window().windowHandle(), Qt::LeftButton, {},
                               bar->mapTo(&window(), bar->actionGeometry(fileTitle).center()));
             ASSERT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, 1000)) << "the File menu opens";
             QTest::mouseClick(file->windowHandle(), Qt::LeftButton, {}, file->actionGeometry(quit).center());
         }},
    };
    int asked = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        way.ask();
        pump();
        // One new question a way, so the count runs from 1 to 4. A key that reached nobody would
        // leave it behind, and one that was handled twice would put it ahead.
        ASSERT_EQ(shell->guard().alertsShown(), ++asked);
        auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(question, nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return question->isActiveWindow(); }, 1000)) << "over what is in front";
        for (QAbstractButton* button : question->buttons())
            if (button->text() == QStringLiteral("Keep Working")) button->click();
        pump();
        EXPECT_FALSE(shell->guard().quitting());
        EXPECT_EQ(window().sheets()->dialog(), sheet) << "the work and its sheet go on";
    }
}

TEST_F(HandsOnWindowTest, TheStatusIconShowsTheKindOfStatus) {
    window::WorkspaceWindow& w = window();
    // Collects each kind that is visible, so comparing with a single word also proves that the
    // others are hidden. The spinner and the bar both count as working, as either may show it.
    const auto shown = [&] {
        std::string kinds;
        if (w.statusCheck()->isVisible()) kinds += "ready ";
        if (w.statusFailed()->isVisible()) kinds += "failed ";
        if (w.statusSpinner()->isVisible() || w.statusBar()->isVisible()) kinds += "working ";
        return kinds;
    };
    auto gate = fakes.gates.hold("prepare:" + recording.string());
    workspace().preview().open({recording});
    pump();
    EXPECT_EQ(shown(), "working ");
    // Ends the held preparation with an error in place of opening the gate. Nothing is left
    // waiting, so this gate does not need to be in `held`.
    gate->fail(Failure("This file is not a recording."));
    runFor([&] { return !workspace().preview().isPreparing(); });
    pump();
    EXPECT_EQ(shown(), "failed ");
    EXPECT_EQ(w.statusText()->text(), QStringLiteral("Couldn’t open this recording."));
    // The notice goes with its recording.
    workspace().preview().removeFromSession(recording);
    pump();
    EXPECT_EQ(shown(), "ready ");
    EXPECT_FALSE(workspace().preview().failure().has_value());
}

// A second launch's long hand-over, listed a few rows a turn: the sidebar
// inserts each slice under the rows it has (nothing is removed or rebuilt),
// ends in the order handed over without the duplicates, and shows the
// selection on the first recording of the latest hand-over once it is
// listed, the one before it still entering.
TEST_F(HandsOnWindowTest, AHandOverIsListedSliceBySliceWithItsFirstRecordingSelected) {
    using Paths = std::vector<std::filesystem::path>;
    auto& session = workspace().preview();
    // Three recordings enter at each turn, few enough for the test to look in between two slices.
    session.setEnteringSlice(3, std::chrono::microseconds(0));
    const window::SidebarModel& rows = *window().sidebarModel();
    // Only a recent entry may go (one of the recordings still entering, once
    // remembered and then listed).
    int removedFiles = 0;
    // Listens before the removal, while the rows can still be read; once they are gone their kind
    // could not be told.
    QObject::connect(&rows, &QAbstractItemModel::rowsAboutToBeRemoved, [&](const QModelIndex&, int first, int last) {
        for (int row = first; row <= last; ++row)
            if (rows.rows()[static_cast<std::size_t>(row)].kind != window::SidebarRow::Kind::recent) ++removedFiles;
    });
    QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
    const auto take = [](int i) { return std::filesystem::path("/media/take " + std::to_string(i) + ".wav"); };
    Paths first, second;
    for (int i = 0; i < 12; ++i) first.push_back(take(i));
    // Names `take 4` by a detour, so it must be recognized as a duplicate after the path is
    // normalized. The second list has a plain duplicate, `take 1`, placed second so that its first
    // entry, `take 12`, is still the one to select.
    first.push_back("/media/x/../take 4.wav");
    for (int i = 12; i < 20; ++i) second.push_back(take(i));
    second.insert(second.begin() + 1, take(1));
    // Gives -1 both for no selection and for several rows, so a row number also means that exactly
    // one is selected.
    const auto selectedRow = [&] {
        const auto selected = window().sidebar()->selectionModel()->selectedIndexes();
        return selected.size() == 1 ? selected.front().row() : -1;
    };

    shell->openFiles(first);
    QApplication::processEvents();
    // Row 0 is the header, so the first recording is at row 1 and the three listed so far fill
    // rows 1 to 3.
    EXPECT_EQ(rows.fileCount(), 3u);
    EXPECT_EQ(selectedRow(), 1);
    runFor([&] { return session.files().size() >= 6; });
    QApplication::processEvents();
    // Makes sure the first hand-over is still under way when the second arrives; with all of it
    // listed, the overlap would not be tested.
    ASSERT_GT(session.entering(), 0u);
    shell->openFiles(second);
    QApplication::processEvents();
    EXPECT_EQ(session.selected(), take(12));
    EXPECT_EQ(selectedRow(), -1) << "not listed yet";

    runFor([&] { return session.entering() == 0; });
    pump();
    Paths listed;
    // Starts at 1 to skip the header. The 20 recordings, 0 to 19, then stand at rows 1 to 20,
    // which puts `take 12` at row 13.
    for (std::size_t row = 1; row <= rows.fileCount(); ++row) listed.push_back(rows.rows()[row].file);
    Paths expected;
    for (int i = 0; i < 20; ++i) expected.push_back(take(i));
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(session.files(), expected);
    EXPECT_EQ(selectedRow(), 13);
    EXPECT_EQ(window().sidebar()->currentIndex().row(), 13);
    EXPECT_EQ(removedFiles, 0);

    // A recording removed above the selection: its row alone goes, the
    // selection moves up with its row, and later additions append again.
    session.removeFromSession(take(5));
    pump();
    // `take 5` leaves row 6, so `take 6` moves from row 7 to row 6 and the selected `take 12` from
    // row 13 to row 12.
    EXPECT_EQ(removedFiles, 1);
    EXPECT_EQ(rows.rowOf(take(6)), 6);
    EXPECT_EQ(selectedRow(), 12);
    // The removal left 19 recordings. `take 20` is new and goes to row 20, `take 12` is listed
    // already and adds nothing, and the selection follows the first of the two.
    shell->openFiles({take(20), take(12)});
    pump();
    ASSERT_EQ(rows.fileCount(), 20u);
    EXPECT_EQ(rows.rows()[20].file, take(20));
    EXPECT_EQ(selectedRow(), 20);
    EXPECT_EQ(reset.size(), 0);
}

// Closing the window while a hand-over is still entering quits (nothing is
// being prepared, so nobody is asked), and nothing is listed afterwards.
TEST_F(HandsOnWindowTest, ClosingTheWindowDuringAHandOverQuitsAndListsNothingMore) {
    openReady(recording);
    auto& session = workspace().preview();
    // Two recordings a turn make the 50 new ones take many turns, so the window is closed well
    // before the end of the list.
    session.setEnteringSlice(2, std::chrono::microseconds(0));
    std::vector<std::filesystem::path> paths{recording};
    for (int i = 0; i < 50; ++i) paths.push_back("/media/take " + std::to_string(i) + ".wav");
    // Its first is the prepared recording: it stays, nothing is prepared.
    shell->openFiles(paths);
    runFor([&] { return session.files().size() >= 5; });
    ASSERT_GT(session.entering(), 0u);
    ASSERT_FALSE(session.isPreparing());

    window().close();
    pump();
    EXPECT_EQ(shell->guard().lastOutcome(), app::QuitGuard::Reply::now);
    EXPECT_EQ(shell->guard().alertsShown(), 0);
    EXPECT_EQ(session.entering(), 0u);
    // Counted after the close. Settling and handling events once more would let a slice that was
    // still scheduled add its rows, so an unchanged count in both the session and the sidebar
    // shows that the rest was dropped.
    const std::size_t listed = session.files().size();
    EXPECT_LT(listed, paths.size());
    settle();
    QApplication::processEvents();
    EXPECT_EQ(session.files().size(), listed);
    EXPECT_EQ(window().sidebarModel()->fileCount(), listed);
}

}  // namespace
}  // namespace bc::testing
