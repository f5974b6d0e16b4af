/*
 * Joins the X session through libSM and runs the conversation on Qt's event loop. The constructor
 * opens the connection and publishes the properties; after that a socket notifier wakes process(),
 * and libICE calls the registered callbacks from inside it. A save request raises saving_, goes to
 * onSave, may pass through requestInteraction and interactionDone, and ends in saveDone, which
 * lowers the flag. The smc pointer tells whether there is a session at all: while it is null, the
 * methods that would talk to the manager do nothing.
 */
#include "platform/desktop/SessionClient.h"

#include <QByteArray>
#include <QSocketNotifier>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

// Last: the X11 headers define macros (Bool, Status) that others use as names.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

namespace bc::desktop {

namespace {

// libICE's own handlers end the process when a session manager goes away or
// sends what it cannot read; a session is no reason to exit.
void quietIceHandlers() {
    // The handlers are process-wide, so the static initialiser installs them once, however many
    // clients are made.
    static const bool installed = [] {
        // Because this handler returns, IceProcessMessages can report an I/O error to process(),
        // which then closes the connection.
        IceSetIOErrorHandler([](IceConn) {});
        IceSetErrorHandler([](IceConn, Bool, int, unsigned long, int, int, IcePointer) {});
        SmcSetErrorHandler([](SmcConn, Bool, int, unsigned long, int, int, SmPointer) {});
        return true;
    }();
    (void)installed;
}

// One property of text values.
void setListProperty(SmcConn connection, const char* name, const std::vector<std::string>& values) {
    // The parts point into `values` without copying, so the strings must stay alive until
    // SmcSetProperties returns.
    std::vector<SmPropValue> parts;
    for (const std::string& value : values)
        parts.push_back({static_cast<int>(value.size()), const_cast<char*>(value.data())});
    SmProp property{const_cast<char*>(name), const_cast<char*>(values.size() == 1 ? SmARRAY8 : SmLISTofARRAY8),
                    static_cast<int>(parts.size()), parts.data()};
    SmProp* list[] = {&property};
    SmcSetProperties(connection, 1, list);
}

void setHintProperty(SmcConn connection, const char* name, char value) {
    SmPropValue part{1, &value};
    SmProp property{const_cast<char*>(name), const_cast<char*>(SmCARD8), 1, &part};
    SmProp* list[] = {&property};
    SmcSetProperties(connection, 1, list);
}

// Falls back to the numeric user id, such as "1000", when the password database has no entry.
std::string userName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
    return std::to_string(::getuid());
}

}  // namespace

std::string keepQtOutOfSession() {
    // An unset variable reads as an empty string, which restoreSessionAddress leaves unset and the
    // constructor takes as no session.
    const QByteArray address = qgetenv("SESSION_MANAGER");
    qunsetenv("SESSION_MANAGER");
    return address.toStdString();
}

void restoreSessionAddress(const std::string& address) {
    if (!address.empty()) qputenv("SESSION_MANAGER", QByteArray::fromStdString(address));
}

// Defined here so that the header needs no X11 include and its users do not inherit the X11
// macros.
struct SessionClient::Connection {
    SmcConn smc = nullptr;
};

SessionClient::SessionClient(const std::string& address, const std::string& previousId,
                             std::vector<std::string> restart, QObject* parent)
    : QObject(parent), connection_(std::make_unique<Connection>()), restart_(std::move(restart)) {
    // connection_ is already allocated here, so the other methods need to test only smc.
    if (address.empty()) return;
    quietIceHandlers();
    SmcCallbacks callbacks{};
    callbacks.save_yourself.callback = [](SmcConn, SmPointer data, int type, Bool shutdown, int style, Bool) {
        auto* self = static_cast<SessionClient*>(data);
        // Must be raised before onSave runs: a handler may answer at once, and saveDone and
        // requestInteraction ignore calls made outside a save.
        self->saving_ = true;
        self->granted_ = nullptr;
        // What starts the program again, before the save is done.
        std::vector<std::string> restart = self->restart_;
        if (!self->clientId_.empty()) restart.insert(restart.end(), {"-session", self->clientId_});
        setListProperty(self->connection_->smc, SmRestartCommand, restart);
        // A checkpoint gives mayAsk false whatever its style. With SmSaveBoth and
        // SmInteractStyleAny, a shutdown gives {true, true, true} and a checkpoint {false, false,
        // true}.
        const SaveRequest request{shutdown != False, shutdown != False && style != SmInteractStyleNone,
                                  type != SmSaveLocal};
        // Without a handler the save is answered here, so the session manager is not left waiting.
        if (self->onSave) self->onSave(request);
        else self->saveDone(true);
    };
    callbacks.save_yourself.client_data = this;
    callbacks.die.callback = [](SmcConn, SmPointer data) {
        auto* self = static_cast<SessionClient*>(data);
        // Closed first, so connected() is already false when onDie runs.
        self->close();
        if (self->onDie) self->onDie();
    };
    callbacks.die.client_data = this;
    callbacks.save_complete.callback = [](SmcConn, SmPointer) {};
    callbacks.shutdown_cancelled.callback = [](SmcConn, SmPointer data) {
        auto* self = static_cast<SessionClient*>(data);
        // A grant that still arrives after the cancellation finds no callback and does nothing.
        self->granted_ = nullptr;
        if (self->onShutdownCancelled) self->onShutdownCancelled();
    };
    callbacks.shutdown_cancelled.client_data = this;

    std::string addressText = address;
    // A null previous id registers a new client instead of resuming an earlier one.
    char* previous = previousId.empty() ? nullptr : const_cast<char*>(previousId.c_str());
    char* given = nullptr;
    char error[256] = {};
    connection_->smc = SmcOpenConnection(addressText.data(), this, SmProtoMajor, SmProtoMinor,
                                         SmcSaveYourselfProcMask | SmcDieProcMask | SmcSaveCompleteProcMask |
                                             SmcShutdownCancelledProcMask,
                                         &callbacks, previous, &given, sizeof error, error);
    // The manager decides the id, so it is taken from the reply; libSM allocates it with malloc
    // and the caller frees it.
    if (given) {
        clientId_ = given;
        std::free(given);
    }
    if (!connection_->smc) return;
    SmcConn smc = connection_->smc;
    // Only the restart command carries the id, since a clone must join as a new client. With
    // restart {"app"} and id "7", restarting runs app -session 7 and cloning runs app.
    std::vector<std::string> again = restart_;
    again.insert(again.end(), {"-session", clientId_});
    setListProperty(smc, SmRestartCommand, again);
    setListProperty(smc, SmCloneCommand, restart_);
    setListProperty(smc, SmProgram, {restart_.empty() ? std::string("brindlecove") : restart_.front()});
    setListProperty(smc, SmUserID, {userName()});
    setListProperty(smc, SmProcessID, {std::to_string(::getpid())});
    // Started again at the next login only if it was running at the logout.
    setHintProperty(smc, SmRestartStyleHint, SmRestartIfRunning);
    const int fd = IceConnectionNumber(SmcGetIceConnection(smc));
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SessionClient::process);
}

SessionClient::~SessionClient() { close(); }

bool SessionClient::connected() const { return connection_->smc != nullptr; }

void SessionClient::process() {
    if (!connection_->smc) return;
    // A Die handled inside this call has already closed the connection, which leaves only the I/O
    // error to act on.
    if (IceProcessMessages(SmcGetIceConnection(connection_->smc), nullptr, nullptr) == IceProcessMessagesIOError)
        close();
}

// May run more than once, as when the destructor follows a Die: each pointer is taken out before
// it is released. The notifier goes first because closing the connection closes the descriptor it
// watches.
void SessionClient::close() {
    delete std::exchange(notifier_, nullptr);
    if (SmcConn smc = std::exchange(connection_->smc, nullptr)) SmcCloseConnection(smc, 0, nullptr);
    granted_ = nullptr;
    saving_ = false;
}

void SessionClient::requestInteraction(std::function<void()> granted) {
    if (!connection_->smc || !saving_) return;
    granted_ = std::move(granted);
    SmcInteractRequest(
        connection_->smc, SmDialogNormal,
        [](SmcConn, SmPointer data) {
            auto* self = static_cast<SessionClient*>(data);
            // Moved out before the call, because granted() may call saveDone, which clears
            // granted_ and would otherwise destroy the function while it runs.
            if (auto granted = std::exchange(self->granted_, nullptr)) granted();
        },
        this);
}

// Leaves saving_ set: the save still has to be finished with saveDone.
void SessionClient::interactionDone(bool cancelShutdown) {
    if (connection_->smc && saving_) SmcInteractDone(connection_->smc, cancelShutdown ? True : False);
}

void SessionClient::saveDone(bool success) {
    // Lowering the flag in the test lets only the first answer to a save reach the manager.
    if (!connection_->smc || !std::exchange(saving_, false)) return;
    granted_ = nullptr;
    SmcSaveYourselfDone(connection_->smc, success ? True : False);
}

}  // namespace bc::desktop
