#pragma once
// The program's place in an X session (XSMP over libSM and libICE): the
// session's save requests, told apart as a checkpoint or a shutdown, its
// permission to ask the user, its cancelled shutdown and its Die. Qt's own
// client cannot say whether a save ends the session, so the program joins
// the session itself (and keeps Qt out of it: see keepQtOutOfSession).

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace bc::desktop {

// Clears SESSION_MANAGER for the time Qt's application object is made, so
// Qt opens no session connection of its own; gives the address it held.
// Call restoreSessionAddress with it afterwards (the programs this one
// starts still join the session).
std::string keepQtOutOfSession();
void restoreSessionAddress(const std::string& address);

class SessionClient : public QObject {
    Q_OBJECT

public:
    struct SaveRequest {
        // The session ends after this save (a logout); false: a checkpoint.
        bool shutdown = false;
        // The user may be asked (once the session grants it).
        bool mayAsk = false;
        // The program's data is to be saved, not only its state (a
        // state-only save leaves the work to the Die that may follow).
        bool data = true;
    };

    // Joins the session at `address` (SESSION_MANAGER's form), under the
    // client id of an earlier run when given; not connected when the address
    // is empty or the session refuses. `restart` is the command that starts
    // the program again (the client id is added to it).
    SessionClient(const std::string& address, const std::string& previousId, std::vector<std::string> restart,
                  QObject* parent = nullptr);
    ~SessionClient() override;
    SessionClient(const SessionClient&) = delete;
    SessionClient& operator=(const SessionClient&) = delete;

    bool connected() const;
    const std::string& clientId() const { return clientId_; }

    // Each save request is answered with saveDone, at once or after asking.
    std::function<void(SaveRequest)> onSave;
    std::function<void()> onShutdownCancelled;
    std::function<void()> onDie;

    // Asks the session for the user's attention during a save; `granted`
    // runs once it is given (never after the shutdown was cancelled).
    void requestInteraction(std::function<void()> granted);
    // The user has answered; `cancelShutdown` keeps the session going.
    void interactionDone(bool cancelShutdown);
    void saveDone(bool success);

private:
    struct Connection;
    void process();
    void close();

    std::unique_ptr<Connection> connection_;
    QSocketNotifier* notifier_ = nullptr;
    std::string clientId_;
    std::vector<std::string> restart_;
    std::function<void()> granted_;
    bool saving_ = false;
};

}  // namespace bc::desktop
