// The desktop layer against fake services on a private D-Bus daemon.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "platform/desktop/DesktopBus.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::desktop {
namespace {

// What the fakes were last asked. Their slots write it on the services thread while the test
// thread polls it, hence the mutex.
struct Received {
    std::mutex mutex;
    QStringList shown;
    QStringList notification;
    int inhibits = 0;
    QString inhibitWhat, inhibitMode;
    int readEnd = -1;  // of the last lock handed out
};

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    explicit FakeFileManager(Received& r) : r_(r) {}
public slots:
    // The class info above gives the D-Bus interface its name, and the slot's own name and
    // parameter types form the method that callers must match.
    void ShowItems(const QStringList& uris, const QString&) {
        std::lock_guard lock(r_.mutex);
        r_.shown = uris;
    }
private:
    Received& r_;
};

class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit FakeNotifications(Received& r) : r_(r) {}
public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int timeout) {
        std::lock_guard lock(r_.mutex);
        // Everything is flattened to strings so that a test can compare the whole call with one
        // list; actions and hints are kept only as counts.
        r_.notification = {app, QString::number(replaces), icon, summary, body, QString::number(actions.size()),
                           QString::number(hints.size()), QString::number(timeout)};
        return 7;
    }
    // Qt sends the return value first and then each non-const reference parameter as a further
    // output, so the reply carries four strings.
    QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
        vendor = "test";
        version = "1";
        spec = "1.2";
        return "fake";
    }
private:
    Received& r_;
};

class FakeLogin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit FakeLogin(Received& r) : r_(r) {}
public slots:
    // Models a lock as a pipe: the caller gets the write end and the fake keeps the read end. The
    // read end reports a hang-up once every copy of the write end is closed, which is how a test
    // sees that the lock was released.
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return {};
        QDBusUnixFileDescriptor handed(ends[1]);  // a duplicate goes to the caller
        ::close(ends[1]);
        std::lock_guard lock(r_.mutex);
        ++r_.inhibits;
        r_.inhibitWhat = what;
        r_.inhibitMode = mode;
        // Only the newest lock is watched, so the read end of an earlier one is closed before it
        // is replaced.
        if (r_.readEnd >= 0) ::close(r_.readEnd);
        r_.readEnd = ends[0];
        return handed;
    }
private:
    Received& r_;
};

// A private bus daemon, and fake desktop services on it in a thread of their own.
class DesktopBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = home_.path() / "bus.conf";
        std::ofstream(config_) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=)" << home_.path().string() << R"(</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/><allow user="*"/></policy></busconfig>)";
        daemon_.start("dbus-daemon", {"--config-file=" + QString::fromStdString(config_.string()), "--print-address",
                                      "--nofork"});
        // A skip or a failed assertion leaves SetUp early, but TearDown still runs, so it has to
        // cope with a daemon or thread that never started.
        if (!daemon_.waitForStarted(5000)) GTEST_SKIP() << "dbus-daemon is missing";
        ASSERT_TRUE(daemon_.waitForReadyRead(5000));
        // The configuration names only a directory for the socket, so the daemon picks the address
        // and prints it as its first line.
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        servicesThread_.start();
        // The fakes move before they are registered, so their slots run on the services thread and
        // can answer even while a client call blocks the test thread.
        fileManager_.moveToThread(&servicesThread_);
        notifications_.moveToThread(&servicesThread_);
        login_.moveToThread(&servicesThread_);
        service_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "service"));
        ASSERT_TRUE(service_->isConnected());
        const auto flags = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals;
        service_->registerObject("/org/freedesktop/FileManager1", &fileManager_, flags);
        service_->registerObject("/org/freedesktop/Notifications", &notifications_, flags);
        service_->registerObject("/org/freedesktop/login1", &login_, flags);
        // A second connection has its own unique bus name, so requests really travel through the
        // daemon to the service connection.
        client_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address_, "client"));
        ASSERT_TRUE(client_->isConnected());
    }
    void TearDown() override {
        // Stopping the thread first means no slot can touch received_ any more, which lets the
        // last line read it without the lock. A QThread must also have finished before it is
        // destroyed.
        servicesThread_.quit();
        servicesThread_.wait();
        QDBusConnection::disconnectFromBus("client");
        QDBusConnection::disconnectFromBus("service");
        // Just one test opens this connection; for an unknown name the call does nothing.
        QDBusConnection::disconnectFromBus("spoofer");
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.kill();
            daemon_.waitForFinished(2000);
        }
        if (received_.readEnd >= 0) ::close(received_.readEnd);
    }
    // SetUp registers the objects but claims no well-known name, so each test chooses which
    // services seem to exist.
    void own(const char* name) { ASSERT_TRUE(service_->registerService(name)); }
    // Runs the event loop until `done` or 5 s.
    bool spinUntil(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 5000) {
            // Asynchronous replies and signals for the client are delivered here, so waiting
            // without the event loop would never see them.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        // Asking once more counts a condition that came true in the last pass before the time ran
        // out.
        return done();
    }
    bool readEndClosed() {
        std::lock_guard lock(received_.mutex);
        // A zero timeout makes this a snapshot. Before any lock is handed out the descriptor is
        // -1, which poll ignores, so the answer is false.
        pollfd fd{received_.readEnd, POLLIN, 0};
        return ::poll(&fd, 1, 0) == 1 && (fd.revents & (POLLHUP | POLLIN));
    }

    fs::TemporaryFolder home_ = fs::TemporaryFolder::create("DesktopBusTest-");
    std::filesystem::path config_;
    QProcess daemon_;
    QString address_;
    QThread servicesThread_;
    // Declared before the fakes, which keep references to it, so it is built earlier and destroyed
    // later than they are.
    Received received_;
    FakeFileManager fileManager_{received_};
    FakeNotifications notifications_{received_};
    FakeLogin login_{received_};
    std::unique_ptr<QDBusConnection> service_;
    std::unique_ptr<QDBusConnection> client_;
};

TEST_F(DesktopBusTest, RevealHandsTheFileManagerEncodedFileURIs) {
    own("org.freedesktop.FileManager1");
    std::vector<std::filesystem::path> opened;
    revealInFileManager({"/media/a b/#1 Zo\xc3\xab.wav", "/media/c.wav"},
                        [&](const std::filesystem::path& folder) { opened.push_back(folder); }, *client_);
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard lock(received_.mutex);
        return !received_.shown.isEmpty();
    }));
    // A space becomes %20 and # becomes %23, while the two UTF-8 bytes of the accented letter
    // become %C3%AB. The slashes stay as they are.
    EXPECT_EQ(received_.shown, (QStringList{"file:///media/a%20b/%231%20Zo%C3%AB.wav", "file:///media/c.wav"}));
    EXPECT_TRUE(opened.empty());
}

TEST_F(DesktopBusTest, WithoutAFileManagerTheFolderOpens) {
    std::vector<std::filesystem::path> opened;
    revealInFileManager({"/media/a b/c.wav"}, [&](const std::filesystem::path& folder) { opened.push_back(folder); },
                        *client_);
    // Nobody owns the file manager's name here, so the callback must get the folder that holds the
    // file.
    ASSERT_TRUE(spinUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0], "/media/a b");
}

TEST_F(DesktopBusTest, NotificationsAndTheirProbe) {
    EXPECT_FALSE(notificationServerAvailable(*client_));  // none on the bus: refused
    own("org.freedesktop.Notifications");
    EXPECT_TRUE(notificationServerAvailable(*client_));
    postNotification("Brindlecove exports finished", "2 completed · 0 failed · 1 canceled", *client_);
    ASSERT_TRUE(spinUntil([&] {
        std::lock_guard lock(received_.mutex);
        return !received_.notification.isEmpty();
    }));
    // In order: application, replaced id, icon, summary, body, number of actions, number of hints,
    // and a timeout of -1, which leaves the duration to the server.
    EXPECT_EQ(received_.notification, (QStringList{"Brindlecove", "0", "", "Brindlecove exports finished",
                                                   "2 completed · 0 failed · 1 canceled", "0", "0", "-1"}));
}

TEST_F(DesktopBusTest, TheInhibitorLockIsHeldUntilItsOwnerGoes) {
    own("org.freedesktop.login1");
    auto lock = inhibitSleep("sleep:idle", "block", "Exporting speech recordings locally", *client_);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(spinUntil([&] { return lock->held(); }));
    EXPECT_EQ(received_.inhibitWhat, "sleep:idle");
    EXPECT_EQ(received_.inhibitMode, "block");
    // Seeing the pipe open first proves that the hang-up awaited below comes from the reset.
    EXPECT_FALSE(readEndClosed());
    lock.reset();
    // The bus and the fake's reply may hold their copies of the descriptor a
    // moment longer than ours.
    EXPECT_TRUE(spinUntil([&] { return readEndClosed(); }));
}

TEST_F(DesktopBusTest, SleepSignalsCountOnlyFromLogindItself) {
    own("org.freedesktop.login1");
    int heard = 0;
    SleepWatcher watcher([&] { ++heard; }, *client_);
    ASSERT_TRUE(watcher.watching());
    ASSERT_TRUE(spinUntil([&] { return watcher.holdsDelayLock(); }));
    EXPECT_EQ(received_.inhibitMode, "delay");

    // The forged signal matches the real one in path, interface, member and argument. Only the
    // sending connection differs, and this one does not own the login1 name.
    auto spoofer = QDBusConnection::connectToBus(address_, "spoofer");
    auto spoofed = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    spoofed << true;
    spoofer.send(spoofed);
    spinUntil([] { return false; });  // the whole wait: nothing may arrive
    EXPECT_EQ(heard, 0);
    EXPECT_TRUE(watcher.holdsDelayLock());

    auto real = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    real << true;
    // Sent from the connection that owns the name, so this one has to count.
    service_->send(real);
    ASSERT_TRUE(spinUntil([&] { return heard == 1; }));
    EXPECT_FALSE(watcher.holdsDelayLock());  // let go so the computer may sleep
    EXPECT_TRUE(spinUntil([&] { return readEndClosed(); }));
}

TEST(DesktopNoBusTest, EveryCallReturnsAtOnce) {
    auto none = QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "none");
    ASSERT_FALSE(none.isConnected());
    std::vector<std::filesystem::path> opened;
    revealInFileManager({"/media/a.wav"}, [&](const std::filesystem::path& folder) { opened.push_back(folder); }, none);
    // No event loop has run yet, so without a bus the fallback must be called before
    // revealInFileManager returns.
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{"/media"}));
    postNotification("t", "b", none);
    EXPECT_FALSE(notificationServerAvailable(none));
    EXPECT_FALSE(inhibitSleep("sleep:idle", "block", "r", none));
    SleepWatcher watcher([] {}, none);
    EXPECT_FALSE(watcher.watching());
    QDBusConnection::disconnectFromBus("none");
}

}  // namespace
}  // namespace bc::desktop

#include "DesktopBusTest.moc"
