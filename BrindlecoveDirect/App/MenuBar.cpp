#include "BrindlecoveDirect/App/MenuBar.h"

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Preview/EnhanceViews.h"
#include "BrindlecoveDirect/Window/WindowPresenter.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"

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

MenuSnapshot snapshotOf(const WorkspaceModel& model) {
    MenuSnapshot s;
    s.prepared = model.prepared() != nullptr;
    s.isPreparing = model.isPreparing();
    s.hasFiles = !model.files().empty();
    s.isAddingBatch = model.isAddingBatch();
    s.hasCurrentJob = model.queue().currentID().has_value();
    s.hasPendingWork = model.queue().hasPendingWork();
    s.failedJobs = model.queue().failedJobs();
    const PreviewPlayback& playback = model.playback();
    s.ready = playback.ready();
    s.isPlaying = playback.isPlaying();
    s.isStarting = playback.isStarting();
    s.loop = playback.loop();
    s.polishEnabled = model.polishSettings().enabled;
    s.showInspector = model.showInspector();
    s.showQueue = model.showQueue();
    s.isChecking = model.updateChecker().isChecking();
    s.activeModel = model.activeModel();
    s.phase = window::snapshotOf(model.enhanceDownloads()).phase;
    s.anySheet = model.sheet().has_value();
    s.enhanceSheet = model.sheet() == WorkspaceSheet::enhance;
    s.studioOffered = model.availability(SpeechModel::studio).offered();
    s.enhanceOffered = model.availability(SpeechModel::enhance).offered();
    s.fastOffered = model.availability(SpeechModel::fast).offered();
    s.updateService = model.updateChecker().hasService();
    return s;
}

std::vector<Command> MenuBar::allCommands() {
    std::vector<Command> all;
    for (int i = 0; i < static_cast<int>(Command::count); ++i) all.push_back(static_cast<Command>(i));
    return all;
}

MenuBar::MenuBar(QMainWindow& window, WorkspaceModel& model, Actions actions)
    : QObject(&window), window_(window), model_(model), hooks_(std::move(actions)) {
    QMenuBar* bar = window.menuBar();
    auto ctrl = [](int key) { return QKeySequence(Qt::CTRL | key); };
    auto ctrlAlt = [](int key) { return QKeySequence(Qt::CTRL | Qt::ALT | key); };
    auto listen = [this](SpeechModel m) { return [this, m] { model_.listen(Listening::of(m)); }; };

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    add(file, Command::open, ctrl(Qt::Key_O), [this] { model_.showOpenPanel(); });
    recent_ = file->addMenu(QStringLiteral("Open Recent"));
    file->addSeparator();
    add(file, Command::exportRecording, ctrl(Qt::Key_E), [this] { model_.showExportSheet(); });
    file->addSeparator();
    add(file, Command::quit, ctrl(Qt::Key_Q), [this] {
        if (hooks_.quit) hooks_.quit();
    });
    actions_[static_cast<std::size_t>(Command::clearRecents)] = new QAction(this);
    handlers_[static_cast<std::size_t>(Command::clearRecents)] = [this] { model_.clearRecents(); };
    connect(action(Command::clearRecents), &QAction::triggered, this, [this] { run(Command::clearRecents); });

    QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
    add(edit, Command::settings, ctrl(Qt::Key_Comma), [this] {
        if (hooks_.settings) hooks_.settings();
    });

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    add(view, Command::showInspector, ctrlAlt(Qt::Key_I), [this] { model_.setShowInspector(!model_.showInspector()); });

    QMenu* exports = bar->addMenu(QStringLiteral("E&xports"));
    add(exports, Command::batchExport, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), [this] { model_.showBatchSheet(); });
    add(exports, Command::cancelCurrentExport, {}, [this] { model_.queue().cancel(); });
    add(exports, Command::cancelRemainingExports, {}, [this] {
        // The batch builder first, so it stops adding jobs.
        if (model_.batchPreparation()) model_.batchPreparation()->cancel();
        model_.queue().cancelRemaining();
    });
    add(exports, Command::retryFailedExports, {}, [this] { model_.retryFailedExports(); });
    add(exports, Command::expandQueue, {}, [this] { model_.setShowQueue(!model_.showQueue()); });

    QMenu* playback = bar->addMenu(QStringLiteral("&Playback"));
    QAction* play = add(playback, Command::playPause, QKeySequence(Qt::Key_Space), [this] {
        PreviewPlayback& player = model_.playback();
        if (player.isPlaying() || player.isStarting()) player.pause();
        else player.play();
    });
    // Space is shown in the menu but dispatched by handleSpace, so a focused
    // button still takes it.
    play->setShortcutContext(Qt::WidgetShortcut);
    add(playback, Command::compare, ctrl(Qt::Key_B), [this] { model_.toggleComparison(); });
    add(playback, Command::loop, ctrl(Qt::Key_L), [this] { model_.playback().setLoop(!model_.playback().loop()); });
    add(playback, Command::voicePolish, ctrlAlt(Qt::Key_P),
        [this] { model_.setPolishEnabled(!model_.polishSettings().enabled); });
    playback->addSeparator();
    QMenu* models = playback->addMenu(QStringLiteral("Cleanup Model"));
    auto* group = new QActionGroup(models);
    group->setExclusive(true);
    for (auto [command, speech] : {std::pair{Command::modelStudio, SpeechModel::studio},
                                   std::pair{Command::modelEnhance, SpeechModel::enhance},
                                   std::pair{Command::modelFast, SpeechModel::fast}}) {
        QAction* entry = add(models, command, {}, [this, m = SpeechModel(speech)] { model_.chooseModel(m); });
        group->addAction(entry);
    }
    add(playback, Command::listenStudio, ctrlAlt(Qt::Key_1), listen(SpeechModel::studio));
    add(playback, Command::listenFast, ctrlAlt(Qt::Key_2), listen(SpeechModel::fast));
    add(playback, Command::listenEnhance, ctrlAlt(Qt::Key_3), listen(SpeechModel::enhance));
    playback->addSeparator();
    add(playback, Command::enhanceDownload, {}, [this] {
        if (model_.enhanceDownloads().phase().kind == DownloadState::Phase::Kind::notInstalled)
            model_.setSheet(WorkspaceSheet::enhance);
        else
            model_.startEnhanceDownload();
    });

    QMenu* windows = bar->addMenu(QStringLiteral("&Window"));
    add(windows, Command::showMainWindow, ctrl(Qt::Key_0), [this] {
        if (hooks_.showMainWindow) hooks_.showMainWindow();
    });

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    add(help, Command::help, {}, [this] { model_.helpText(); });
    add(help, Command::privacy, {}, [this] { model_.showInformation(InformationTopic::privacy); });
    add(help, Command::notices, {}, [this] { model_.showInformation(InformationTopic::notices); });
    add(help, Command::diagnostics, {}, [this] { model_.showInformation(InformationTopic::diagnostics); });
    help->addSeparator();
    add(help, Command::checkForUpdates, {}, [this] {
        if (hooks_.checkForUpdates) hooks_.checkForUpdates();
    });

    connect(&model_, &WorkspaceModel::changed, this, [this](WorkspaceModel::Field field) {
        if (field == WorkspaceModel::Field::recents) rebuildRecents();
        refresh();
    });
    connect(&model_.playback(), &PreviewPlayback::changed, this, [this](PreviewPlayback::Field field) {
        if (field != PreviewPlayback::Field::position) refresh();
    });
    connect(&model_.queue(), &ExportQueue::changed, this, [this] { refresh(); });
    connect(&model_.queue(), &ExportQueue::jobChanged, this, [this] { refresh(); });
    connect(&model_.enhanceDownloads(), &DownloadState::changed, this, [this] { refresh(); });
    connect(&model_.updateChecker(), &UpdateChecker::changed, this, [this] { refresh(); });
    rebuildRecents();
    refresh();
}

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
    if (!action(command)->isEnabled()) return;
    if (const auto& handler = handlers_[static_cast<std::size_t>(command)]) handler();
    refresh();
}

void MenuBar::rebuildRecents() {
    recent_->clear();
    for (const RecentMedia& entry : model_.recents()) {
        const QString title = ui::fileNameText(window::recentPath(entry));
        QAction* item = recent_->addAction(ui::menuTitle(title));
        connect(item, &QAction::triggered, this, [this, entry] { model_.reopenRecent(entry); });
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
        const QSignalBlocker blocker(entry);
        entry->setText(ui::menuTitle(ui::qtText(item.title)));
        entry->setEnabled(item.enabled);
        entry->setVisible(item.visible);
        entry->setCheckable(item.checkable);
        if (item.checkable) entry->setChecked(item.checked);
    }
}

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
