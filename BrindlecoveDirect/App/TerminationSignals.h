#pragma once
// SIGTERM, SIGINT and SIGHUP delivered to the event loop: the handler only
// writes the signal's number to a pipe (the one thing safe there); a socket
// notifier reads it on the GUI thread.

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace bc::app {

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers for the lifetime of this object (one at a time).
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Called on the GUI thread with the signal's number.
    std::function<void(int)> onSignal;

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace bc::app
