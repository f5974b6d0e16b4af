#pragma once
// Everything of one run above the workspace model: the model itself (with
// the window's panels and alerts wired into its services), the main window,
// its menus, the quit guard and the ways a quit arrives (window, Ctrl+Q,
// logout, signals), files handed over by later launches, the update alert
// and the Settings window.

#include "BrindlecoveDirect/App/QuitGuard.h"
#include "BrindlecoveDirect/Window/EmbeddedViews.h"
#include "BrindlecoveDirect/Workspace/WorkspaceServices.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDialog;

namespace bc::models {
class DownloadState;
}  // namespace bc::models
namespace bc::playback {
class PreviewPlayback;
}  // namespace bc::playback
namespace bc::workspace {
class WorkspaceModel;
}  // namespace bc::workspace

namespace bc {
class MainExecutor;
}  // namespace bc

namespace bc::desktop {
class SessionClient;
}  // namespace bc::desktop

namespace bc::window {
class WorkspaceWindow;
}

namespace bc::app {

class MenuBar;

// The update alert for a finished check: its sentence (none: "Couldn’t check
// for updates."), and "Download"/"Later" only when a newer version came with
// its page.
struct UpdateAlert {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;  // empty: the single default button
};
UpdateAlert updateAlert(const std::optional<std::string>& message, const std::optional<std::string>& download);

struct ShellOptions {
    window::EmbeddedViews views;
    std::string version = "0";
    std::filesystem::path resources;
    // How long a quit without asking waits for cancelled work.
    std::chrono::milliseconds quitGrace{10000};
};

// The window's panels and alerts as the workspace awaits them; `parent`
// gives the widget they open over (the shown sheet, else the window).
void connectPanels(workspace::WorkspaceServices& services, std::function<QWidget*()> parent);

class Shell : public QObject {
    Q_OBJECT

public:
    Shell(MainExecutor& executor, std::unique_ptr<playback::PreviewPlayback> playback,
          std::unique_ptr<models::DownloadState> downloads, workspace::WorkspaceServices services, ShellOptions options);
    ~Shell() override;

    void show();
    // Files from the command line or a later launch: opened as given; an
    // empty list only brings the window forward.
    void openFiles(std::vector<std::filesystem::path> files);
    // From a signal: nobody to ask.
    void terminateRequested();
    // The session's save requests go to this shell from now on: a
    // checkpoint leaves the work alone; only a shutdown may end it, asking
    // first where the session lets the program ask.
    void joinSession(desktop::SessionClient& session);

    // Runs once, as soon as the program is on its way out (the work being
    // cancelled for a quit, or the quit itself): files handed over from then
    // on could no longer be opened.
    std::function<void()> onLeaving;

    workspace::WorkspaceModel& model() const { return *model_; }
    window::WorkspaceWindow& window() const { return *window_; }
    MenuBar& menus() const { return *menus_; }
    QuitGuard& guard() const { return *guard_; }

    // Help ▸ Check for Updates…: the check, then its alert.
    void checkForUpdates();

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* panelParent() const;
    void leaving();
    bool workRunning() const;
    void sessionSave(bool shutdown, bool mayAsk);
    // The logout question, once the session let it be asked.
    void askForSession();
    // The session's question is no longer true (the work ended, the
    // shutdown was cancelled): it goes, and the session hears the save done.
    void sessionWorkChanged();
    void showSettings();

    MainExecutor& executor_;
    ShellOptions options_;
    std::unique_ptr<workspace::WorkspaceModel> model_;
    std::unique_ptr<window::WorkspaceWindow> window_;
    MenuBar* menus_ = nullptr;
    QuitGuard* guard_ = nullptr;
    QPointer<QWidget> settings_;
    QPointer<QDialog> quitQuestion_;
    desktop::SessionClient* session_ = nullptr;
    // Waiting for the session's leave to ask, or asking.
    bool sessionAsking_ = false;
    QPointer<QDialog> sessionQuestion_;
    // The control the keyboard (Tab, a mnemonic) last moved to.
    QPointer<QWidget> keyboardFocus_;
    bool linked_ = false;
};

}  // namespace bc::app
