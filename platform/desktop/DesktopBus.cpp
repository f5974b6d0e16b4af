/*
 * Talks to the file manager, the notification server and logind over D-Bus. Calls go out
 * asynchronously, and where the answer matters a watcher object picks it up on the event loop;
 * only notificationServerAvailable blocks for its reply. A SleepInhibition shares its state with
 * the pending answer, so either may finish first. SleepWatcher builds on it: it holds a delay lock
 * between sleeps and gives it up once its handler has run.
 */
#include "platform/desktop/DesktopBus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include "platform/errors/Failure.h"

namespace bc::desktop {

namespace {

const QString kFileManager = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kLoginManager = QStringLiteral("org.freedesktop.login1.Manager");

// A string_view need not end in a zero byte, so the length is passed along.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

}  // namespace

QDBusConnection sessionBus() { return QDBusConnection::sessionBus(); }
QDBusConnection systemBus() { return QDBusConnection::systemBus(); }

void revealInFileManager(const std::vector<std::filesystem::path>& files,
                         const std::function<void(const std::filesystem::path& folder)>& openFolder,
                         QDBusConnection bus) {
    if (files.empty()) return;
    const auto folder = files.front().parent_path();
    if (!bus.isConnected()) {
        if (openFolder) openFolder(folder);
        return;
    }
    QStringList uris;
    for (const auto& file : files)
        uris << QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded);
    auto call = QDBusMessage::createMethodCall(kFileManager, kFileManagerPath, kFileManager, QStringLiteral("ShowItems"));
    call << uris << QString();
    // The watcher has no parent and outlives this function, so the lambda holds copies of
    // openFolder and folder and disposes of the watcher itself.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, static_cast<int>(kCallTimeout.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [openFolder, folder](QDBusPendingCallWatcher* done) {
        // A timeout counts as an error as well, so a file manager that stays silent for 3000 ms
        // also leads to the folder being opened.
        if (done->isError() && openFolder) openFolder(folder);
        done->deleteLater();
    });
}

void postNotification(const std::string& title, const std::string& body, QDBusConnection bus) {
    if (!bus.isConnected()) return;
    auto call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                               QStringLiteral("Notify"));
    // The argument types make up the call's D-Bus signature, so 0u must stay unsigned and -1
    // signed. Zero means that no earlier notification is replaced; -1 leaves the display time to
    // the server.
    call << QStringLiteral("Brindlecove") << 0u << QString() << text(title) << text(body) << QStringList()
         << QVariantMap() << -1;
    bus.send(call);
}

bool notificationServerAvailable(QDBusConnection bus) {
    if (!bus.isConnected()) return false;
    const auto call = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                                     QStringLiteral("GetServerInformation"));
    const auto reply = bus.call(call, QDBus::Block, static_cast<int>(kCallTimeout.count()));
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
    const auto name = reply.errorName();
    // These errors mean that nobody is there to answer, which is an ordinary "no". Others, such as
    // a timeout from a server that hangs, leave the question open and are thrown.
    if (name == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
        name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner") ||
        name == QStringLiteral("org.freedesktop.DBus.Error.Disconnected"))
        return false;
    throw Failure(reply.errorMessage().isEmpty() ? std::string("The notification server did not answer.")
                                                 : reply.errorMessage().toStdString());
}

SleepInhibition::SleepInhibition(QDBusConnection bus, std::string_view what, std::string_view mode,
                                 std::string_view reason)
    : state_(std::make_shared<State>()) {
    auto call = QDBusMessage::createMethodCall(kLogin, kLoginPath, kLoginManager, QStringLiteral("Inhibit"));
    call << text(what) << QStringLiteral("Brindlecove") << text(reason) << text(mode);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, static_cast<int>(kCallTimeout.count())));
    // The lambda captures the shared state and not this, because the object may be destroyed
    // before logind answers.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [state = state_](QDBusPendingCallWatcher* done) {
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        // Let go already: the answer's descriptor closes right here.
        if (!reply.isError() && !state->released) state->fd = reply.value();
        done->deleteLater();
    });
}

SleepInhibition::~SleepInhibition() {
    // Covers both orders of events: a descriptor that has arrived is let go by the reset below,
    // and one still on its way is refused by the lambda once it sees this flag.
    state_->released = true;
    state_->fd = QDBusUnixFileDescriptor();
}

// False while the answer is pending and after a refused request, so a SleepInhibition that exists
// does not prove that the lock is held.
bool SleepInhibition::held() const { return state_->fd.isValid(); }

std::unique_ptr<SleepInhibition> inhibitSleep(std::string_view what, std::string_view mode, std::string_view reason,
                                              QDBusConnection bus) {
    if (!bus.isConnected()) return nullptr;
    return std::make_unique<SleepInhibition>(bus, what, mode, reason);
}

SleepWatcher::SleepWatcher(std::function<void()> handler, QDBusConnection bus, QObject* parent,
                           std::string_view reason)
    : QObject(parent), handler_(std::move(handler)), bus_(std::move(bus)), reason_(reason) {
    // The bus parameter has been moved from by now; use bus_ from here on.
    if (!bus_.isConnected()) return;
    // Bound to the name: QtDBus delivers only what its current owner sends.
    watching_ = bus_.connect(kLogin, kLoginPath, kLoginManager, QStringLiteral("PrepareForSleep"), this,
                             SLOT(prepareForSleep(bool)));
    // Taken only with the signal connected: without it nothing would tell this object to release
    // the lock, and sleep would be held up for no use.
    if (watching_) delay_ = inhibitSleep("sleep", "delay", reason_, bus_);
}

SleepWatcher::~SleepWatcher() {
    if (watching_)
        bus_.disconnect(kLogin, kLoginPath, kLoginManager, QStringLiteral("PrepareForSleep"), this,
                        SLOT(prepareForSleep(bool)));
}

void SleepWatcher::prepareForSleep(bool sleeping) {
    // Runs for both sleep and wake, and is not told which. On sleep it must come before the reset
    // below, since releasing the lock lets the computer go down while the handler is still
    // working.
    if (handler_) handler_();
    if (sleeping) {
        delay_.reset();  // done: the computer may sleep now
    } else if (!delay_) {
        // The null test keeps a wake signal without a preceding sleep from replacing the existing
        // inhibition.
        delay_ = inhibitSleep("sleep", "delay", reason_, bus_);
    }
}

}  // namespace bc::desktop
