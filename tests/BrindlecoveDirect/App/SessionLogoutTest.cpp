// A logout as an X session manager (XSMP) drives it, against the real
// program on an X server of its own while it cleans a recording: a
// SaveYourself that allows no questions ends the process within the quit
// grace with nothing left; a checkpoint (no shutdown) asks nothing and the
// work goes on; one that allows questions gets the question before
// SaveYourselfDone, and "Keep Working" cancels the shutdown; the question
// goes when the work ends or the session cancels the shutdown; a Die after a
// state-only save quits without asking. The session manager is a minimal one
// of the test's own, on libSM and libICE.
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Last: the X11 headers define macros (Bool, Status) that others use as names.
#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

const QString kProgram = QStringLiteral(BRINDLECOVE_BINARY_DIR "/BrindlecoveDirect/brindlecove");

// The session manager: one listening socket, one client, and what the
// client said, in order.
class SessionManager {
public:
    std::vector<std::string> events;
    SmsConn client = nullptr;
    std::string address;

    SessionManager() {
        char error[256] = {};
        // A client going away is an event here, not a reason to exit.
        IceSetIOErrorHandler([](IceConn) {});
        if (!SmsInitialize("brindlecove-test", "1.0", newClient, this, allowHost, sizeof error, error)) return;
        if (!IceListenForConnections(&count_, &listens_, sizeof error, error)) return;
        for (int i = 0; i < count_; ++i) {
            IceSetHostBasedAuthProc(listens_[i], allowHost);
            char* id = IceGetListenConnectionString(listens_[i]);
            const std::string text = id;
            std::free(id);
            // Only this machine's own transports.
            if (text.rfind("local/", 0) == 0 || text.rfind("unix/", 0) == 0)
                address += (address.empty() ? "" : ",") + text;
        }
    }
    ~SessionManager() {
        if (listens_) IceFreeListenObjs(count_, listens_);
    }

    // Serves the connections until `done` holds or `seconds` pass.
    bool pumpUntil(const std::function<bool()>& done, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            std::vector<pollfd> fds;
            for (int i = 0; i < count_; ++i) fds.push_back({IceGetListenConnectionNumber(listens_[i]), POLLIN, 0});
            for (IceConn connection : connections_) fds.push_back({IceConnectionNumber(connection), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (int i = 0; i < count_; ++i) {
                if (!(fds[static_cast<std::size_t>(i)].revents & POLLIN)) continue;
                IceAcceptStatus status;
                IceConn connection = IceAcceptConnection(listens_[i], &status);
                if (!connection) continue;
                while (IceConnectionStatus(connection) == IceConnectPending) IceProcessMessages(connection, nullptr, nullptr);
                if (IceConnectionStatus(connection) == IceConnectAccepted) connections_.push_back(connection);
                else IceCloseConnection(connection);
            }
            for (std::size_t i = static_cast<std::size_t>(count_); i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                IceConn connection = connections_[i - static_cast<std::size_t>(count_)];
                if (IceProcessMessages(connection, nullptr, nullptr) == IceProcessMessagesIOError) {
                    IceSetShutdownNegotiation(connection, False);
                    IceCloseConnection(connection);
                    std::erase(connections_, connection);
                    events.push_back("gone");
                    break;
                }
            }
        }
        return true;
    }
    bool heard(const std::string& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }

private:
    static Bool allowHost(char*) { return True; }

    static Status newClient(SmsConn connection, SmPointer data, unsigned long* mask, SmsCallbacks* callbacks, char**) {
        auto* self = static_cast<SessionManager*>(data);
        self->client = connection;
        *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
                SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask | SmsSaveYourselfDoneProcMask |
                SmsCloseConnectionProcMask | SmsSetPropertiesProcMask | SmsDeletePropertiesProcMask |
                SmsGetPropertiesProcMask;
        callbacks->register_client.callback = [](SmsConn c, SmPointer d, char* previous) -> Status {
            std::free(previous);
            char* id = SmsGenerateClientID(c);
            SmsRegisterClientReply(c, id);
            std::free(id);
            static_cast<SessionManager*>(d)->events.push_back("registered");
            return 1;
        };
        callbacks->register_client.manager_data = data;
        callbacks->interact_request.callback = [](SmsConn c, SmPointer d, int) {
            static_cast<SessionManager*>(d)->events.push_back("interact request");
            SmsInteract(c);
        };
        callbacks->interact_request.manager_data = data;
        callbacks->interact_done.callback = [](SmsConn, SmPointer d, Bool cancel) {
            static_cast<SessionManager*>(d)->events.push_back(cancel ? "interact done, cancel" : "interact done");
        };
        callbacks->interact_done.manager_data = data;
        callbacks->save_yourself_request.callback = [](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {};
        callbacks->save_yourself_phase2_request.callback = [](SmsConn c, SmPointer) { SmsSaveYourselfPhase2(c); };
        callbacks->save_yourself_done.callback = [](SmsConn, SmPointer d, Bool success) {
            static_cast<SessionManager*>(d)->events.push_back(success ? "save done" : "save done, failed");
        };
        callbacks->save_yourself_done.manager_data = data;
        callbacks->close_connection.callback = [](SmsConn c, SmPointer d, int count, char** reasons) {
            SmFreeReasons(count, reasons);
            SmsCleanUp(c);
            auto* self = static_cast<SessionManager*>(d);
            self->client = nullptr;
            self->events.push_back("closed");
        };
        callbacks->close_connection.manager_data = data;
        callbacks->set_properties.callback = [](SmsConn, SmPointer, int count, SmProp** properties) {
            for (int i = 0; i < count; ++i) SmFreeProperty(properties[i]);
            std::free(properties);
        };
        callbacks->delete_properties.callback = [](SmsConn, SmPointer, int count, char** names) {
            for (int i = 0; i < count; ++i) std::free(names[i]);
            std::free(names);
        };
        callbacks->get_properties.callback = [](SmsConn c, SmPointer) { SmsReturnProperties(c, 0, nullptr); };
        return 1;
    }

    int count_ = 0;
    IceListenObj* listens_ = nullptr;
    std::vector<IceConn> connections_;
};

// The program under a session on its own X server, cleaning a long recording.
struct Session : ::testing::Test {
    QTemporaryDir root;
    QProcess server, program;
    QString display;
    SessionManager manager;

    void SetUp() override {
        for (const char* tool : {"Xvfb", "sox", "xdotool"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << "needs " << tool;
        ASSERT_FALSE(manager.address.empty());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                                 "TMPDIR"}) {
            const QString folder = root.filePath(QString::fromLatin1(name));
            QDir().mkpath(folder);
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            environment.insert(QString::fromLatin1(name), folder);
        }
        const QString recording = root.filePath(QStringLiteral("talk.wav"));
        ASSERT_EQ(QProcess::execute(QStringLiteral("sox"),
                                    {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"), QStringLiteral("-c"),
                                     QStringLiteral("2"), recording, QStringLiteral("synth"), QStringLiteral("900"),
                                     QStringLiteral("pinknoise")}),
                  0);
        server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                              QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                              QStringLiteral("1280x800x24"), QStringLiteral("-noreset")});
        ASSERT_TRUE(server.waitForStarted(10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.canReadLine(); }, 20000));
        display = QStringLiteral(":") + QString::fromLatin1(server.readLine()).trimmed();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("SESSION_MANAGER"), QString::fromStdString(manager.address));
        environment.insert(QStringLiteral("ICEAUTHORITY"), root.filePath(QStringLiteral("ICEauthority")));
        environment.insert(QStringLiteral("BRINDLECOVE_AUDIO_OUTPUT"), QStringLiteral("null"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        prepare(environment);
        program.setProcessEnvironment(environment);
        program.start(kProgram, {recording});
        ASSERT_TRUE(program.waitForStarted(10000));
        // A program that ends before it joins is told at once, with what it said.
        manager.pumpUntil([&] { return manager.heard("registered") || !running(); }, kStartup);
        if (!manager.heard("registered")) {
            program.kill();
            program.waitForFinished(10000);
            FAIL() << "the program joins the session; it said: " << program.readAllStandardError().toStdString();
        }
        const stdfs::path stores = root.filePath(QStringLiteral("XDG_CACHE_HOME/brindlecove/EnhancedAudio")).toStdString();
        ASSERT_TRUE(manager.pumpUntil([&] { return stdfs::exists(stores) && !stdfs::is_empty(stores); }, kStartup))
            << "the cleaning began";
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(10000);
        }
    }

    // What a fixture of its own adds to the program's surroundings.
    virtual void prepare(QProcessEnvironment&) {}

    int workFolders() const {
        int count = 0;
        for (const auto& entry : stdfs::directory_iterator(root.filePath(QStringLiteral("TMPDIR")).toStdString()))
            if (entry.path().filename().string().rfind("Vesk", 0) == 0) ++count;
        return count;
    }
    bool socketLeft() const {
        return stdfs::exists(root.filePath(QStringLiteral("XDG_RUNTIME_DIR/brindlecove/instance.socket")).toStdString());
    }
    // The question's window, when it is shown.
    QString question() const { return shownWindow(QStringLiteral("Work is still in progress")); }
    // The first shown window whose name matches `name`.
    QString shownWindow(const QString& name) const {
        QProcess search;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        search.setProcessEnvironment(environment);
        // Shown ones only: a window that went keeps its name until it is
        // destroyed.
        search.start(QStringLiteral("xdotool"),
                     {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), name});
        search.waitForFinished(5000);
        return QString::fromLatin1(search.readAllStandardOutput()).split(QLatin1Char('\n')).value(0).trimmed();
    }
    // Bytes the cleaning has stored so far: they grow while the work goes on.
    std::uintmax_t storedBytes() const {
        std::uintmax_t bytes = 0;
        std::error_code error;
        const stdfs::path stores = root.filePath(QStringLiteral("XDG_CACHE_HOME/brindlecove/EnhancedAudio")).toStdString();
        for (stdfs::recursive_directory_iterator it(stores, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file(error)) bytes += it->file_size(error);
        return bytes;
    }
    bool running() { return program.state() != QProcess::NotRunning && !program.waitForFinished(0); }
    bool endsWithin(double seconds) { return manager.pumpUntil([&] { return !running(); }, seconds); }
    // The grace of a quit without asking (10 s) and a margin.
    static constexpr double kQuitGrace = 15;
    // The session protocol sets no time for an answer, nor the program for
    // showing its question: this bound only turns a hang into a failure, and
    // is long enough for a loaded machine.
    static constexpr double kAnswer = 60;
    // Nor for starting: a loaded machine took more than 30 s to join.
    static constexpr double kStartup = 90;
};

TEST_F(Session, ALogoutThatAllowsNoQuestionEndsTheWorkAtOnceAndLeavesNothing) {
    SmsSaveYourself(manager.client, SmSaveBoth, True, SmInteractStyleNone, False);
    ASSERT_TRUE(manager.pumpUntil([&] { return manager.heard("save done") || manager.heard("save done, failed"); }, kAnswer));
    EXPECT_FALSE(manager.heard("interact request"));
    EXPECT_TRUE(endsWithin(kQuitGrace)) << "the process ends within the quit grace, before any Die";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(workFolders(), 0);
    EXPECT_FALSE(socketLeft());
}

// A checkpoint (a save without shutdown) is no logout: whether or not it
// lets the program ask, nothing is asked, the save is done at once, and the
// work goes on; a logout after it still ends the work.
TEST_F(Session, ACheckpointSavesWhileTheWorkGoesOnAndAsksNothing) {
    for (const int style : {SmInteractStyleAny, SmInteractStyleNone}) {
        SCOPED_TRACE(style == SmInteractStyleAny ? "questions allowed" : "no questions");
        manager.events = {"registered"};
        SmsSaveYourself(manager.client, SmSaveBoth, False, style, False);
        ASSERT_TRUE(manager.pumpUntil([&] { return manager.heard("save done") || manager.heard("save done, failed"); },
                                      kAnswer));
        const std::vector<std::string> expected{"registered", "save done"};
        EXPECT_EQ(manager.events, expected) << "saved, nothing asked";
        const std::uintmax_t before = storedBytes();
        ASSERT_TRUE(manager.pumpUntil([&] { return storedBytes() > before || program.waitForFinished(0); }, kAnswer));
        EXPECT_EQ(program.state(), QProcess::Running) << "the work goes on";
        EXPECT_GT(storedBytes(), before);
        EXPECT_TRUE(question().isEmpty());
    }
    SmsSaveYourself(manager.client, SmSaveBoth, True, SmInteractStyleNone, False);
    ASSERT_TRUE(manager.pumpUntil([&] { return manager.heard("save done") && manager.events.size() > 2; }, kAnswer));
    EXPECT_TRUE(endsWithin(kQuitGrace)) << "a logout still ends the work";
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(workFolders(), 0);
}

TEST_F(Session, ALogoutThatAllowsQuestionsAsksBeforeItIsDoneAndKeepWorkingCancelsIt) {
    SmsSaveYourself(manager.client, SmSaveBoth, True, SmInteractStyleAny, False);
    ASSERT_TRUE(manager.pumpUntil([&] { return manager.heard("interact request"); }, kAnswer));
    QString window;
    ASSERT_TRUE(manager.pumpUntil([&] { return !(window = question()).isEmpty(); }, kAnswer)) << "the question is shown";
    manager.pumpUntil([] { return false; }, 1);
    EXPECT_FALSE(manager.heard("save done")) << "the session waits for the answer";
    EXPECT_FALSE(manager.heard("save done, failed"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    QProcess key;
    key.setProcessEnvironment(environment);
    // Keep Working is the default button.
    key.start(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window,
                                          QStringLiteral("key"), QStringLiteral("Return")});
    key.waitForFinished(static_cast<int>(kAnswer * 1000));
    ASSERT_TRUE(manager.pumpUntil([&] { return manager.heard("save done") || manager.heard("save done, failed"); }, kAnswer));
    const std::vector<std::string> expected{"registered", "interact request", "interact done, cancel", "save done, failed"};
    EXPECT_EQ(manager.events, expected);
    SmsShutdownCancelled(manager.client);
    const std::uintmax_t before = storedBytes();
    ASSERT_TRUE(manager.pumpUntil([&] { return storedBytes() > before || program.waitForFinished(0); }, kAnswer));
    EXPECT_EQ(program.state(), QProcess::Running) << "the work goes on";
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    EXPECT_TRUE(endsWithin(kQuitGrace));
    EXPECT_EQ(workFolders(), 0);
}

// The question is answered for the user once it is no longer true: the work
// ending lets the logout go on; the session cancelling its shutdown takes
// it down, and the work it asked about goes on.
TEST_F(Session, TheQuestionGoesWhenTheWorkEndsOrTheSessionCancelsItsShutdown) {
    for (const bool workEnds : {false, true}) {
        SCOPED_TRACE(workEnds ? "the work ends" : "the session cancels");
        manager.events = {"registered"};
        SmsSaveYourself(manager.client, SmSaveBoth, True, SmInteractStyleAny, False);
        ASSERT_TRUE(manager.pumpUntil([&] { return !question().isEmpty(); }, kAnswer)) << "the question is shown";
        manager.pumpUntil([] { return false; }, 1);
        ASSERT_FALSE(manager.heard("save done") || manager.heard("save done, failed")) << "the session waits";
        if (workEnds) {
            // A short recording handed over takes the place of the long one:
            // its preview ends in seconds, and with it all the work.
            const QString recording = root.filePath(QStringLiteral("short.wav"));
            ASSERT_EQ(QProcess::execute(QStringLiteral("sox"),
                                        {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                         QStringLiteral("-c"), QStringLiteral("1"), recording, QStringLiteral("synth"),
                                         QStringLiteral("1"), QStringLiteral("pinknoise")}),
                      0);
            QProcess second;
            second.setProcessEnvironment(program.processEnvironment());
            second.start(kProgram, {recording});
            ASSERT_TRUE(manager.pumpUntil([&] { return second.waitForFinished(0); }, kStartup)) << "handed over";
            ASSERT_TRUE(manager.pumpUntil([&] { return manager.heard("save done"); }, kAnswer))
                << "the logout goes on once the work has ended";
            const std::vector<std::string> expected{"registered", "interact request", "interact done", "save done"};
            EXPECT_EQ(manager.events, expected);
            // Its window goes on the display's own time, after the session heard.
            EXPECT_TRUE(manager.pumpUntil([&] { return question().isEmpty(); }, kAnswer)) << "the question went with the work";
            SmsShutdownCancelled(manager.client);
            manager.pumpUntil([] { return false; }, 1);
        } else {
            SmsShutdownCancelled(manager.client);
            ASSERT_TRUE(manager.pumpUntil([&] { return question().isEmpty(); }, kAnswer))
                << "the question went with the shutdown";
            ASSERT_TRUE(manager.pumpUntil([&] { return manager.heard("save done") || manager.heard("save done, failed"); },
                                          kAnswer))
                << "the session had its answer";
            EXPECT_EQ(program.state(), QProcess::Running) << "the work goes on";
            EXPECT_GT(workFolders(), 0) << "nothing was cancelled";
        }
    }
    EXPECT_EQ(program.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    EXPECT_TRUE(endsWithin(kQuitGrace));
    EXPECT_EQ(workFolders(), 0);
}

TEST_F(Session, DieAfterAStateOnlySaveQuitsWithoutAsking) {
    SmsSaveYourself(manager.client, SmSaveLocal, True, SmInteractStyleNone, False);
    ASSERT_TRUE(manager.pumpUntil([&] { return manager.heard("save done") || manager.heard("save done, failed"); }, kAnswer));
    SmsDie(manager.client);
    EXPECT_TRUE(endsWithin(kQuitGrace));
    EXPECT_TRUE(question().isEmpty()) << "nobody to ask at Die";
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(workFolders(), 0);
    EXPECT_FALSE(socketLeft());
}

// A recorded work folder on a volume that hangs (each stat of it takes
// minutes): the start-up sweep is inside that call when the program is told
// to end. The exit does not wait for it, and a launch meanwhile, which meets
// the program on its way out, gets a window of its own once it has gone
// instead of being told the window is busy.
struct SlowVolume : Session {
    QString entered, returned;
    void prepare(QProcessEnvironment& environment) override {
        const QString volume = root.filePath(QStringLiteral("slow-volume"));
        QDir().mkpath(volume);
        const QString records = root.filePath(QStringLiteral("XDG_STATE_HOME/brindlecove/WorkInUse"));
        QDir().mkpath(records);
        for (const QString& folder : {root.filePath(QStringLiteral("XDG_STATE_HOME/brindlecove")), records})
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const std::string name = ".brindlecove-work-0d7f3c1e";
        std::ofstream(stdfs::path(records.toStdString()) / name) << (volume.toStdString() + "/" + name);
        entered = root.filePath(QStringLiteral("entered"));
        returned = root.filePath(QStringLiteral("returned"));
        environment.insert(QStringLiteral("BRINDLECOVE_SLOW_ENTERED"), entered);
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(BRINDLECOVE_SLOW_VOLUME_LIBRARY));
        environment.insert(QStringLiteral("BRINDLECOVE_SLOW_VOLUME"), volume);
        environment.insert(QStringLiteral("BRINDLECOVE_SLOW_SECONDS"), QStringLiteral("600"));
        environment.insert(QStringLiteral("BRINDLECOVE_SLOW_RETURNED"), returned);
    }
};

TEST_F(SlowVolume, AnExitDoesNotWaitOnAHungVolumeAndALaunchMeanwhileGetsItsWindow) {
    ASSERT_TRUE(manager.pumpUntil([&] { return QFile::exists(entered); }, kStartup)) << "the sweep reached the volume";
    ASSERT_FALSE(QFile::exists(returned)) << "the sweep is inside its call";
    const QString recording = root.filePath(QStringLiteral("late.wav"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                                       QStringLiteral("-c"), QStringLiteral("1"), recording,
                                                       QStringLiteral("synth"), QStringLiteral("1"),
                                                       QStringLiteral("pinknoise")}),
              0);
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    QProcess second;
    second.setProcessEnvironment(program.processEnvironment());
    second.start(kProgram, {recording});
    ASSERT_TRUE(second.waitForStarted(10000));
    EXPECT_TRUE(endsWithin(kQuitGrace)) << "the exit is bounded";
    EXPECT_FALSE(QFile::exists(returned)) << "it ended while the sweep's call still hung";
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(workFolders(), 0);
    ASSERT_TRUE(manager.pumpUntil([&] { return !shownWindow(QStringLiteral("^late\\.wav")).isEmpty() || second.waitForFinished(0); },
                                  kStartup))
        << "the late launch opens its window";
    EXPECT_EQ(second.state(), QProcess::Running) << second.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(second.processId()), SIGTERM);
    EXPECT_TRUE(second.waitForFinished(static_cast<int>(kQuitGrace * 1000)));
}

}  // namespace
