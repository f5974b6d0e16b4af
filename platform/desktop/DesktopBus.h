#pragma once
// The desktop services the program reaches over D-Bus: the file manager
// (reveal), the notification server, and logind (keeping the computer awake
// while exports run, hearing when it goes to sleep). Without a bus, or with
// the service absent, each is a quick no-op: nothing here ever waits for an
// answer on the interface thread.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::desktop {

// How long a blocking call (permission probe, inhibitor) may wait.
inline constexpr std::chrono::milliseconds kCallTimeout{3000};

// The connections used when none is given: the session bus for the file
// manager and notifications, the system bus for logind.
QDBusConnection sessionBus();
QDBusConnection systemBus();

// Asks the file manager to show `files` selected
// (org.freedesktop.FileManager1.ShowItems with their file URIs); when there
// is no bus or the call fails, hands the first file's folder to `openFolder`.
// Never runs a shell. Returns at once; the answer arrives on the event loop.
void revealInFileManager(const std::vector<std::filesystem::path>& files,
                         const std::function<void(const std::filesystem::path& folder)>& openFolder,
                         QDBusConnection bus = sessionBus());

// Posts a notification (org.freedesktop.Notifications.Notify) from
// "Brindlecove"; the reply is ignored.
void postNotification(const std::string& title, const std::string& body, QDBusConnection bus = sessionBus());

// Whether a notification server answers (GetServerInformation): true when
// it does, false when there is no bus or no server; a Failure with the
// bus's message for any other error. Blocking: call it off the interface thread.
bool notificationServerAvailable(QDBusConnection bus = sessionBus());

// A logind inhibitor lock (logind's Inhibit: `what` such as "sleep:idle",
// `mode` "block" or "delay"), asked for when the object is made and held
// while it lives. The answer arrives on the event loop; the descriptor is
// closed exactly once, when the object goes (or at once when the answer comes
// after that).
class SleepInhibition {
public:
    SleepInhibition(QDBusConnection bus, std::string_view what, std::string_view mode, std::string_view reason);
    ~SleepInhibition();
    SleepInhibition(const SleepInhibition&) = delete;
    SleepInhibition& operator=(const SleepInhibition&) = delete;

    // The lock has arrived and is held.
    bool held() const;

private:
    struct State {
        QDBusUnixFileDescriptor fd;  // owns a duplicate; closes it when reset
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// None without a bus.
std::unique_ptr<SleepInhibition> inhibitSleep(std::string_view what, std::string_view mode, std::string_view reason,
                                              QDBusConnection bus = systemBus());

// Calls `handler` on the interface thread when logind announces sleep or
// wake (PrepareForSleep), heeding only the signal of the name
// "org.freedesktop.login1" itself. While watching it holds a delay lock
// ("sleep", "delay", with `reason`), so the handler runs before the
// computer sleeps; the lock is let go after the handler ran and taken again
// on wake. It never keeps the computer from sleeping.
class SleepWatcher : public QObject {
    Q_OBJECT

public:
    explicit SleepWatcher(std::function<void()> handler, QDBusConnection bus = systemBus(),
                          QObject* parent = nullptr, std::string_view reason = "Pausing the preview");
    ~SleepWatcher() override;

    bool watching() const { return watching_; }
    bool holdsDelayLock() const { return delay_ && delay_->held(); }

private slots:
    void prepareForSleep(bool sleeping);

private:
    std::function<void()> handler_;
    QDBusConnection bus_;
    std::string reason_;
    bool watching_ = false;
    std::unique_ptr<SleepInhibition> delay_;
};

}  // namespace bc::desktop
