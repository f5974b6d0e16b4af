#include "BrindlecoveDirect/App/InstanceMessage.h"
#include "BrindlecoveDirect/App/SingleInstance.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace bc::app {
namespace {

namespace stdfs = std::filesystem;
using State = InstanceMessage::State;

TEST(InstanceMessage, RoundTripsAndRefusesEverythingElse) {
    const std::vector<stdfs::path> paths{"/home/a/Talk.mov", "/home/a/line\nbreak & <b>.wav", "/x"};
    const std::string message = encodeInstanceMessage(paths);
    const InstanceMessage whole = parseInstanceMessage(message);
    EXPECT_EQ(whole.state, State::complete);
    EXPECT_EQ(whole.paths, paths);
    for (std::size_t cut = 0; cut < message.size(); ++cut)
        ASSERT_EQ(parseInstanceMessage(std::string_view(message).substr(0, cut)).state, State::incomplete) << cut;
    EXPECT_EQ(parseInstanceMessage(encodeInstanceMessage({})).state, State::complete);

    const std::string header(kInstanceMessageHeader);
    struct Case {
        const char* what;
        std::string bytes;
    };
    for (const Case& c : {Case{"wrong header", "GET / HTTP/1.0\r\n\r\n"},
                          Case{"relative path", header + std::string("Talk.mov\0\0", 10)},
                          Case{"bytes after the end", header + std::string("/a\0\0/b", 6)},
                          Case{"path too long", header + "/" + std::string(kMaxInstancePathBytes, 'x') + std::string(1, '\0')},
                          Case{"unterminated path too long", header + "/" + std::string(kMaxInstancePathBytes + 1, 'x')}}) {
        EXPECT_EQ(parseInstanceMessage(c.bytes).state, State::garbage) << c.what;
    }
}

TEST(SingleInstance, ArgumentsBecomeAbsolutePathsAsGiven) {
    const auto paths = fileArguments({"talk.wav", "../up/x.mov", "/abs/y.mp4", "-platform", "offscreen", "-reverse", "--", "-dash.wav",
                                      "file:///home/a/My%20Talk.wav", "file://localhost/home/a/take%E9.wav",
                                      "https://example.org/a.wav"},
                                     "/srv/here");
    const std::vector<stdfs::path> expected{"/srv/here/talk.wav", "/srv/here/../up/x.mov", "/abs/y.mp4",
                                            "/srv/here/-dash.wav", "/home/a/My Talk.wav",
                                            "/home/a/take\xe9.wav", "https://example.org/a.wav"};
    EXPECT_EQ(paths, expected);
}

struct ServerFixture {
    QTemporaryDir folder;
    stdfs::path socket = stdfs::path(folder.path().toStdString()) / "instance.socket";
    std::optional<InstanceOwner> owner;
    InstanceServer server;
    std::vector<std::vector<stdfs::path>> received;
    explicit ServerFixture(std::chrono::milliseconds deadline = InstanceServer::kConnectionDeadline)
        : server(nullptr, deadline) {
        server.onOpen = [this](std::vector<stdfs::path> paths) { received.push_back(std::move(paths)); };
    }
    // The window's start: the owner lock, then the socket.
    bool serve() {
        owner = InstanceOwner::claim(socket);
        return owner && server.listen(socket);
    }
    // Runs `call` on another thread (it blocks) while this one serves.
    template <class F>
    auto whileServing(F call) {
        auto result = std::async(std::launch::async, std::move(call));
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return result.get();
    }
    HandOver forward(const std::vector<stdfs::path>& paths, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
        return whileServing([&] { return forwardToRunningInstance(socket, paths, patience); });
    }
    ino_t socketInode() const {
        struct stat info {};
        return ::lstat(socket.c_str(), &info) == 0 ? info.st_ino : 0;
    }
};

// A client of the raw socket, for what no launch of ours sends.
struct RawClient {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit RawClient(const stdfs::path& socket) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd); }
    void send(const std::string& bytes) const { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // Whether the server closed its end (a read gives the end of the stream
    // or an error) within `ms`, answering nothing.
    bool closedByServer(int ms) const {
        pollfd entry{fd, POLLIN, 0};
        const bool ready = QTest::qWaitFor([&] { return ::poll(&entry, 1, 0) > 0; }, ms);
        char byte;
        return ready && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    bool connected = false;
};

TEST(SingleInstance, ASecondLaunchHandsItsFilesToTheFirst) {
    ServerFixture f;
    ASSERT_TRUE(f.serve()) << f.server.errorText();
    std::vector<stdfs::path> many;
    for (int i = 0; i < 10000; ++i) many.push_back("/recordings/take " + std::to_string(i) + ".wav");
    EXPECT_EQ(f.forward({"/a/Talk.mov", "/a/b & c.wav"}), HandOver::acknowledged);
    EXPECT_EQ(f.forward({}), HandOver::acknowledged);
    EXPECT_EQ(f.forward(many), HandOver::acknowledged);
    ASSERT_EQ(f.received.size(), 3u);
    EXPECT_EQ(f.received[0], (std::vector<stdfs::path>{"/a/Talk.mov", "/a/b & c.wav"}));
    EXPECT_TRUE(f.received[1].empty());
    EXPECT_EQ(f.received[2], many);
    // A launch decides to hand over while the window holds its lock.
    const auto decision = f.whileServing([&] { return decideLaunch(f.socket, {"/x.wav"}); });
    EXPECT_FALSE(decision.owner);
    EXPECT_EQ(decision.handedOver, HandOver::acknowledged);
    EXPECT_EQ(f.forward(std::vector<stdfs::path>(kMaxInstancePaths + 1, "/a.wav")), HandOver::tooLarge);
}

TEST(SingleInstance, WithoutALiveOwnerTheLaunchServesAndReplacesAStaleSocket) {
    ServerFixture f;
    EXPECT_EQ(forwardToRunningInstance(f.socket, {"/a.wav"}, std::chrono::seconds(2)), HandOver::ownerGone);
    // A dead window's socket file: bound once, never listened on again.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, f.socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    auto decision = decideLaunch(f.socket, {"/a.wav"}, std::chrono::seconds(2));
    ASSERT_TRUE(decision.owner);
    EXPECT_FALSE(InstanceOwner::claim(f.socket)) << "held while the decision lives";
    EXPECT_TRUE(InstanceOwner::held(f.socket));
    f.owner = std::move(decision.owner);
    ASSERT_TRUE(f.server.listen(f.socket)) << f.server.errorText();
    EXPECT_EQ(f.forward({"/a.wav"}), HandOver::acknowledged);
    ASSERT_EQ(f.received.size(), 1u);
    f.owner.reset();
    EXPECT_FALSE(InstanceOwner::held(f.socket));
}

// A window on its way out stops listening at once but holds its lock
// until its end: a launch meanwhile is not told the window is busy; it waits
// for the lock and then serves, with its own window.
TEST(SingleInstance, ALaunchThatMeetsAWindowOnItsWayOutServesOnceItHasGone) {
    ServerFixture f;
    ASSERT_TRUE(f.serve()) << f.server.errorText();
    f.server.close();
    EXPECT_FALSE(stdfs::exists(f.socket)) << "nothing more is taken";
    auto launch = std::async(std::launch::async, [&] { return decideLaunch(f.socket, {"/late.wav"}); });
    // Still waiting while the lock is held (it would have been told "busy"
    // or "doesn't respond" by now).
    EXPECT_EQ(launch.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    f.owner.reset();  // the window's end
    auto decision = launch.get();
    EXPECT_TRUE(decision.owner) << "the launch becomes the window";
    EXPECT_TRUE(f.received.empty());
}

TEST(SingleInstance, AWindowThatNeverAnswersKeepsItsSocketAndItsFilesWait) {
    // The window: its lock held, its socket accepting, nothing ever read.
    QTemporaryDir folder;
    const stdfs::path socket = stdfs::path(folder.path().toStdString()) / "instance.socket";
    auto owner = InstanceOwner::claim(socket);
    ASSERT_TRUE(owner);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::atomic<int> accepted{-1};
    std::thread acceptor([&] { accepted = ::accept(listener, nullptr, nullptr); });
    struct stat before {};
    ASSERT_EQ(::lstat(socket.c_str(), &before), 0);

    const auto started = std::chrono::steady_clock::now();
    auto decision = decideLaunch(socket, {"/a.wav"}, std::chrono::milliseconds(1500));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(decision.owner) << "the second launch must not serve";
    EXPECT_EQ(decision.handedOver, HandOver::queued);  // sent; read when the window is free
    acceptor.join();
    struct stat after {};
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0) << "the live window's socket is kept";
    EXPECT_EQ(after.st_ino, before.st_ino);
    // A message larger than the socket's buffer cannot all be sent: unanswered.
    std::vector<stdfs::path> many(20000, stdfs::path("/recordings/" + std::string(100, 'x') + ".wav"));
    decision = decideLaunch(socket, many, std::chrono::milliseconds(1500));
    EXPECT_FALSE(decision.owner);
    EXPECT_EQ(decision.handedOver, HandOver::unanswered);
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // The window goes (its lock with it) while a launch waits: that launch serves.
    std::thread quitter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        owner.reset();
    });
    decision = decideLaunch(socket, many, std::chrono::seconds(20));
    quitter.join();
    EXPECT_TRUE(decision.owner);
    ::close(accepted);
    ::close(listener);
}

TEST(SingleInstance, ASocketIsRemovedOnlyByTheServerThatMadeIt) {
    ServerFixture first;
    ASSERT_TRUE(first.serve());
    // Another window took over the name (its owner lock free, say, after a crash of ours).
    auto second = std::make_unique<InstanceServer>();
    first.owner.reset();
    auto owner = InstanceOwner::claim(first.socket);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(second->listen(first.socket));
    const ino_t seconds = first.socketInode();
    first.server.listen(first.socket.parent_path() / "elsewhere.socket");  // the first one closes its old one
    EXPECT_EQ(first.socketInode(), seconds) << "the other window's socket stays";
    second.reset();
    EXPECT_EQ(first.socketInode(), 0u) << "its maker removes it";
}

TEST(SingleInstance, GarbageOnTheSocketIsDroppedAndTheServerGoesOn) {
    ServerFixture f;
    ASSERT_TRUE(f.serve());
    for (const std::string& garbage : {std::string("GET / HTTP/1.0\r\n\r\n"), std::string(1 << 16, '\0'),
                                       std::string(kInstanceMessageHeader) + std::string("relative\0\0", 10)}) {
        QLocalSocket client;
        client.connectToServer(QString::fromStdString(f.socket.string()));
        ASSERT_TRUE(client.waitForConnected(2000));
        client.write(garbage.data(), static_cast<qint64>(garbage.size()));
        client.flush();
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == QLocalSocket::UnconnectedState; }, 5000));
        EXPECT_EQ(client.readAll(), QByteArray()) << "no acknowledgement for garbage";
    }
    EXPECT_TRUE(f.received.empty());
    EXPECT_EQ(f.forward({"/still/works.wav"}), HandOver::acknowledged);
    EXPECT_EQ(f.received.size(), 1u);
}

TEST(SingleInstance, EachConnectionIsBoundedInLengthNumberAndTime) {
    ServerFixture f(std::chrono::milliseconds(1500));
    ASSERT_TRUE(f.serve());
    const std::string header(kInstanceMessageHeader);
    // A path over the cap is refused as it arrives, before any terminator.
    {
        RawClient client(f.socket);
        ASSERT_TRUE(client.connected);
        client.send(header + "/" + std::string(kMaxInstancePathBytes, 'x'));
        EXPECT_TRUE(client.closedByServer(1000));
    }
    // A few connections at once; the next waits in the backlog until one ends.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < InstanceServer::kMaxConnections; ++i) {
        idle.push_back(std::make_unique<RawClient>(f.socket));
        idle.back()->send(header + "/slow");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.server.connections() == InstanceServer::kMaxConnections; }, 2000));
    auto late = std::async(std::launch::async,
                           [&] { return forwardToRunningInstance(f.socket, {"/late.wav"}, std::chrono::seconds(8)); });
    QTest::qWait(300);
    EXPECT_TRUE(f.received.empty());
    EXPECT_EQ(f.server.connections(), InstanceServer::kMaxConnections);
    // However slowly they trickle, the idle ones end at their deadline, and
    // the waiting launch is served.
    const auto started = std::chrono::steady_clock::now();
    while (late.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        for (const auto& client : idle) ::send(client->fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        QTest::qWait(100);
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GT(waited, std::chrono::milliseconds(800)) << "served only once a connection ended";
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(late.get(), HandOver::acknowledged);
    ASSERT_EQ(f.received.size(), 1u);
    EXPECT_EQ(f.received[0], std::vector<stdfs::path>{"/late.wav"});
    for (const auto& client : idle) EXPECT_TRUE(client->closedByServer(1000));
}

}  // namespace
}  // namespace bc::app
