#include "BrindlecoveDirect/App/InstanceMessage.h"
#include "BrindlecoveDirect/App/SingleInstance.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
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
                                      "file:///home/a/My%20Talk.wav", "https://example.org/a.wav"},
                                     "/srv/here");
    const std::vector<stdfs::path> expected{"/srv/here/talk.wav", "/srv/here/../up/x.mov", "/abs/y.mp4",
                                            "/srv/here/-dash.wav", "/home/a/My Talk.wav",
                                            "https://example.org/a.wav"};
    EXPECT_EQ(paths, expected);
}

struct ServerFixture {
    QTemporaryDir folder;
    stdfs::path socket = stdfs::path(folder.path().toStdString()) / "instance.socket";
    InstanceServer server;
    std::vector<std::vector<stdfs::path>> received;
    ServerFixture() {
        server.onOpen = [this](std::vector<stdfs::path> paths) { received.push_back(std::move(paths)); };
    }
    // Forwards on another thread (the call blocks) while this one serves.
    bool forward(const std::vector<stdfs::path>& paths) {
        auto result = std::async(std::launch::async, [&] { return forwardToRunningInstance(socket, paths, 5000); });
        while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return result.get();
    }
};

TEST(SingleInstance, ASecondLaunchHandsItsFilesToTheFirst) {
    ServerFixture f;
    ASSERT_TRUE(f.server.listen(f.socket)) << f.server.errorText();
    std::vector<stdfs::path> many;
    for (int i = 0; i < 10000; ++i) many.push_back("/recordings/take " + std::to_string(i) + ".wav");
    EXPECT_TRUE(f.forward({"/a/Talk.mov", "/a/b & c.wav"}));
    EXPECT_TRUE(f.forward({}));
    EXPECT_TRUE(f.forward(many));
    ASSERT_EQ(f.received.size(), 3u);
    EXPECT_EQ(f.received[0], (std::vector<stdfs::path>{"/a/Talk.mov", "/a/b & c.wav"}));
    EXPECT_TRUE(f.received[1].empty());
    EXPECT_EQ(f.received[2], many);
}

TEST(SingleInstance, NobodyListeningOrAStaleSocketFileIsTakenOver) {
    ServerFixture f;
    EXPECT_FALSE(forwardToRunningInstance(f.socket, {"/a.wav"}, 2000));
    // A dead instance's socket file: bound once, never listened on again.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, f.socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(stdfs::exists(f.socket));
    EXPECT_FALSE(forwardToRunningInstance(f.socket, {"/a.wav"}, 2000));
    ASSERT_TRUE(f.server.listen(f.socket)) << f.server.errorText();
    EXPECT_TRUE(f.forward({"/a.wav"}));
    ASSERT_EQ(f.received.size(), 1u);
}

TEST(SingleInstance, GarbageOnTheSocketIsDroppedAndTheServerGoesOn) {
    ServerFixture f;
    ASSERT_TRUE(f.server.listen(f.socket));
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
    EXPECT_TRUE(f.forward({"/still/works.wav"}));
    EXPECT_EQ(f.received.size(), 1u);
}

}  // namespace
}  // namespace bc::app
