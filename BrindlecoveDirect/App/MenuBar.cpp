/*
 * Builds the window's menus and keeps them in step with the workspace. Each command has a slot in
 * two arrays indexed by its enum value, one for the QAction and one for its handler. Change
 * signals lead to refresh, which takes a snapshot of the workspace, has menuItems turn it into
 * titles and flags, and writes these to the actions. A choice goes the other way: triggered calls
 * run, which refreshes, checks that the action is enabled, calls the handler and refreshes again.
 */
#include "BrindlecoveDirect/App/MenuBar.h"

#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Housekeeping/Housekeeping.h"
#include "BrindlecoveDirect/Housekeeping/UpdateChecker.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/EnhanceViews.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetState.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Window/WindowPresenter.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "Processing/ExportQueue/ExportQueue.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace bc::app {

// Copies the state that the menus depend on into plain values, so menuItems can decide titles and
// flags without touching the model. A new condition in menuItems needs its value read here.
MenuSnapshot snapshotOf(const workspace::WorkspaceModel& model) {
    MenuSnapshot s;
    const preview::PreviewSession& session = model.preview();
    s.prepared = session.prepared() != nullptr;
    s.isPreparing = session.isPreparing();
    s.hasFiles = !session.files().empty();
    s.hasRecents = !session.recents().empty();
    s.isAddingBatch = model.desk().isAddingBatch();
    s.hasCurrentJob = model.queue().currentID().has_value();
    s.hasPendingWork = model.queue().hasPendingWork();
    s.failedJobs = model.queue().failedJobs();
    const playback::PreviewPlayback& playback = model.playback();
    s.ready = playback.ready();
    s.isPlaying = playback.isPlaying();
    s.isStarting = playback.isStarting();
    s.loop = playback.loop();
    s.polishEnabled = session.polishSettings().enabled;
    s.showInspector = session.showInspector();
    s.showQueue = model.desk().showQueue();
    s.isChecking = model.updateChecker().isChecking();
    s.activeModel = session.activeModel();
    s.phase = preview::snapshotOf(model.enhanceDownloads()).phase;
    s.anySheet = model.sheets().sheet().has_value();
    // With no sheet up the optional is empty and compares unequal, so this is false.
    s.enhanceSheet = model.sheets().sheet() == sheets::WorkspaceSheet::enhance;
    s.studioOffered = model.models().availability(SpeechModel::studio).offered();
    s.enhanceOffered = model.models().availability(SpeechModel::enhance).offered();
    s.fastOffered = model.models().availability(SpeechModel::fast).offered();
    s.updateService = model.updateChecker().hasService();
    return s;
}

std::vector<Command> MenuBar::allCommands() {
    std::vector<Command> all;
    // Casts each index from 0 up to count, so the enumerators must stay contiguous with count
    // last.
    for (int i = 0; i < static_cast<int>(Command::count); ++i) all.push_back(static_cast<Command>(i));
    return all;
}

// The window is the QObject parent and so deletes this object; the model is kept by reference and
// must stay alive while signals or choices can arrive. The closing calls to rebuildRecents and
// refresh come last because they need the actions made above, which add creates without a title.
MenuBar::MenuBar(QMainWindow& window, workspace::WorkspaceModel& model, Actions actions)
    : QObject(&window), window_(window), model_(model), hooks_(std::move(actions)) {
    QMenuBar* bar = window.menuBar();
    auto ctrl = [](int key) { return QKeySequence(Qt::CTRL | key); };
    auto ctrlAlt = [](int key) { return QKeySequence(Qt::CTRL | Qt::ALT | key); };
    // Returns a handler, not a result: listen(SpeechModel::fast) makes a function that calls the
    // preview's listen with that model once the item is chosen.
    auto listen = [this](SpeechModel m) { return [this, m] { model_.preview().listen(preview::Listening::of(m)); }; };

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    add(file, Command::open, ctrl(Qt::Key_O), [this] { model_.preview().showOpenPanel(); });
    recent_ = file->addMenu(QStringLiteral("Open Recent"));
    file->addSeparator();
    add(file, Command::exportRecording, ctrl(Qt::Key_E), [this] { model_.desk().showExportSheet(); });
    file->addSeparator();
    add(file, Command::quit, ctrl(Qt::Key_Q), [this] {
        // Hooks may be left empty; the item then does nothing.
        if (hooks_.quit) hooks_.quit();
    });
    // Made by hand instead of through add because it has to survive recent_->clear(), which
    // deletes actions that the menu owns. Its parent is this object, so rebuildRecents can put the
    // same action back each time.
    actions_[static_cast<std::size_t>(Command::clearRecents)] = new QAction(this);
    handlers_[static_cast<std::size_t>(Command::clearRecents)] = [this] { model_.preview().clearRecents(); };
    connect(action(Command::clearRecents), &QAction::triggered, this, [this] { run(Command::clearRecents); });

    QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
    add(edit, Command::settings, ctrl(Qt::Key_Comma), [this] {
        if (hooks_.settings) hooks_.settings();
    });

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    // Toggles go by the workspace's value and not by the check mark: Qt flips a checkable item
    // before it emits triggered, and the refresh in run has put the mark back by the time this
    // handler runs.
    add(view, Command::showInspector, ctrlAlt(Qt::Key_I),
        [this] { model_.preview().setShowInspector(!model_.preview().showInspector()); });

    QMenu* exports = bar->addMenu(QStringLiteral("E&xports"));
    add(exports, Command::batchExport, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E),
        [this] { model_.desk().showBatchSheet(); });
    // Goes straight to the queue, unlike the two entries below, which the desk handles.
    add(exports, Command::cancelCurrentExport, {}, [this] { model_.queue().cancel(); });
    add(exports, Command::cancelRemainingExports, {}, [this] {
        // The batch builder first, so it stops adding jobs.
        model_.desk().cancelRemainingExports();
    });
    add(exports, Command::retryFailedExports, {}, [this] { model_.desk().retryFailedExports(); });
    add(exports, Command::expandQueue, {}, [this] { model_.desk().setShowQueue(!model_.desk().showQueue()); });

    QMenu* playback = bar->addMenu(QStringLiteral("&Playback"));
    QAction* play = add(playback, Command::playPause, QKeySequence(Qt::Key_Space), [this] {
        playback::PreviewPlayback& player = model_.playback();
        // A player that is still starting counts as playing, matching the title "Pause" that
        // menuItems gives then, so a second press calls pause and not play again.
        if (player.isPlaying() || player.isStarting()) player.pause();
        else player.play();
    });
    // Space is shown in the menu but dispatched by handleSpace, so a focused
    // button still takes it.
    play->setShortcutContext(Qt::WidgetShortcut);
    add(playback, Command::compare, ctrl(Qt::Key_B), [this] { model_.preview().toggleComparison(); });
    add(playback, Command::loop, ctrl(Qt::Key_L), [this] { model_.playback().setLoop(!model_.playback().loop()); });
    add(playback, Command::voicePolish, ctrlAlt(Qt::Key_P),
        [this] { model_.preview().setPolishEnabled(!model_.preview().polishSettings().enabled); });
    playback->addSeparator();
    QMenu* models = playback->addMenu(QStringLiteral("Cleanup Model"));
    auto* group = new QActionGroup(models);
    group->setExclusive(true);
    for (auto [command, speech] : {std::pair{Command::modelStudio, SpeechModel::studio},
                                   std::pair{Command::modelEnhance, SpeechModel::enhance},
                                   std::pair{Command::modelFast, SpeechModel::fast}}) {
        // The loop's value is copied into the handler, which runs long after the loop has ended.
        QAction* entry = add(models, command, {}, [this, m = SpeechModel(speech)] { model_.preview().chooseModel(m); });
        group->addAction(entry);
    }
    add(playback, Command::listenStudio, ctrlAlt(Qt::Key_1), listen(SpeechModel::studio));
    add(playback, Command::listenFast, ctrlAlt(Qt::Key_2), listen(SpeechModel::fast));
    add(playback, Command::listenEnhance, ctrlAlt(Qt::Key_3), listen(SpeechModel::enhance));
    playback->addSeparator();
    add(playback, Command::enhanceDownload, {}, [this] {
        // A model that is not installed opens the Enhance sheet first. In the other phases for
        // which menuItems enables the item, paused and failed, the preview is asked to start the
        // download without it.
        if (model_.enhanceDownloads().phase().kind == models::DownloadState::Phase::Kind::notInstalled)
            model_.sheets().setSheet(sheets::WorkspaceSheet::enhance);
        else
            model_.preview().startEnhanceDownload();
    });

    QMenu* windows = bar->addMenu(QStringLiteral("&Window"));
    add(windows, Command::showMainWindow, ctrl(Qt::Key_0), [this] {
        if (hooks_.showMainWindow) hooks_.showMainWindow();
    });

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    add(help, Command::help, {}, [this] { model_.housekeeping().helpText(); });
    add(help, Command::privacy, {}, [this] { model_.housekeeping().showInformation(housekeeping::InformationTopic::privacy); });
    add(help, Command::notices, {}, [this] { model_.housekeeping().showInformation(housekeeping::InformationTopic::notices); });
    add(help, Command::diagnostics, {},
        [this] { model_.housekeeping().showInformation(housekeeping::InformationTopic::diagnostics); });
    help->addSeparator();
    add(help, Command::checkForUpdates, {}, [this] {
        if (hooks_.checkForUpdates) hooks_.checkForUpdates();
    });

    // What the items read (snapshotOf) and the Open Recent list.
    using F = preview::PreviewSession::Field;
    connect(&model_.preview(), &preview::PreviewSession::changed, this, [this](preview::PreviewSession::Fields fields) {
        if (fields.has(F::recents)) rebuildRecents();
        if (fields.any({F::prepared, F::isPreparing, F::files, F::polishSettings, F::showInspector, F::activeModel}))
            refresh();
    });
    connect(&model_.desk(), &exporting::ExportDesk::changed, this, [this](exporting::ExportDesk::Fields fields) {
        // These two are the desk fields that snapshotOf reads; other desk changes leave the items
        // as they are.
        if (fields.any({exporting::ExportDesk::Field::isAddingBatch, exporting::ExportDesk::Field::showQueue})) refresh();
    });
    connect(&model_.sheets(), &sheets::SheetState::changed, this, [this] { refresh(); });
    connect(&model_.playback(), &playback::PreviewPlayback::changed, this, [this](playback::PreviewPlayback::Field field) {
        // The position is not part of the snapshot, so the refresh is skipped while playback
        // merely moves along.
        if (field != playback::PreviewPlayback::Field::position) refresh();
    });
    connect(&model_.queue(), &ExportQueue::changed, this, [this] { refresh(); });
    connect(&model_.queue(), &ExportQueue::jobChanged, this, [this] { refresh(); });
    connect(&model_.enhanceDownloads(), &models::DownloadState::changed, this, [this] { refresh(); });
    connect(&model_.updateChecker(), &housekeeping::UpdateChecker::changed, this, [this] { refresh(); });
    rebuildRecents();
    refresh();
}

// Creates a menu item and files it with its handler under the command. The text stays empty until
// refresh sets it. The connection goes through run and not straight to act, so the enabled check
// applies to menu clicks and shortcuts alike.
QAction* MenuBar::add(QMenu* menu, Command command, const QKeySequence& shortcut, std::function<void()> act) {
    auto* entry = menu->addAction(QString());
    if (!shortcut.isEmpty()) entry->setShortcut(shortcut);
    actions_[static_cast<std::size_t>(command)] = entry;
    handlers_[static_cast<std::size_t>(command)] = std::move(act);
    connect(entry, &QAction::triggered, this, [this, command] { run(command); });
    return entry;
}

void MenuBar::run(Command command) {
    // Re-checked at the moment of the choice: the state may have moved since
    // the menu was drawn.
    refresh();
    // Needs a command whose action exists; a disabled one ends here with the items already brought
    // up to date.
    if (!action(command)->isEnabled()) return;
    if (const auto& handler = handlers_[static_cast<std::size_t>(command)]) handler();
    // Sets titles and check marks from what the handler left, for example "Pause" in place of
    // "Play" once the player is starting.
    refresh();
}

void MenuBar::rebuildRecents() {
    // Deletes the old entries together with their connections, but merely detaches Clear Recents,
    // whose parent is not the menu.
    recent_->clear();
    for (const preview::RecentMedia& entry : model_.preview().recents()) {
        const QString title = toolkit::fileNameText(window::recentPath(entry));
        QAction* item = recent_->addAction(toolkit::menuTitle(title));
        // The entry is captured by value, so the item doesn't depend on the recents list staying
        // unchanged.
        connect(item, &QAction::triggered, this, [this, entry] { model_.preview().reopenRecent(entry); });
    }
    recent_->addSeparator();
    recent_->addAction(action(Command::clearRecents));
}

void MenuBar::refresh() {
    const MenuItems items = menuItems(snapshotOf(model_));
    for (std::size_t i = 0; i < items.size(); ++i) {
        QAction* entry = actions_[i];
        if (entry == nullptr) continue;
        const MenuItem& item = items[i];
        // Holds back the signals that the setters below would emit, such as toggled and changed,
        // while the workspace's state is written.
        const QSignalBlocker blocker(entry);
        entry->setText(toolkit::menuTitle(toolkit::qtText(item.title)));
        entry->setEnabled(item.enabled);
        entry->setVisible(item.visible);
        entry->setCheckable(item.checkable);
        if (item.checkable) entry->setChecked(item.checked);
    }
}

// Gives true when Space belongs to playback, even if Play/Pause is disabled and nothing happens.
// It gives false for a receiver that is no widget, sits in another window such as a dialog, or
// uses the key itself.
bool MenuBar::handleSpace(QObject* receiver, bool keyboardFocused) {
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (widget == nullptr || widget->window() != &window_) return false;
    // Controls that use Space themselves keep it.
    if ((keyboardFocused && qobject_cast<QAbstractButton*>(widget)) || qobject_cast<QLineEdit*>(widget) ||
        qobject_cast<QTextEdit*>(widget) || qobject_cast<QPlainTextEdit*>(widget) ||
        qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractSpinBox*>(widget))
        return false;
    refresh();
    if (action(Command::playPause)->isEnabled()) run(Command::playPause);
    return true;
}

}  // namespace bc::app
