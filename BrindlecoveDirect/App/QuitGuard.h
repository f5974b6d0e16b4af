#pragma once
// Guards quitting while work runs. Every way out (closing the window,
// Ctrl+Q, the session's logout, a termination signal) comes here; the only
// way out of the event loop is `terminate`, which the application wires to
// "drop the decoded media, then leave the loop", so the model is destroyed
// in order after the loop has ended.

#include <QObject>

#include <chrono>
#include <functional>

namespace bc::app {

class QuitGuard : public QObject {
    Q_OBJECT

public:
    enum class Reply { now, later, cancel };

    struct Hooks {
        // The workspace model is there (the window has appeared once).
        std::function<bool()> linked;
        // Export queue pending work, a preparation, a batch being built.
        std::function<bool()> workRunning;
        // Shows "Work is still in progress" and answers later: true for
        // "Cancel Work and Quit".
        std::function<void(std::function<void(bool)>)> ask;
        // Starts cancelling all work; calls back once it has stopped.
        std::function<void(std::function<void()>)> cancelAllWork;
        std::function<void()> terminate;
        // Takes the question down unanswered (none: nothing to take down).
        std::function<void()> withdraw;
    };

    explicit QuitGuard(Hooks hooks, QObject* parent = nullptr);

    // A user's request: quits at once when nothing runs, else asks. Asking
    // answers `later`; the alert's answer then quits (after the work was
    // cancelled) or leaves everything running.
    Reply requestQuit();
    // Nobody to ask (a signal, a session that allows no questions): cancel
    // the work and quit once it stopped, or after `grace` at the latest.
    void quitWithoutAsking(std::chrono::milliseconds grace);
    // The work may have changed: when the work the question asks about has
    // ended while it waits, the request is one with nothing running, so the
    // question goes and the program quits.
    void workChanged();

    bool quitting() const { return quitting_; }
    bool asking() const { return asking_; }
    int alertsShown() const { return alerts_; }
    // What the last request came to, once decided (a `later` turns into
    // `now` or `cancel` when the alert is answered).
    Reply lastOutcome() const { return outcome_; }

private:
    void beginQuitting(std::chrono::milliseconds grace);
    void terminateOnce();

    Hooks hooks_;
    bool quitting_ = false;
    bool asking_ = false;
    bool terminated_ = false;
    int alerts_ = 0;
    Reply outcome_ = Reply::cancel;
};

}  // namespace bc::app
