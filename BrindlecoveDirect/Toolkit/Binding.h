#pragma once
// Widgets that only show model state and hand user choices to the model.
//
// A Binder keeps a list of readers. refresh() runs them all with the bound
// widgets' signals blocked, so showing a value never looks like a choice and
// never calls the model. Handlers act on user signals only (clicked,
// triggered, activated, a slider moved by hand) and refresh afterwards: a
// choice the model refuses snaps back to what the model holds.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;
class QAbstractSlider;
class QAction;
class QButtonGroup;
class QComboBox;
class QWidget;

namespace bc::toolkit {

class Binder {
public:
    Binder() = default;
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    // Runs every reader. Re-entrant calls (a reader's widget change that
    // would refresh again) are folded into the running one.
    void refresh();
    bool refreshing() const { return depth_ > 0; }
    // How many full passes every Binder of the program has run (a view
    // redrawn whole): what the window's thread spends on refreshes.
    static std::uint64_t refreshes() { return refreshes_; }

    // A reader of its own (texts, visibility, several widgets at once).
    void onRefresh(std::function<void()> reader);

    void enabled(QWidget* widget, std::function<bool()> read);
    void visible(QWidget* widget, std::function<bool()> read);
    void enabled(QAction* action, std::function<bool()> read);

    // A push button or a checkable one: `act` gets the state the user asked
    // for (for plain buttons, false).
    void button(QAbstractButton* button, std::function<void()> act);
    void toggle(QAbstractButton* button, std::function<bool()> read, std::function<void(bool)> act);
    void action(QAction* action, std::function<void()> act);
    void checkAction(QAction* action, std::function<bool()> read, std::function<void(bool)> act);
    // Exclusive choices: the checked id of a button group, a combo box's
    // index, a slider's value.
    void choice(QButtonGroup* group, std::function<int()> read, std::function<void(int)> act);
    void combo(QComboBox* box, std::function<int()> readIndex, std::function<void(int)> act);
    void slider(QAbstractSlider* slider, std::function<int()> read, std::function<void(int)> act);

    // Wraps a user handler: runs it, then refreshes (exposed for handlers
    // wired by hand).
    void userAction(const std::function<void()>& act);

private:
    static std::uint64_t refreshes_;  // main thread only
    std::vector<std::function<void()>> readers_;
    int depth_ = 0;
    bool again_ = false;
    // Guards handlers against a Binder that went away (their widgets may
    // outlive it in a deleteLater).
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

public:
    ~Binder() { *alive_ = false; }
};

}  // namespace bc::toolkit
