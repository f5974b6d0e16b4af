#include "BrindlecoveDirect/App/Shell.h"

#include "BrindlecoveDirect/App/MenuBar.h"
#include "BrindlecoveDirect/Export/ExportChoiceTexts.h"
#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Export/ExportNames.h"
#include "BrindlecoveDirect/Housekeeping/UpdateChecker.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Playback/CallbackAwaiter.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Toolkit/Panels.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Toolkit/UrlOpener.h"
#include "BrindlecoveDirect/Window/WorkspaceWindow.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/desktop/SessionClient.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

namespace bc::app {

namespace {

using Path = std::filesystem::path;

const QStringList& mediaFilters() {
    static const QStringList filters{
        QStringLiteral("Audio and video (*.wav *.wave *.w64 *.aif *.aiff *.aifc *.caf *.au *.snd *.flac *.mp3 *.m4a "
                       "*.m4b *.aac *.ac3 *.eac3 *.dts *.amr *.awb *.opus *.ogg *.oga *.spx *.wv *.ape *.wma *.webm "
                       "*.weba *.mka *.mp4 *.m4v *.mov *.qt *.3gp *.3g2 *.mkv *.mk3d *.avi *.mpg *.mpeg *.vob *.ts "
                       "*.mts *.m2ts *.wmv *.asf *.flv *.dv *.ogv)"),
        QStringLiteral("All files (*)")};
    return filters;
}

// "WAV · 48 kHz Float32 (*.wav)": the panel says which extension the
// format writes.
QString exportFilter(const exporting::ExportPanelRequest& request) {
    QString name = QStringLiteral("Video with cleaned audio");
    if (!request.video)
        for (const auto& choice : exporting::audioFormatChoices())
            if (choice.value == request.extension) name = toolkit::qtText(std::string(choice.label));
    return name + QStringLiteral(" (*.") + toolkit::qtText(request.extension) + QStringLiteral(")");
}

// The one question before work is cancelled, for a quit and a logout alike:
// application-modal and raised, it stands over whatever is in front.
toolkit::AlertOptions quitQuestion() {
    return {QStringLiteral("Work is still in progress"),
            QStringLiteral("Keep Brindlecove open to finish, or cancel unfinished work and quit. Completed exports "
                           "will be kept. The queue is not restored after quitting."),
            {QStringLiteral("Keep Working"), QStringLiteral("Cancel Work and Quit")},
            0,
            true,
            true};
}

QStringList plainList(const std::vector<std::string>& texts) {
    QStringList list;
    for (const std::string& text : texts) list << toolkit::qtText(text);
    return list;
}

}  // namespace

UpdateAlert updateAlert(const std::optional<std::string>& message, const std::optional<std::string>& download) {
    UpdateAlert alert{message.value_or("Couldn’t check for updates."), {}, {}};
    if (download) {
        alert.informative = "Download the new version, then install it in place of this copy.";
        alert.buttons = {"Download", "Later"};
    }
    return alert;
}

void connectPanels(workspace::WorkspaceServices& services, std::function<QWidget*()> parent) {
    services.preview.openPanel = [parent]() -> Task<std::vector<Path>> {
        co_return co_await playback::awaitCallback<std::vector<Path>>([parent](auto answer) {
            toolkit::showOpenPanel(parent(),
                              {QStringLiteral("Open Audio or Video"), QStringLiteral("Open"), mediaFilters(), true, {}},
                              std::move(answer));
        });
    };
    const exporting::FolderWritable writable = services.desk.writable;
    services.desk.exportPanel = [parent](exporting::ExportPanelRequest request) -> Task<std::optional<Path>> {
        co_return co_await playback::awaitCallback<std::optional<Path>>([&](auto answer) {
            const QString suffix = toolkit::qtText(request.extension);
            toolkit::SavePanelOptions options{QStringLiteral("Export Cleaned Recording"),
                                         QStringLiteral("Export"),
                                         request.folder,
                                         toolkit::qtText(request.proposedName),
                                         suffix,
                                         {exportFilter(request)},
                                         {}};
            // The desk's check, before the panel closes: the format's
            // extension on the name, an existing name or a folder that takes
            // no files refused.
            options.check = [check = request.check](Path& chosen) -> std::optional<toolkit::PanelRefusal> {
                const auto refusal = check ? check(chosen) : std::nullopt;
                if (!refusal) return std::nullopt;
                return toolkit::PanelRefusal{toolkit::qtText(refusal->message), toolkit::qtText(refusal->informative)};
            };
            toolkit::showSavePanel(parent(), options, std::move(answer));
        });
    };
    services.desk.folderPanel = [parent, writable](Path folder) -> Task<std::optional<Path>> {
        co_return co_await playback::awaitCallback<std::optional<Path>>([&](auto answer) {
            toolkit::FolderPanelOptions options{QStringLiteral("Choose Output Folder"), QStringLiteral("Export Here"),
                                           folder, {}};
            options.check = [writable](const Path& chosen) -> std::optional<toolkit::PanelRefusal> {
                if (writable ? writable(chosen) : exporting::folderWritable(chosen)) return std::nullopt;
                // Named as the folder of a file in it.
                const auto refusal = exporting::destinationRefusal(exporting::DestinationProblem::folder, chosen / "-");
                return toolkit::PanelRefusal{toolkit::qtText(refusal.message), toolkit::qtText(refusal.informative)};
            };
            toolkit::showFolderPanel(parent(), options, std::move(answer));
        });
    };
    services.housekeeping.diagnosticsPanel = [parent](std::string proposedName) -> Task<std::optional<Path>> {
        co_return co_await playback::awaitCallback<std::optional<Path>>([&](auto answer) {
            toolkit::showSavePanel(parent(),
                              {QStringLiteral("Save Diagnostics"), QStringLiteral("Save"), {}, toolkit::qtText(proposedName),
                               QStringLiteral("json"), {QStringLiteral("*.json")}, {}},
                              std::move(answer));
        });
    };
    services.housekeeping.alert = [parent](housekeeping::AlertRequest request) -> Task<int> {
        co_return co_await playback::awaitCallback<int>([&](auto answer) {
            toolkit::showAlert(parent(),
                          {toolkit::qtText(request.message), toolkit::qtText(request.informative), plainList(request.buttons), 0},
                          [answer = std::move(answer)](int index) { answer(index < 0 ? 0 : index); });
        });
    };
}

Shell::Shell(MainExecutor& executor, std::unique_ptr<playback::PreviewPlayback> playback,
             std::unique_ptr<models::DownloadState> downloads, workspace::WorkspaceServices services, ShellOptions options)
    : executor_(executor), options_(std::move(options)) {
    connectPanels(services, [this] { return panelParent(); });
    services.appVersion = options_.version;
    const std::int64_t downloadBytes = services.housekeeping.enhanceDownloadBytes;
    model_ =
        std::make_unique<workspace::WorkspaceModel>(executor_, std::move(playback), std::move(downloads), std::move(services));

    window::WindowOptions windowOptions;
    windowOptions.views = options_.views;
    windowOptions.resources = options_.resources;
    windowOptions.enhanceDownloadBytes = downloadBytes;
    windowOptions.applicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    window_ = std::make_unique<window::WorkspaceWindow>(*model_, windowOptions);

    guard_ = new QuitGuard(
        {[this] { return linked_ && model_ != nullptr; }, [this] { return workRunning(); },
         [this](std::function<void(bool)> answer) {
             // Owned by the window, not a sheet: a sheet that closes when
             // its work ends would take the question with it. Application-
             // modal and raised, it stands over whatever is in front.
             QPointer<QWidget> front = QApplication::activeWindow();
             quitQuestion_ = toolkit::showAlert(
                 window_.get(), quitQuestion(),
                 [answer = std::move(answer), front](int index) {
                     // Keep Working: the keyboard goes back where it was, so
                     // Ctrl+Q and the menus answer again at once.
                     if (index != 1 && front && front->isVisible()) {
                         front->raise();
                         front->activateWindow();
                     }
                     answer(index == 1);
                 });
         },
         [this](std::function<void()> done) {
             leaving();
             spawn(executor_, [this, done = std::move(done)]() -> Task<void> {
                 try {
                     co_await model_->cancelAllWork();
                 } catch (...) {
                     // Quitting goes on whatever the cancellation met.
                 }
                 done();
             });
         },
         [this] {
             leaving();
             model_->releaseForQuit();
             // exit(), not quit(): Qt's quit() first asks the windows to
             // close, and the window's close is itself a quit request.
             QCoreApplication::exit(0);
         },
         [this] {
             if (quitQuestion_) quitQuestion_->close();
         }},
        this);
    // Checked after the change has settled, outside the model's signal.
    const auto recheck = [this] {
        QTimer::singleShot(0, guard_, [this] {
            guard_->workChanged();
            sessionWorkChanged();
        });
    };
    connect(&model_->preview(), &preview::PreviewSession::changed, guard_, [recheck](preview::PreviewSession::Fields fields) {
        if (fields.has(preview::PreviewSession::Field::isPreparing)) recheck();
    });
    connect(&model_->desk(), &exporting::ExportDesk::changed, guard_, [recheck](exporting::ExportDesk::Fields fields) {
        if (fields.has(exporting::ExportDesk::Field::isAddingBatch)) recheck();
    });
    connect(&model_->queue(), &ExportQueue::changed, guard_, [recheck] { recheck(); });

    menus_ = new MenuBar(*window_, *model_,
                         {[this] { guard_->requestQuit(); }, [this] { showSettings(); }, [this] { checkForUpdates(); },
                          [this] {
                              if (window_->isMinimized()) window_->showNormal();
                              window_->show();
                              window_->raise();
                              window_->activateWindow();
                          }});
    window_->onCloseRequested = [this] { guard_->requestQuit(); };
    qApp->installEventFilter(this);
}

Shell::~Shell() {
    qApp->removeEventFilter(this);
    // The window goes before the model it shows.
    if (settings_) delete settings_.data();
    window_.reset();
    model_.reset();
}

void Shell::show() {
    window_->show();
    linked_ = true;
}

void Shell::leaving() {
    if (auto leave = std::exchange(onLeaving, nullptr)) leave();
}

QWidget* Shell::panelParent() const {
    if (QDialog* sheet = window_->sheets()->dialog()) return sheet;
    return window_.get();
}

void Shell::openFiles(std::vector<Path> files) {
    // A sheet up works on the selected recording (an export being set up,
    // its progress): files handed over then join the list behind it.
    if (!files.empty()) {
        if (model_->sheets().sheet()) model_->preview().add(std::move(files));
        else model_->preview().open(std::move(files));
    }
    if (window_->isMinimized()) window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

void Shell::terminateRequested() { guard_->quitWithoutAsking(options_.quitGrace); }

bool Shell::workRunning() const {
    return model_->queue().hasPendingWork() || model_->preview().isPreparing() || model_->desk().isAddingBatch();
}

void Shell::joinSession(desktop::SessionClient& session) {
    session_ = &session;
    session.onSave = [this](desktop::SessionClient::SaveRequest request) {
        // Only a save of the data before a shutdown concerns the work.
        sessionSave(request.shutdown && request.data, request.mayAsk);
    };
    session.onShutdownCancelled = [this] {
        // Nobody is logging out whom an answer could serve: the question
        // goes unanswered and the work it asked about goes on.
        if (!sessionAsking_) return;
        sessionAsking_ = false;
        if (sessionQuestion_) sessionQuestion_->close();
        session_->saveDone(true);
    };
    session.onDie = [this] { terminateRequested(); };
}

void Shell::sessionSave(bool shutdown, bool mayAsk) {
    // A checkpoint (or a save of the state alone): the preferences are
    // written as they change, so there is nothing more to save, and the work
    // goes on.
    if (!shutdown || !linked_ || !workRunning()) {
        session_->saveDone(true);
        return;
    }
    if (!mayAsk) {
        session_->saveDone(true);
        terminateRequested();
        return;
    }
    sessionAsking_ = true;
    session_->requestInteraction([this] { askForSession(); });
}

void Shell::askForSession() {
    if (!sessionAsking_) return;
    if (!workRunning()) {
        sessionWorkChanged();
        return;
    }
    sessionQuestion_ = toolkit::showAlert(
        window_.get(), quitQuestion(),
        [this](int index) {
            if (!std::exchange(sessionAsking_, false)) return;  // withdrawn
            if (index != 1) {
                // Keep Working: the session cancels its shutdown.
                session_->interactionDone(true);
                session_->saveDone(false);
                return;
            }
            session_->interactionDone(false);
            session_->saveDone(true);
            terminateRequested();
        });
}

void Shell::sessionWorkChanged() {
    if (!sessionAsking_ || workRunning()) return;
    // Nothing is left to cancel: the logout goes on.
    sessionAsking_ = false;
    const bool asked = sessionQuestion_ != nullptr;
    if (sessionQuestion_) sessionQuestion_->close();
    if (asked) session_->interactionDone(false);
    session_->saveDone(true);
}

void Shell::checkForUpdates() {
    housekeeping::UpdateChecker& checker = model_->updateChecker();
    if (checker.isChecking()) return;
    spawn(executor_, [this, &checker]() -> Task<void> {
        const std::optional<std::string> download = co_await checker.check(options_.version);
        const UpdateAlert shown = updateAlert(checker.message(), download);
        toolkit::AlertOptions alert{toolkit::qtText(shown.message), toolkit::qtText(shown.informative), plainList(shown.buttons),
                               shown.buttons.empty() ? 0 : 1};
        const int chosen = co_await playback::awaitCallback<int>(
            [&](auto answer) { toolkit::showAlert(window_.get(), alert, std::move(answer)); });
        // Only an https page is ever handed to the desktop.
        if (download && chosen == 0) toolkit::openWebPage(*download);
        checker.clearMessage();
    });
}

void Shell::showSettings() {
    if (!settings_ && options_.views.settingsWindow) settings_ = options_.views.settingsWindow(*model_);
    if (!settings_) return;
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

bool Shell::eventFilter(QObject* watched, QEvent* event) {
    // A Quit for the whole application comes from the session's Die (the
    // window's own close and Ctrl+Q come through the guard, and nothing here
    // calls quit()): the session is ending and nobody can be asked, so the
    // work is cancelled at once.
    if (watched == qApp && event->type() == QEvent::Quit) {
        terminateRequested();
        return true;
    }
    if (event->type() == QEvent::FocusIn && watched->isWidgetType()) {
        // Which control the keyboard chose: only that one keeps Space.
        auto* widget = static_cast<QWidget*>(watched);
        switch (static_cast<QFocusEvent*>(event)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason: keyboardFocus_ = widget; break;
        // Focus coming back with its window keeps what it was.
        case Qt::ActiveWindowFocusReason:
        case Qt::PopupFocusReason:
        case Qt::MenuBarFocusReason: break;
        default: keyboardFocus_ = nullptr;
        }
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && !key->isAutoRepeat()) {
            // On a recent entry Space presses it, as Return does.
            if (window_ && window_->pressCurrentRecent(watched)) return true;
            if (menus_->handleSpace(watched, watched == keyboardFocus_.data())) return true;
        }
        // The main window's menu holds Ctrl+Q; a sheet, a panel or the
        // Settings window over it does not see that menu, so the key is
        // taken here from every window of the program.
        if (key->keyCombination() == QKeyCombination(Qt::ControlModifier, Qt::Key_Q) && !key->isAutoRepeat()) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget != nullptr && widget->window() != window_.get()) {
                guard_->requestQuit();
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace bc::app
