/*
 * Decides when the program may leave, acting only through the hooks its owner supplies. A request
 * terminates at once when nothing is linked or running; otherwise one question goes up, and its
 * answer either keeps the work or cancels it first. The routes out meet in one latched terminate,
 * so they may overlap without leaving twice.
 */
#include "BrindlecoveDirect/App/QuitGuard.h"

#include <QPointer>
#include <QTimer>

#include <utility>

namespace bc::app {

QuitGuard::QuitGuard(Hooks hooks, QObject* parent) : QObject(parent), hooks_(std::move(hooks)) {}

QuitGuard::Reply QuitGuard::requestQuit() {
    if (!hooks_.linked()) {
        outcome_ = Reply::now;
        terminateOnce();
        return Reply::now;
    }
    // An earlier request is still being answered: no second alert.
    if (quitting_ || asking_) return Reply::later;
    if (!hooks_.workRunning()) {
        outcome_ = Reply::now;
        terminateOnce();
        return Reply::now;
    }
    asking_ = true;
    ++alerts_;
    outcome_ = Reply::later;
    QPointer<QuitGuard> self(this);
    hooks_.ask([self](bool cancelWorkAndQuit) {
        if (!self) return;
        self->asking_ = false;
        if (self->quitting_) return;  // a signal decided meanwhile
        if (!cancelWorkAndQuit) {
            self->outcome_ = Reply::cancel;
            return;
        }
        // max() means no deadline: no timer is started, and quitting waits until the work reports
        // that it has stopped.
        self->beginQuitting(std::chrono::milliseconds::max());
    });
    return Reply::later;
}

void QuitGuard::quitWithoutAsking(std::chrono::milliseconds grace) {
    if (quitting_) return;
    if (!hooks_.linked() || !hooks_.workRunning()) {
        outcome_ = Reply::now;
        terminateOnce();
        return;
    }
    // A question may still be up; quitting_, set in here, makes its late answer return without
    // effect.
    beginQuitting(grace);
}

void QuitGuard::workChanged() {
    if (!asking_ || quitting_ || hooks_.workRunning()) return;
    asking_ = false;
    // Set first: the withdrawn question's late answer then changes nothing.
    quitting_ = true;
    if (hooks_.withdraw) hooks_.withdraw();
    terminateOnce();
}

void QuitGuard::beginQuitting(std::chrono::milliseconds grace) {
    quitting_ = true;
    outcome_ = Reply::later;
    QPointer<QuitGuard> self(this);
    if (grace != std::chrono::milliseconds::max()) {
        // With a grace of 10000 ms, the timer or the cancellation's callback terminates, whichever
        // comes first; the other finds terminated_ set.
        QTimer::singleShot(grace, this, [this] { terminateOnce(); });
    }
    hooks_.cancelAllWork([self] {
        if (self) self->terminateOnce();
    });
}

void QuitGuard::terminateOnce() {
    if (terminated_) return;
    terminated_ = true;
    outcome_ = Reply::now;
    hooks_.terminate();
}

}  // namespace bc::app
