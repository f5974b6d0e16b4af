#pragma once
// The window's menus: File, Edit, View, Exports, Playback, Window, Help.
// Every action is recomputed from the workspace on each change signal, so a
// disabled shortcut never fires; choices that the workspace refuses snap
// back.

#include "BrindlecoveDirect/App/MenuPresenter.h"

#include <QObject>

#include <array>
#include <functional>

class QAction;
class QMainWindow;
class QMenu;

namespace bc::workspace {
class WorkspaceModel;
}  // namespace bc::workspace
namespace bc::app {

MenuSnapshot snapshotOf(const workspace::WorkspaceModel& model);

class MenuBar : public QObject {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> quit;
        std::function<void()> settings;
        std::function<void()> checkForUpdates;
        std::function<void()> showMainWindow;
    };

    MenuBar(QMainWindow& window, workspace::WorkspaceModel& model, Actions actions);

    void refresh();
    QAction* action(Command command) const { return actions_[static_cast<std::size_t>(command)]; }
    QMenu* recentMenu() const { return recent_; }

    // Space: Play/Pause unless the focused control takes the key itself: a
    // text or value field always, a button only when the keyboard moved
    // there (`keyboardFocused`), not when a click or its window left it
    // focused.
    bool handleSpace(QObject* receiver, bool keyboardFocused);

    // The actions in the order of the menus (for the table tests).
    static std::vector<Command> allCommands();

private:
    QAction* add(QMenu* menu, Command command, const QKeySequence& shortcut, std::function<void()> act);
    void rebuildRecents();
    void run(Command command);

    QMainWindow& window_;
    workspace::WorkspaceModel& model_;
    Actions hooks_;
    std::array<QAction*, static_cast<std::size_t>(Command::count)> actions_{};
    std::array<std::function<void()>, static_cast<std::size_t>(Command::count)> handlers_{};
    QMenu* recent_ = nullptr;
};

}  // namespace bc::app
